/*
 * Implements header lookup on requests and responses, redirect replies, routing and target
 * splitting. Header names are compared without regard to case, and setHeader replaces the value of
 * the first matching header or else appends a new one. Router keeps its routes in the order they
 * were added; serve takes the first exact path match, otherwise the "/" entry, otherwise a
 * plain-text 404.
 */
#include "core/http_types.h"

#include <strings.h>

namespace wm {

namespace {
// The sizes are checked first so that strncasecmp compares whole names: "Host" equals "HOST", but
// "Host" does not equal "Hostname".
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// These five characters are escaped so that the location cannot close the href attribute or inject
// markup into the redirect body.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}
}  // namespace

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

bool HttpRequest::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return true;
  return false;
}

// Only the first matching header is replaced; any later duplicates stay as they are.
void HttpResponse::setHeader(std::string_view name, std::string_view value) {
  for (auto& [k, v] : headers) {
    if (iequals(k, name)) {
      v = std::string(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::string(value));
}

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

void redirect(HttpResponse& res, const std::string& location, int status) {
  res.status = status;
  res.setHeader("Location", location);
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  res.body = "<a href=\"" + htmlEscape(location) + "\">Found</a>.\n";
}

void Router::handle(std::string path, Handler h) { routes_.emplace_back(std::move(path), std::move(h)); }

bool Router::has(std::string_view path) const {
  for (const auto& [p, h] : routes_)
    if (p == path) return true;
  return false;
}

void Router::serve(HttpRequest& req, HttpResponse& res) const {
  const Handler* fallback = nullptr;
  for (const auto& [p, h] : routes_) {
    if (p == req.path) {
      h(req, res);
      return;
    }
    // If several "/" entries exist, the last one added becomes the fallback, but it is only used
    // when no route matches exactly.
    if (p == "/") fallback = &h;
  }
  if (fallback) {
    (*fallback)(req, res);
    return;
  }
  res.status = 404;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.body = "404 page not found\n";
}

void splitTarget(std::string_view target, std::string& path, std::string& query) {
  // Only the first "?" splits the target, so "/a?b?c" gives path "/a" and query "b?c". A target
  // without "?" clears the query.
  auto q = target.find('?');
  if (q == std::string_view::npos) {
    path = std::string(target);
    query.clear();
  } else {
    path = std::string(target.substr(0, q));
    query = std::string(target.substr(q + 1));
  }
}

}  // namespace wm
