// The strict body reader (size, emptiness and single-value rules, wiping),
// the reply shape, the two console guards, and the peer and Origin tests they
// rest on. These decide who may change the device, so each rule is probed at
// its boundary.
#include "core/request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/records.h"
#include "net/quit_token.h"
#include "test_support.h"

namespace wm {
namespace {

HttpRequest withBody(std::string body) {
  HttpRequest req;
  req.method = "POST";
  req.body = std::move(body);
  return req;
}

// A valid JSON object of exactly n bytes.
std::string objectOfSize(size_t n) {
  const std::string head = R"({"code":")", tail = R"("})";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

bool allZero(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\0'; });
}

constexpr const char* kEmpty = "request body is empty";
constexpr const char* kTooBig = "request body exceeds 1024 KB";
constexpr const char* kSingle = "request body must contain a single JSON object";

TEST(BodyReader, SizeEmptinessAndSingleValueRules) {
  const size_t mib = 1 << 20;
  struct Case {
    std::string name;
    std::string body;
    int64_t limit;
    std::string wantErr;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"nothing", "", kMaxBodyBytes, kEmpty},
      {"blanks and line feeds", " \n\t\r\n  ", kMaxBodyBytes, kEmpty},
      {"exactly the limit", objectOfSize(mib), kMaxBodyBytes, ""},
      {"the limit plus a line feed", objectOfSize(mib) + "\n", kMaxBodyBytes, ""},
      {"blanks around the limit", "  " + objectOfSize(mib - 2), kMaxBodyBytes, ""},
      {"one byte over", objectOfSize(mib + 1), kMaxBodyBytes, kTooBig},
      {"far over", std::string(3 * mib, '7'), kMaxBodyBytes, kTooBig},
      {"limit 0 means 1 MiB", objectOfSize(mib + 1), 0, kTooBig},
      {"negative limit means 1 MiB", objectOfSize(mib), -5, ""},
      {"KiB rounded up", objectOfSize(1501), 1500, "request body exceeds 2 KB"},
      {"two objects", R"({"a":1}{"b":2})", kMaxBodyBytes, kSingle},
      {"object then number", "{\"a\":1}\n 2", kMaxBodyBytes, kSingle},
      {"object then blanks", "{\"a\":1}  \n\t ", kMaxBodyBytes, ""},
  };
  for (const auto& c : cases) {
    HttpRequest req = withBody(c.body);
    auto v = readJSONBody(req, c.limit);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(v.ok()) << c.name << ": " << v.error().message();
    } else {
      ASSERT_FALSE(v.ok()) << c.name;
      EXPECT_EQ(v.error().message(), c.wantErr) << c.name;
    }
  }
}

TEST(BodyReader, SyntaxErrorsAreTheDecodersOwn) {
  // Not JSON at all, but exactly at the limit: it passes the size test and
  // fails only when decoded.
  const std::vector<std::string> bodies = {std::string(1 << 20, 'x'), R"({"a":1} x)", R"({"a":1}})", R"({"a":)"};
  for (const auto& body : bodies) {
    HttpRequest req = withBody(body);
    auto v = readJSONBody(req, kMaxBodyBytes);
    ASSERT_FALSE(v.ok()) << body.substr(0, 20);
    const std::string msg = v.error().message();
    EXPECT_FALSE(msg.empty());
    for (const char* own : {kEmpty, kTooBig, kSingle}) EXPECT_NE(msg, own) << body.substr(0, 20);
  }
}

TEST(BodyReader, UnknownMembersRefusedOnlyWhenStrict) {
  const std::string body = R"({"code":"AB-1","extra":true})";
  {
    HttpRequest req = withBody(body);
    Ticket t;
    EXPECT_TRUE(decodeJSONWithLimit(req, t, kMaxBodyBytes, /*allowUnknown=*/false));
  }
  {
    HttpRequest req = withBody(body);
    Ticket t;
    EXPECT_FALSE(decodeJSONWithLimit(req, t, kMaxBodyBytes, /*allowUnknown=*/true));
    EXPECT_EQ(t.Code, "AB-1");
  }
}

TEST(BodyReader, BodyBytesAreWipedOnEveryPath) {
  for (const std::string& body :
       {std::string(R"({"code":"secret"})"), std::string("   "), std::string(R"({"a":1}{"b":2})"),
        std::string(R"({"a":)"), objectOfSize((1 << 20) + 1)}) {
    HttpRequest req = withBody(body);
    readJSONBody(req, kMaxBodyBytes).error().ignore();
    EXPECT_TRUE(allZero(req.body)) << body.substr(0, 20);
  }
}

TEST(Reply, ErrorShapeAndContentType) {
  HttpResponse res;
  writeError(res, 418, "a <b> & c");
  EXPECT_EQ(res.status, 418);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(res.body, "{\"error\":\"a \\u003cb\\u003e \\u0026 c\",\"ok\":false}\n");
}

TEST(Peers, RemoteIPOfSplitsHostAndPort) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.2.3.4:5678", "1.2.3.4"},
      {" 1.2.3.4:5678 ", "1.2.3.4"},
      {"[::1]:8080", "::1"},
      {"[fe80::1%eth0]:1", "fe80::1%eth0"},
      {"::1", "::1"},
      {"1.2.3.4", "1.2.3.4"},
      {"", ""},
  };
  for (const auto& [addr, want] : cases) {
    HttpRequest req;
    req.remoteAddr = addr;
    EXPECT_EQ(remoteIPOf(req), want) << addr;
  }
}

