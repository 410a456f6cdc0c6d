#include "net/quit_token.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/random.h"
#include "core/request.h"
#include "core/state.h"
#include "core/text.h"
#include "storage/files.h"

namespace wm {

void ensureQuitAuthToken(GateState& st) { st.quitAuthToken = randomHex(32); }

void writeQuitAuthToken(const GateState& st) {
  if (st.quitAuthToken.empty()) return;
  // Without the file the process only loses graceful replacement; start-up goes on.
  writeFileAtomic(joinPath(st.appDir, ".quit_token"), st.quitAuthToken, 0600).ignore();
}

std::string readPreviousQuitAuthToken(const std::string& appDir) {
  auto content = readFile(joinPath(appDir, ".quit_token"));
  if (!content.ok()) return {};
  std::string token = trimSpace(*content);
  secureZero(*content);
  // Anyone able to write the directory could plant any text here; only a
  // token of the form this program writes is sent anywhere.
  const bool wellFormed = token.size() == 64 && std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  if (!wellFormed) {
    secureZero(token);
    return {};
  }
  return token;
}

bool signedQuitRequest(const GateState& st, const HttpRequest& req) {
  if (st.quitAuthToken.empty()) return false;
  const std::string got = trimSpace(req.header(kQuitAuthHeader));
  if (got.empty() || got.size() != st.quitAuthToken.size()) return false;
  return CRYPTO_memcmp(got.data(), st.quitAuthToken.data(), got.size()) == 0;
}

namespace {

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// One request with an overall limit of 2 s; true when an HTTP answer came back.
bool simpleRequest(const std::string& url, bool post, const std::string& token) {
  CURL* c = curl_easy_init();
  if (!c) return false;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 2000L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  struct curl_slist* headers = nullptr;
  std::string auth;
  if (post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
    if (!token.empty()) {
      auth = std::string(kQuitAuthHeader) + ": " + token;
      headers = curl_slist_append(headers, auth.c_str());
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    }
  }
  const CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  secureZero(auth);
  return rc == CURLE_OK;
}

}  // namespace

void replaceExistingInstance(const std::string& appDir, const std::string& consoleBase, int settleMs) {
  if (!simpleRequest(consoleBase + "/api/ping", false, {})) return;
  std::string token = readPreviousQuitAuthToken(appDir);
  simpleRequest(consoleBase + "/api/quit", true, token);
  secureZero(token);
  std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
}

Handler quitHandler(GateState& st) {
  return [&st](HttpRequest&, HttpResponse& res) {
    writeJSON(res, 200, json::object{{"ok", true}});
    // The answer is on its way; the stop itself is the program's (main's
    // exitProcess asks for the clean stop and returns at once).
    res.afterWrite = [&st] { st.exitProcess(0); };
  };
}

Error osRemoveIfExists(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Error::none();
  return Error::io("remove " + path + ": " + std::strerror(errno));
}

}  // namespace wm
