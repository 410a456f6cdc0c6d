// One member table per record serves both directions of its JSON form, so the
// writer and the reader cannot drift apart. A record opts in by specialising
// `JsonForm<R>` with a tuple of `member(...)` entries in the order the members
// are written. Members left out of the table (the "hidden" secrets of the
// application state) are neither written nor read.
//
// Rules the table encodes, the ones every stored file and payload relies on:
//  - members are written in table order; `kOmitEmpty` drops an empty text, 0,
//    false, or an empty list/map, but never a time (an unset time is written as
//    the zero time "0001-01-01T00:00:00Z");
//  - a list that was never filled (std::nullopt) is written as null and null
//    reads back as never filled;
//  - unknown members are ignored unless the caller asks for strictness;
//  - a member of the wrong type is skipped, the rest is still read, and the
//    first such problem is reported.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/timeutil.h"

namespace wm {

namespace json = boost::json;

template <class T>
using List = std::optional<std::vector<T>>;  // nullopt: never filled, written as null

// The items of a list, empty when it was never filled.
template <class T>
const std::vector<T>& items(const List<T>& l) {
  static const std::vector<T> empty;
  return l ? *l : empty;
}

enum MemberFlags : unsigned { kOmitEmpty = 1 };

template <class R, class F>
struct Member {
  std::string_view key;
  F R::*ptr;
  unsigned flags;
};

template <class R, class F>
constexpr Member<R, F> member(std::string_view key, F R::*ptr, unsigned flags = 0) {
  return Member<R, F>{key, ptr, flags};
}

template <class R>
struct JsonForm;  // specialised per record: static constexpr auto members = std::make_tuple(...)

// A record that carries another's members but writes them its own way (a
// request that sends every member the stored payload may leave out) takes the
// other's table instead of copying it: entries [From, To) of `table`, each
// with `flags` instead of its own.
template <size_t From, size_t To, class Table>
constexpr auto memberSlice(const Table& table, unsigned flags) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return std::make_tuple([&](auto m) {
      m.flags = flags;
      return m;
    }(std::get<From + I>(table))...);
  }(std::make_index_sequence<To - From>{});
}

// The position of `key` in a member table (its size when absent).
template <class Table>
constexpr size_t memberIndex(const Table& table, std::string_view key) {
  size_t at = std::tuple_size_v<Table>, i = 0;
  std::apply([&](const auto&... m) { ((at = (at == std::tuple_size_v<Table> && m.key == key) ? i : at, ++i), ...); },
             table);
  return at;
}

namespace jsonform_detail {
struct AnyMember {
  template <class T>
  operator T() const;  // never defined: only asked whether a member could take it
};
template <class T, class... A>
constexpr size_t arity(A... a) {
  if constexpr (requires { T{a..., AnyMember{}}; })
    return arity<T>(a..., AnyMember{});
  else
    return sizeof...(A);
}
}  // namespace jsonform_detail

// How many members an aggregate has, a base counting as one: for a check that
// a member table lists every member of its record.
template <class T>
constexpr size_t aggregateArity() {
  return jsonform_detail::arity<T>();
}

template <class R, class = void>
struct HasJsonForm : std::false_type {};
template <class R>
struct HasJsonForm<R, std::void_t<decltype(JsonForm<R>::members)>> : std::true_type {};

// A JSON value kept as its compact text and shared between copies. A sync
// payload carries the event's whole roster (tens of megabytes at a large
// event); as text it is copied under the state lock for the price of a
// pointer, written with its queue without being encoded again, and takes a
// fraction of the memory of the parsed tree. An empty one stands for null.
class JsonText {
 public:
  JsonText() = default;
  explicit JsonText(const json::value& v);
  // Takes text already in encodeJSON's form (encodeJSONOf's output).
  static JsonText ofEncoded(std::string text);

  bool empty() const { return !text_; }
  // The text, "null" when empty.
  const std::string& text() const;
  // The value again; null when empty.
  Result<json::value> parse() const;

 private:
  std::shared_ptr<const std::string> text_;
};

