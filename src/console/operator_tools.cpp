#include "console/operator_tools.h"

#include "core/request.h"

namespace wm {

Handler pingHandler(GateState& st) {
  return [&st](HttpRequest&, HttpResponse& res) {
    {
      MutexLock lock(st.stateMu);
      st.lastBrowserPing = st.now();
    }
    writeJSON(res, 200, json::object{{"ok", true}});
  };
}

}  // namespace wm