struct GuardProbe {
  int calls = 0;
  Handler handler() {
    return [this](HttpRequest&, HttpResponse& res) {
      ++calls;
      writeJSON(res, 200, json::object{{"ok", true}});
    };
  }
};

void expectRefused(const HttpResponse& res, int status, const std::string& error) {
  EXPECT_EQ(res.status, status);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(res.body, "{\"error\":\"" + error + "\",\"ok\":false}\n");
}

TEST(Guards, LocalOnlyAdmitsLoopbackPeersOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1:1", true},
      {"[::1]:1", true},
      {"[::ffff:127.0.0.1]:1", true},
      {"127.9.9.9:80", true},
      {"127.0.0.1", true},
      {"192.168.1.5:1234", false},
      {"[::ffff:192.168.1.5]:1", false},
      {"[::2]:1", false},
      {"10.0.0.1:80", false},
      {"", false},
      {"localhost:80", false},
      {"garbage", false},
  };
  for (const auto& [addr, admitted] : cases) {
    GuardProbe probe;
    HttpRequest req;
    req.method = "GET";
    req.remoteAddr = addr;
    HttpResponse res;
    localOnly(probe.handler())(req, res);
    EXPECT_EQ(probe.calls, admitted ? 1 : 0) << addr;
    if (!admitted) expectRefused(res, 403, "local access only");
  }
}

