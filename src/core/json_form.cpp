#include "core/json_form.h"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace wm {

namespace {

// What encodeJSON writes instead of the byte at s[i] so that no browser takes
// the text for markup or a line end ("<", ">", "&", U+2028, U+2029), or null;
// `len` is how many bytes it replaces.
const char* markupEscape(std::string_view s, size_t i, size_t& len) {
  len = 1;
  switch (s[i]) {
    case '<': return "\\u003c";
    case '>': return "\\u003e";
    case '&': return "\\u0026";
    case '\xe2':
      // U+2028 and U+2029 are valid JSON but end a line in JavaScript.
      if (i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
        len = 3;
        return s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      }
      return nullptr;
    default: return nullptr;
  }
}

void appendEscaped(std::string& out, std::string_view compact) {
  out.reserve(out.size() + compact.size());
  // Copied in runs between the few bytes that need a replacement: a snapshot
  // of a large event is tens of megabytes, nearly all of it copied as is.
  size_t run = 0;
  for (size_t i = 0; i < compact.size(); ++i) {
    size_t len = 1;
    const char* with = markupEscape(compact, i, len);
    if (!with) continue;
    out.append(compact.data() + run, i - run);
    out += with;
    i += len - 1;
    run = i + 1;
  }
  out.append(compact.data() + run, compact.size() - run);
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

JsonText JsonText::ofEncoded(std::string text) {
  JsonText t;
  if (text != "null") t.text_ = std::make_shared<const std::string>(std::move(text));
  return t;
}

JsonText::JsonText(const json::value& v)
    : text_(v.is_null() ? nullptr : std::make_shared<const std::string>(encodeJSON(v))) {}

const std::string& JsonText::text() const {
  static const std::string null = "null";
  return text_ ? *text_ : null;
}

Result<json::value> JsonText::parse() const {
  if (!text_) return json::value(nullptr);
  return parseJSON(*text_);
}

namespace jsonform_detail {

void appendString(std::string& out, std::string_view s) {
  // As Boost writes a string (the short escapes, the other control bytes as
  // \u00xx, everything else as it stands), then encodeJSON's own escapes.
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&' && c != 0xe2) continue;
    size_t len = 1;
    const char* with = nullptr;
    char buf[7] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf], '\0'};
    switch (c) {
      case '"': with = "\\\""; break;
      case '\\': with = "\\\\"; break;
      case '\b': with = "\\b"; break;
      case '\t': with = "\\t"; break;
      case '\n': with = "\\n"; break;
      case '\f': with = "\\f"; break;
      case '\r': with = "\\r"; break;
      default: with = c < 0x20 ? buf : markupEscape(s, i, len);
    }
    if (!with) continue;
    out.append(s.data() + run, i - run);
    out += with;
    i += len - 1;
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void appendValue(std::string& out, const json::value& v) { out += encodeJSON(v); }

void appendValue(std::string& out, const JsonText& v) { appendValue(out, encodeValue(v)); }

void appendValue(std::string& out, int64_t v) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

json::value encodeValue(const JsonText& v) {
  auto parsed = v.parse();
  return parsed.ok() ? std::move(*parsed) : json::value(nullptr);
}
}  // namespace jsonform_detail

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

namespace {

// Boost's own handler, except for fractions: its decimal conversion can be one
// unit in the last place off, so the shortest form it writes back reads as yet
// another number, and a payload kept across saves drifts at each one. The
// standard conversion is correctly rounded, so what is written reads back as
// the same double.
struct PreciseHandler {
  static constexpr size_t max_object_size = json::object::max_size();
  static constexpr size_t max_array_size = json::array::max_size();
  static constexpr size_t max_key_size = json::string::max_size();
  static constexpr size_t max_string_size = json::string::max_size();

