// The stand-in back office served on a loopback port inside the test process,
// so the device's real cloud client talks to it over a real socket. Its
// control routes are called in process (they only admit loopback peers).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "backoffice-sim/sim.h"
#include "core/json_form.h"
#include "net/http_server.h"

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
    HttpRequest req;
    req.method = "POST";
    req.path = "/__control/" + name;
    req.target = req.path;
    req.body = encodeJSON(body);
    req.remoteAddr = "127.0.0.1:40000";
    HttpResponse res;
    router_.serve(req, res);
    EXPECT_EQ(res.status, 200) << name << ": " << res.body;
    return res.status;
  }

 private:
  std::unique_ptr<sim::BackOffice> office_;
  Router router_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace wm::test
