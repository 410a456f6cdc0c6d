// Errors as values. Nothing in the core throws across a module boundary: a
// function that can fail returns an `Error` (empty on success) or a
// `Result<T>`. Integrity problems are kept apart from ordinary I/O failures by
// their kind, so callers that must turn them into incidents can tell them apart.
#pragma once

#include <cstdarg>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace wm {

class [[nodiscard]] Error {
 public:
  enum class Kind { none, io, corruption, invalid, notFound };

  Error() = default;
  static Error none() { return Error(); }
  static Error io(std::string msg) { return Error(Kind::io, std::move(msg)); }
  // An I/O failure with the failing library's own code (SQLite's extended
  // result code), for callers that must tell one failure from another
  // without reading its text.
  static Error io(std::string msg, int code) { return Error(Kind::io, std::move(msg), code); }
  static Error corruption(std::string msg) { return Error(Kind::corruption, std::move(msg)); }
  static Error invalid(std::string msg) { return Error(Kind::invalid, std::move(msg)); }
  static Error notFound(std::string msg) { return Error(Kind::notFound, std::move(msg)); }

  bool ok() const { return kind_ == Kind::none; }
  // True on failure, like std::error_code; `Result` has no truth value.
  explicit operator bool() const { return !ok(); }
  Kind kind() const { return kind_; }
  bool isNotFound() const { return kind_ == Kind::notFound; }
  const std::string& message() const { return msg_; }
  int code() const { return code_; }  // 0: none given

  // Wraps the cause behind our own words: "open local.db: " + cause.
  Error wrap(const std::string& prefix) const {
    if (ok()) return *this;
    return Error(kind_, prefix + ": " + msg_, code_);
  }
  void ignore() const {}

 private:
  Error(Kind k, std::string msg, int code = 0) : kind_(k), msg_(std::move(msg)), code_(code) {}
  Kind kind_ = Kind::none;
  std::string msg_;
  int code_ = 0;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {}  // NOLINT
  bool ok() const { return std::holds_alternative<T>(v_); }
  // No truth value: `Error`'s is true on failure (like std::error_code), so
  // one meaning "has a value" here would make `if (x)` read both ways
  // depending on the type. Ask `ok()`; the error's `if (Error err = f())`
  // idiom, by far the more common, stays.
  explicit operator bool() const = delete;
  T& value() { return std::get<T>(v_); }
  const T& value() const { return std::get<T>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const Error& error() const {
    static const Error noError;
    return ok() ? noError : std::get<Error>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

}  // namespace wm