  json::value_stack st;
  std::string number;  // the parts of a number split across writes

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return true; }
  bool on_object_end(size_t n, boost::system::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(size_t n, boost::system::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, size_t, boost::system::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, size_t, boost::system::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, size_t, boost::system::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, size_t, boost::system::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view s, boost::system::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, json::string_view, boost::system::error_code&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, json::string_view, boost::system::error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, json::string_view s, boost::system::error_code&) {
    number.append(s.data(), s.size());
    double exact = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), exact);
    // Out of range either way (the caller refuses infinities) or too small to
    // tell from zero: the parser's own value says that as well as any.
    if (ec == std::errc() && end == number.data() + number.size()) d = exact;
    number.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }
};

}  // namespace

Result<json::value> parseJSONFront(std::string_view text, size_t& used, json::storage_ptr sp) {
  json::basic_parser<PreciseHandler> p{json::parse_options{}};
  p.reset();
  p.handler().st.reset(std::move(sp));
  boost::system::error_code ec;
  used = p.write_some(/*more=*/false, text.data(), text.size(), ec);
  if (ec) return Error::invalid(ec.message());
  json::value v = p.handler().st.release();
  if (Error err = refuseNonFiniteNumbers(v)) return err;
  return v;
}

namespace {

// Reads a value without keeping any of it: a check of a text only. Boost's
// own conversion is enough to tell a number no double holds (it gives an
// infinity then, which parseJSON refuses too).
struct CheckingHandler {
  static constexpr size_t max_object_size = json::object::max_size();
  static constexpr size_t max_array_size = json::array::max_size();
  static constexpr size_t max_key_size = json::string::max_size();
  static constexpr size_t max_string_size = json::string::max_size();

  bool outOfRange = false;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return true; }
  bool on_object_end(size_t, boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(size_t, boost::system::error_code&) { return true; }
  bool on_key_part(json::string_view, size_t, boost::system::error_code&) { return true; }
  bool on_key(json::string_view, size_t, boost::system::error_code&) { return true; }
  bool on_string_part(json::string_view, size_t, boost::system::error_code&) { return true; }
  bool on_string(json::string_view, size_t, boost::system::error_code&) { return true; }
  bool on_number_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(int64_t, json::string_view, boost::system::error_code&) { return true; }
  bool on_uint64(uint64_t, json::string_view, boost::system::error_code&) { return true; }
  bool on_double(double d, json::string_view, boost::system::error_code&) {
    outOfRange = !std::isfinite(d);
    return !outOfRange;
  }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }
};

bool isJSONSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

}  // namespace

Error checkJSONValue(std::string_view text) {
  json::basic_parser<CheckingHandler> p{json::parse_options{}};
  boost::system::error_code ec;
  const size_t used = p.write_some(/*more=*/false, text.data(), text.size(), ec);
  if (p.handler().outOfRange) return Error::invalid("number out of range");
  if (ec) return Error::invalid(ec.message());
  if (used != text.size()) return Error::invalid(json::make_error_code(json::error::extra_data).message());
  return Error::none();
}

size_t skipJSONSpace(std::string_view text, size_t at) {
  while (at < text.size() && isJSONSpace(text[at])) ++at;
  return at;
}

size_t endOfJSONValue(std::string_view t, size_t i) {
  constexpr size_t npos = std::string_view::npos;
  const auto endOfString = [&t](size_t at) {
    for (++at; at < t.size(); ++at) {
      if (t[at] == '\\')
        ++at;
      else if (t[at] == '"')
        return at + 1;
    }
    return npos;
  };
  if (i >= t.size()) return npos;
  if (t[i] == '"') return endOfString(i);
  if (t[i] != '{' && t[i] != '[') {  // a number, true, false or null
    while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !isJSONSpace(t[i])) ++i;
    return i;
  }
  int depth = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') {
      i = endOfString(i);
      if (i == npos) return npos;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
    ++i;
  }
  return npos;
}

Result<json::value> parseJSON(std::string_view text) { return parseJSON(text, {}); }

Result<json::value> parseJSON(std::string_view text, json::storage_ptr sp) {
  size_t used = 0;
  auto v = parseJSONFront(text, used, std::move(sp));
  if (!v.ok()) return v;
  if (used != text.size()) return Error::invalid(json::make_error_code(json::error::extra_data).message());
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
