#include "core/json_form.h"

#include <algorithm>
#include <cmath>

namespace wm {

namespace {

void appendEscaped(std::string& out, std::string_view compact) {
  out.reserve(out.size() + compact.size());
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\xe2':
        // U+2028 and U+2029 are valid JSON but end a line in JavaScript.
        if (i + 2 < compact.size() && compact[i + 1] == '\x80' && (compact[i + 2] == '\xa8' || compact[i + 2] == '\xa9')) {
          out += compact[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default: out += c;
    }
  }
}

void writeIndented(std::string& out, const json::value& v, int depth) {
  const auto pad = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  if (v.is_object()) {
    const auto& o = v.get_object();
    if (o.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& kv : o) {
      if (!first) out += ',';
      first = false;
      pad(depth + 1);
      appendEscaped(out, json::serialize(json::string(kv.key())));
      out += ": ";
      writeIndented(out, kv.value(), depth + 1);
    }
    pad(depth);
    out += '}';
  } else if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& e : a) {
      if (!first) out += ',';
      first = false;
      pad(depth + 1);
      writeIndented(out, e, depth + 1);
    }
    pad(depth);
    out += ']';
  } else {
    appendEscaped(out, json::serialize(v));
  }
}

}  // namespace

std::string encodeJSON(const json::value& v) {
  std::string out;
  appendEscaped(out, json::serialize(v));
  return out;
}

std::string encodeJSONIndent(const json::value& v) {
  std::string out;
  writeIndented(out, v, 0);
  return out;
}

Error refuseNonFiniteNumbers(const json::value& v) {
  // Depth is bounded by the parser's nesting limit, so recursion is safe.
  if (v.is_double()) {
    if (!std::isfinite(v.get_double())) return Error::invalid("number out of range");
  } else if (v.is_array()) {
    for (const auto& e : v.get_array())
      if (Error err = refuseNonFiniteNumbers(e)) return err;
  } else if (v.is_object()) {
    for (const auto& kv : v.get_object())
      if (Error err = refuseNonFiniteNumbers(kv.value())) return err;
  }
  return Error::none();
}

Result<json::value> parseJSON(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return Error::invalid(ec.message());
  if (Error err = refuseNonFiniteNumbers(v)) return err;
  return v;
}

json::object sortedObject(json::object o) {
  std::vector<std::pair<std::string, json::value>> kv;
  kv.reserve(o.size());
  for (auto& e : o) kv.emplace_back(std::string(e.key()), std::move(e.value()));
  std::sort(kv.begin(), kv.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::object out;
  out.reserve(kv.size());
  for (auto& [k, v] : kv) out.emplace(k, std::move(v));
  return out;
}

}  // namespace wm