namespace jsonform_detail {

inline json::value encodeValue(const std::string& v) { return json::value(v); }
inline json::value encodeValue(int64_t v) { return json::value(v); }
inline json::value encodeValue(bool v) { return json::value(v); }
inline json::value encodeValue(const Time& v) { return json::value(formatRFC3339Nano(v)); }
inline json::value encodeValue(const json::value& v) { return v; }
json::value encodeValue(const JsonText& v);
template <class R, std::enable_if_t<HasJsonForm<R>::value, int> = 0>
json::value encodeValue(const R& r);
template <class T>
json::value encodeValue(const std::vector<T>& v);
template <class T>
json::value encodeValue(const std::optional<std::vector<T>>& v);
template <class T>
json::value encodeValue(const std::map<std::string, T>& v);

template <class T>
json::value encodeValue(const std::vector<T>& v) {
  json::array a;
  a.reserve(v.size());
  for (const auto& e : v) a.push_back(encodeValue(e));
  return a;
}
template <class T>
json::value encodeValue(const std::optional<std::vector<T>>& v) {
  if (!v) return nullptr;
  return encodeValue(*v);
}
template <class T>
json::value encodeValue(const std::map<std::string, T>& v) {
  json::object o;
  for (const auto& [k, e] : v) o[k] = encodeValue(e);
  return o;
}

inline bool isEmptyValue(const std::string& v) { return v.empty(); }
inline bool isEmptyValue(int64_t v) { return v == 0; }
inline bool isEmptyValue(bool v) { return !v; }
inline bool isEmptyValue(const Time&) { return false; }  // omit never applies to times
inline bool isEmptyValue(const json::value& v) { return v.is_null(); }
inline bool isEmptyValue(const JsonText& v) { return v.empty(); }
template <class T>
bool isEmptyValue(const std::vector<T>& v) { return v.empty(); }
template <class T>
bool isEmptyValue(const std::optional<std::vector<T>>& v) { return !v || v->empty(); }
template <class T>
bool isEmptyValue(const std::map<std::string, T>& v) { return v.empty(); }
template <class R, std::enable_if_t<HasJsonForm<R>::value, int> = 0>
bool isEmptyValue(const R&) { return false; }

// Decoders return an error text, empty when the value was taken.
inline std::string typeError(std::string_view want, const json::value& got) {
  const char* kind = got.is_string()   ? "string"
                     : got.is_bool()   ? "bool"
                     : got.is_object() ? "object"
                     : got.is_array()  ? "array"
                                       : "number";
  return std::string("json: cannot unmarshal ") + kind + " into value of type " + std::string(want);
}

inline std::string decodeValue(const json::value& j, std::string& out) {
  if (j.is_null()) return {};
  if (!j.is_string()) return typeError("string", j);
  out = std::string(j.get_string());
  return {};
}
inline std::string decodeValue(const json::value& j, int64_t& out) {
  if (j.is_null()) return {};
  if (j.is_int64()) {
    out = j.get_int64();
    return {};
  }
  if (j.is_uint64() && j.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(j.get_uint64());
    return {};
  }
  return typeError("int64", j);
}
inline std::string decodeValue(const json::value& j, bool& out) {
  if (j.is_null()) return {};
  if (!j.is_bool()) return typeError("bool", j);
  out = j.get_bool();
  return {};
}
inline std::string decodeValue(const json::value& j, Time& out) {
  if (j.is_null()) return {};
  if (!j.is_string()) return typeError("time", j);
  auto t = parseRFC3339(std::string_view(j.get_string()));
  if (!t) return "parsing time \"" + std::string(j.get_string()) + "\": not RFC 3339";
  out = *t;
  return {};
}
inline std::string decodeValue(const json::value& j, json::value& out) {
  out = j;
  return {};
}
inline std::string decodeValue(const json::value& j, JsonText& out) {
  out = j.is_null() ? JsonText() : JsonText(j);
  return {};
}
template <class R, std::enable_if_t<HasJsonForm<R>::value, int> = 0>
std::string decodeValue(const json::value& j, R& out);

template <class T>
std::string decodeValue(const json::value& j, std::vector<T>& out) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_array()) return typeError("array", j);
  std::string first;
  std::vector<T> result;
  result.reserve(j.get_array().size());
  for (const auto& e : j.get_array()) {
    T item{};
    std::string err = decodeValue(e, item);
    if (!err.empty() && first.empty()) first = err;
    result.push_back(std::move(item));
  }
  out = std::move(result);
  return first;
}
template <class T>
std::string decodeValue(const json::value& j, std::optional<std::vector<T>>& out) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  std::vector<T> v;
  std::string err = decodeValue(j, v);
  if (j.is_array()) out = std::move(v);
  return err;
}
template <class T>
std::string decodeValue(const json::value& j, std::map<std::string, T>& out) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_object()) return typeError("map", j);
  std::string first;
  for (const auto& kv : j.get_object()) {
    T item{};
    std::string err = decodeValue(kv.value(), item);
    if (!err.empty() && first.empty()) first = err;
    out[std::string(kv.key())] = std::move(item);
  }
  return first;
}

