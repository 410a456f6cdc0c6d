// The stand-in back office served on a loopback port inside the test process,
// so the device's real cloud client talks to it over a real socket. Its
// control routes are called in process (they only admit loopback peers).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "backoffice-sim/sim.h"
#include "cloud/account_link.h"
#include "cloud/prepare.h"
#include "startup/device_load.h"
#include "storage/state_files.h"
#include "core/http_types.h"
#include "core/json_form.h"
#include "net/http_server.h"
#include "test_support.h"

namespace wm::test {

class StandInBackOffice {
 public:
  explicit StandInBackOffice(int64_t attendees = 8, const std::string& seed = "stand-in") {
    sim::SimOptions opt;
    opt.seed = seed;
    opt.attendees = attendees;
    opt.date = "2030-05-17";
    office_ = std::make_unique<sim::BackOffice>(sim::generateOperation(opt));
    office_->addRoutes(router_);
    server_ = std::make_unique<HttpServer>(router_, ServerTimeouts{}, nullptr, 1, 4);
    Error err = server_->listen("127.0.0.1", 0);
    EXPECT_FALSE(err) << err.message();
    server_->start();
  }
  ~StandInBackOffice() {
    server_->stop();
    server_->wait().ignore();
  }

  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  sim::BackOffice& office() { return *office_; }
  json::object state() const { return office_->stateJSON(); }
  size_t received(const char* list) const { return state().at(list).as_array().size(); }

  // POST /__control/<name> with the body; returns the status.
  int control(const std::string& name, const json::object& body) {
    return serveControl("POST", name, encodeJSON(body)).status;
  }
  // GET /__control/<name>: what the stand-in shows of itself.
  json::object look(const std::string& name) {
    const HttpResponse res = serveControl("GET", name, "");
    auto v = parseJSON(res.body);
    return v.ok() && v->is_object() ? v->as_object() : json::object{};
  }

 private:
  HttpResponse serveControl(const char* method, const std::string& name, std::string body) {
    HttpRequest req;
    req.method = method;
    req.path = "/__control/" + name;
    req.target = req.path;
    req.body = std::move(body);
    req.remoteAddr = "127.0.0.1:40000";
    HttpResponse res;
    router_.serve(req, res);
    EXPECT_EQ(res.status, 200) << name << ": " << res.body;
    return res;
  }

  std::unique_ptr<sim::BackOffice> office_;
  Router router_;
  std::unique_ptr<HttpServer> server_;
};

// The device's application state loaded in the test's directory, pointed at
// `baseURL` when one is given.
inline void loadDevice(TestGate& g, const std::string& baseURL = "") {
  MutexLock lock(g.st.stateMu);
  Error err = loadAppState(g.st);
  ASSERT_FALSE(err) << err.message();
  if (!baseURL.empty()) g.st.appState.CloudBaseURL = baseURL;
}

// A console route's answer: the status, the body as JSON (null when it is
// not) and the raw text for failure messages.
struct Reply {
  int status = 0;
  json::value body;
  std::string raw;
};

inline Reply call(const Handler& h, const std::string& body = "", const std::string& method = "POST") {
  HttpRequest req;
  req.method = method;
  req.body = body;
  req.remoteAddr = "127.0.0.1:50000";
  HttpResponse res;
  h(req, res);
  Reply r{res.status, nullptr, res.body};
  if (auto v = parseJSON(res.body); v.ok()) r.body = *v;
  return r;
}

// A text member of a JSON object, "<missing>" when absent or not text.
inline std::string str(const json::value& v, std::string_view key) {
  const json::value* m = v.as_object().if_contains(key);
  return m && m->is_string() ? std::string(m->get_string()) : std::string("<missing>");
}

// A device linked to the stand-in with its Operation Key and prepared with its
// operation: one "operation_prepared" snapshot waits in the queue.
inline void linkAndPrepare(TestGate& g, StandInBackOffice& bo) {
  loadDevice(g, bo.baseURL());
  ASSERT_TRUE(activateOperationKey(g.st, bo.office().operationKey()).ok());
  const Reply r = call(prepareMachineHandler(g.st));
  ASSERT_EQ(r.status, 200) << r.raw;
}

}  // namespace wm::test
