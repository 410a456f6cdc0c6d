/*
 * Serves the compiled-in setup and dashboard pages, each redirecting to the other whenever setup
 * mode says it is the wrong one, and sends "/" to whichever page fits.
 */
#include "web/pages.h"

#include "core/request.h"
#include "web/assets.h"

namespace wm {

Handler setupPageHandler(const GateState& st) {
  // Setup mode is read again on each request, so a mode change takes effect without rebuilding the
  // routes. The state is held by reference and must outlive the handler.
  return [&st, page = pageHandler(assets::setupPage())](HttpRequest& req, HttpResponse& res) {
    if (!st.setupMode.load()) {
      redirect(res, "/dashboard");
      return;
    }
    page(req, res);
  };
}

Handler dashboardPageHandler(const GateState& st) {
  return [&st, page = pageHandler(assets::dashboardPage())](HttpRequest& req, HttpResponse& res) {
    if (st.setupMode.load()) {
      redirect(res, "/setup");
      return;
    }
    page(req, res);
  };
}

Handler consoleRootHandler(const GateState& st) {
  return [&st](HttpRequest&, HttpResponse& res) { redirect(res, st.setupMode.load() ? "/setup" : "/dashboard"); };
}

}  // namespace wm