TEST(Guards, RequireLocalPostMethodQuitTokenAndOrigin) {
  test::TestGate g;
  g.st.quitAuthToken = std::string(64, 'a');
  const std::string goodToken = g.st.quitAuthToken;
  const std::string wrongToken = std::string(63, 'a') + "b";
  struct Case {
    std::string name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int wantStatus;  // 0: the handler runs
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"GET", "GET", {{"Origin", "http://127.0.0.1:8080"}}, 405, "POST required"},
      {"lower-case post", "post", {{"Origin", "http://127.0.0.1:8080"}}, 405, "POST required"},
      {"GET with token", "GET", {{kQuitAuthHeader, goodToken}}, 405, "POST required"},
      {"no origin", "POST", {}, 403, "missing origin"},
      {"blank origin", "POST", {{"Origin", "  \t "}}, 403, "missing origin"},
      {"foreign origin", "POST", {{"Origin", "http://evil.example"}}, 403, "invalid origin"},
      {"local origin", "POST", {{"Origin", "http://localhost:8080"}}, 0, ""},
      {"token beats a foreign origin",
       "POST",
       {{"Origin", "http://evil.example"}, {kQuitAuthHeader, goodToken}},
       0,
       ""},
      {"token and no origin", "POST", {{kQuitAuthHeader, goodToken}}, 0, ""},
      {"wrong token, foreign origin",
       "POST",
       {{"Origin", "http://evil.example"}, {kQuitAuthHeader, wrongToken}},
       403,
       "invalid origin"},
      {"wrong token, no origin", "POST", {{kQuitAuthHeader, wrongToken}}, 403, "missing origin"},
      {"token prefix",
       "POST",
       {{"Origin", "http://evil.example"}, {kQuitAuthHeader, goodToken.substr(0, 10)}},
       403,
       "invalid origin"},
  };
  for (const auto& c : cases) {
    GuardProbe probe;
    HttpRequest req;
    req.method = c.method;
    req.remoteAddr = "127.0.0.1:4000";
    req.headers = c.headers;
    HttpResponse res;
    localOnly(requireLocalPost(quitTokenHolder(g.st), probe.handler()))(req, res);
    if (c.wantStatus == 0) {
      EXPECT_EQ(probe.calls, 1) << c.name;
      EXPECT_EQ(res.status, 200) << c.name;
    } else {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(probe.calls, 0);
      expectRefused(res, c.wantStatus, c.wantError);
    }
  }
}

TEST(Guards, NoQuitTokenMeansNoBypass) {
  test::TestGate g;
  ASSERT_TRUE(g.st.quitAuthToken.empty());
  GuardProbe probe;
  HttpRequest req;
  req.method = "POST";
  req.remoteAddr = "127.0.0.1:4000";
  req.headers = {{"Origin", "http://evil.example"}, {kQuitAuthHeader, ""}};
  HttpResponse res;
  requireLocalPost(quitTokenHolder(g.st), probe.handler())(req, res);
  EXPECT_EQ(probe.calls, 0);
  expectRefused(res, 403, "invalid origin");
}

TEST(QuitToken, OnlyAWellFormedTokenFromDiskIsEverSent) {
  const std::string good(64, 'c');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {good + "\n", good},
      {"  " + std::string(32, 'A') + std::string(32, '9') + " ", std::string(32, 'A') + std::string(32, '9')},
      {std::string(63, 'c'), ""},
      {std::string(65, 'c'), ""},
      {std::string(63, 'c') + "g", ""},
      // Header injection or anything else planted in the file.
      {std::string(64, 'c') + "\r\nX-Evil: 1", ""},
      {"", ""},
  };
  for (const auto& [content, want] : cases) {
    test::TempDir dir;
    test::writeText(dir.file(".quit_token"), content);
    EXPECT_EQ(readPreviousQuitAuthToken(dir.path()), want) << content;
  }
  test::TempDir empty;
  EXPECT_EQ(readPreviousQuitAuthToken(empty.path()), "");
}

TEST(Origins, OnlyTheConsolesOwnOriginsMayPost) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:8080", true},
      {"http://localhost:8080", true},
      {"HTTP://LocalHost:8080", true},
      {" http://127.0.0.1:8080 ", true},
      // Other pages on this very machine are other sites.
      {"http://localhost:3000", false},
      {"http://127.0.0.1:8081", false},
      {"http://127.0.0.1", false},
      {"https://127.0.0.1:8080", false},
      {"http://[::1]:8080", false},
      {"http://127.0.0.2:8080", false},
      {"chrome-extension://localhost", false},
      {"http://127.0.0.1:8080.evil.com", false},
      {"http://localhost:8080@evil.com", false},
      {"http://127.0.0.1:8080/", false},
      {"null", false},
      {"", false},
      {"http://192.168.1.20:8080", false},
  };
  for (const auto& [origin, own] : cases) EXPECT_EQ(isConsoleOrigin(origin), own) << origin;
}

}  // namespace
}  // namespace wm
