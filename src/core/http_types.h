// The request and response records every route handler sees, independent of
// the server plumbing (plain HTTP, TLS, or an in-process test calling a
// handler directly). Bodies are read whole before the handler runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wm {

struct HttpRequest {
  std::string method;   // "GET", "POST", ...
  std::string target;   // as sent: path and query
  std::string path;     // target without the query
  std::string query;    // after '?', without it
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remoteAddr;  // "1.2.3.4:5678" or "[::1]:5678"
  bool tls = false;
  std::string host;  // the Host header
  // The body was over the server's limit and was not read: body is empty and
  // the request must be refused as too large.
  bool bodyTooLarge = false;

  // First value of a header, matched without regard to case; empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Runs after the reply has been written and flushed (the quit route uses it).
  std::function<void()> afterWrite;

  void setHeader(std::string_view name, std::string_view value);
  std::string header(std::string_view name) const;
};

using Handler = std::function<void(HttpRequest&, HttpResponse&)>;

// A redirect reply: status 302 (or the given one) with Location and a short HTML body.
void redirect(HttpResponse& res, const std::string& location, int status = 302);

// Exact-path routing with a catch-all: every path that matches no entry is
// answered by the "/" entry.
class Router {
 public:
  void handle(std::string path, Handler h);
  void serve(HttpRequest& req, HttpResponse& res) const;
  bool has(std::string_view path) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

// Splits "path?query" into its two parts.
void splitTarget(std::string_view target, std::string& path, std::string& query);

}  // namespace wm