template <class R>
json::object encodeRecord(const R& r) {
  json::object o;
  std::apply(
      [&](const auto&... m) {
        (
            [&] {
              const auto& v = r.*(m.ptr);
              if ((m.flags & kOmitEmpty) && isEmptyValue(v)) return;
              o.emplace(m.key, encodeValue(v));
            }(),
            ...);
      },
      JsonForm<R>::members);
  return o;
}

template <class R>
std::string decodeRecord(const json::value& j, R& r, bool allowUnknown) {
  if (j.is_null()) return {};
  if (!j.is_object()) return typeError("object", j);
  const json::object& o = j.get_object();
  std::string first;
  if (!allowUnknown) {
    for (const auto& kv : o) {
      bool known = false;
      std::apply([&](const auto&... m) { ((known = known || m.key == kv.key()), ...); }, JsonForm<R>::members);
      if (!known) return "json: unknown field \"" + std::string(kv.key()) + "\"";
    }
  }
  std::apply(
      [&](const auto&... m) {
        (
            [&] {
              auto it = o.find(m.key);
              if (it == o.end()) return;
              std::string err = decodeValue(it->value(), r.*(m.ptr));
              if (!err.empty() && first.empty()) first = err;
            }(),
            ...);
      },
      JsonForm<R>::members);
  return first;
}

template <class R, std::enable_if_t<HasJsonForm<R>::value, int>>
json::value encodeValue(const R& r) {
  return encodeRecord(r);
}

// The text of encodeJSON(encodeValue(v)) written straight from the record.
void appendString(std::string& out, std::string_view s);
void appendValue(std::string& out, const json::value& v);
void appendValue(std::string& out, const JsonText& v);
void appendValue(std::string& out, int64_t v);
inline void appendValue(std::string& out, const std::string& v) { appendString(out, v); }
inline void appendValue(std::string& out, bool v) { out += v ? "true" : "false"; }
inline void appendValue(std::string& out, const Time& v) { appendString(out, formatRFC3339Nano(v)); }
template <class R, std::enable_if_t<HasJsonForm<R>::value, int> = 0>
void appendValue(std::string& out, const R& r);
template <class T>
void appendValue(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    appendValue(out, v[i]);
  }
  out += ']';
}
template <class T>
void appendValue(std::string& out, const std::optional<std::vector<T>>& v) {
  if (!v) {
    out += "null";
    return;
  }
  appendValue(out, *v);
}
template <class T>
void appendValue(std::string& out, const std::map<std::string, T>& v) {
  out += '{';
  bool first = true;
  for (const auto& [k, e] : v) {
    if (!first) out += ',';
    first = false;
    appendString(out, k);
    out += ':';
    appendValue(out, e);
  }
  out += '}';
}
// Writes a member's value in place of the record's own and answers whether it
// wrote one (see encodeJSONWith).
using MemberWriter = std::function<bool(std::string& out)>;
using MemberWriters = std::vector<std::pair<std::string_view, MemberWriter>>;

template <class R>
void appendRecord(std::string& out, const R& r, const MemberWriters* writers) {
  out += '{';
  bool first = true;
  std::apply(
      [&](const auto&... m) {
        (
            [&] {
              if (writers) {
                for (const auto& [key, write] : *writers) {
                  if (key != m.key) continue;
                  const size_t mark = out.size();
                  if (!first) out += ',';
                  appendString(out, m.key);
                  out += ':';
                  if (write(out))
                    first = false;
                  else
                    out.resize(mark);
                  return;
                }
              }
              const auto& v = r.*(m.ptr);
              if ((m.flags & kOmitEmpty) && isEmptyValue(v)) return;
              if (!first) out += ',';
              first = false;
              appendString(out, m.key);
              out += ':';
              appendValue(out, v);
            }(),
            ...);
      },
      JsonForm<R>::members);
  out += '}';
}
template <class R, std::enable_if_t<HasJsonForm<R>::value, int>>
void appendValue(std::string& out, const R& r) {
  appendRecord(out, r, nullptr);
}
template <class R, std::enable_if_t<HasJsonForm<R>::value, int>>
std::string decodeValue(const json::value& j, R& out) {
  return decodeRecord(j, out, true);
}

}  // namespace jsonform_detail

// The JSON form of a record, a list of records or any supported member type.
template <class T>
json::value toJSON(const T& v) {
  return jsonform_detail::encodeValue(v);
}

// Reads a JSON value into a record (or list/map of records). Returns the first
// problem found; what could be read is kept either way. With allowUnknown
// false, a member the record does not have refuses the whole value.
template <class T>
Error fromJSON(const json::value& j, T& out, bool allowUnknown = true) {
  std::string err;
  if constexpr (HasJsonForm<T>::value) {
    err = jsonform_detail::decodeRecord(j, out, allowUnknown);
  } else {
    err = jsonform_detail::decodeValue(j, out);
  }
  return err.empty() ? Error::none() : Error::invalid(err);
}

// Compact encoding with "<", ">" and "&" (and U+2028/U+2029) escaped, so a
// reply can never be mistaken for markup by a browser.
std::string encodeJSON(const json::value& v);
// encodeJSON(toJSON(v)), byte for byte, written straight from the record
// without building the tree first: several times faster, for the tens of
// megabytes of a large event's snapshot. `expectedSize`, when known, saves
// growing the text step by step (each step a copy of all of it so far).
template <class T>
std::string encodeJSONOf(const T& v, size_t expectedSize = 0) {
  std::string out;
  out.reserve(expectedSize);
  jsonform_detail::appendValue(out, v);
  return out;
}
// encodeJSONOf(r) with some members written by functions instead of from the
// record: a list of tens of megabytes is written as it is read, never held as
// records. A writer that writes nothing leaves its member out.
template <class R>
std::string encodeJSONWith(const R& r, const jsonform_detail::MemberWriters& writers, size_t expectedSize = 0) {
  std::string out;
  out.reserve(expectedSize);
  jsonform_detail::appendRecord(out, r, &writers);
  return out;
}
// Whether the text is exactly one JSON value parseJSON reads (surrounding
// white space allowed), checked without building it.
Error checkJSONValue(std::string_view text);
// For cutting a long value out of a text as it stands: where the value that
// starts at `at` ends, found by its brackets and quotes alone (npos when the
// text ends first), and the first non-space at or after `at`.
size_t endOfJSONValue(std::string_view text, size_t at);
size_t skipJSONSpace(std::string_view text, size_t at);
// Two spaces per level, no trailing newline: the form of every state file.
std::string encodeJSONIndent(const json::value& v);
// Exactly one JSON value, surrounded by nothing but white space. A number
// beyond the range of a double makes the text unreadable: the parser would
// take it as infinity, which no JSON writer can write back, so a file or
// payload kept from it would never load again.
Result<json::value> parseJSON(std::string_view text);
// The same, the tree's memory taken from `sp` (an arena for a large answer
// read once: one allocation instead of one per node, freed at once).
Result<json::value> parseJSON(std::string_view text, json::storage_ptr sp);
// One value from the front of `text` and the white space after it; `used` is
// how much of the text that took. Numbers follow the rule of parseJSON.
Result<json::value> parseJSONFront(std::string_view text, size_t& used, json::storage_ptr sp = {});
// The number rule of parseJSON, for values parsed some other way.
Error refuseNonFiniteNumbers(const json::value& v);
// A key-value reply: keys in ascending byte order.
json::object sortedObject(json::object o);

}  // namespace wm
