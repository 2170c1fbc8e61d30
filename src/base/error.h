// Failures travel as values. An Error carries the full text a user sees and,
// when it wraps another error, that cause stays reachable so that callers and
// tests can ask what really went wrong without parsing the text.
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace velk {

// What kind of failure an error stands for, where a caller may need to tell.
// Most errors are kGeneric; the OS layer and the readers tag the rest.
enum class ErrorKind {
  kGeneric,
  kNotFound,      // the path or the name does not exist
  kExists,        // something is already there
  kAccessDenied,  // permission, read-only, sharing violation
  kTimeout,       // an overall time limit ran out
  kStalled,       // no byte arrived for too long
  kUnexpectedEnd, // a stream ended in the middle of a record
  kFormat,        // malformed input (header, checksum, JSON)
  kNetwork,       // a connection failed or broke (refused, reset, a name
                  // not resolved, a cut TLS handshake): may pass by itself
  kCancelled,     // stopped on request, because something else failed
  kTooLarge,      // more bytes than a bound or a promise allows
  kInterrupted,   // the user asked the program to end (Ctrl-C, a signal)
  kDigest,        // bytes that disagree with the digest they must have
};

class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kGeneric,
                 long os_code = 0)
      : text_(std::move(text)), kind_(kind), os_code_(os_code) {}

  // "context: cause", keeping the cause inspectable.
  static Error Wrap(std::string context, Error cause) {
    std::string text = std::move(context);
    text += ": ";
    text += cause.text_;
    Error e(std::move(text), cause.kind_, cause.os_code_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  long os_code() const { return os_code_; }
  const Error* cause() const { return cause_.get(); }

  // The innermost error of the chain.
  const Error& root() const {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    return *e;
  }

 private:
  std::string text_;
  ErrorKind kind_;
  long os_code_;
  std::shared_ptr<const Error> cause_;
};

// Either a value or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// The result of an operation that gives nothing but success or an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::make_shared<Error>(std::move(error))) {}  // NOLINT

  bool ok() const { return error_ == nullptr; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(!ok()); return *error_; }

 private:
  std::shared_ptr<Error> error_;
};

inline Status Ok() { return Status(); }

}  // namespace velk

// Early return of a failed Status or Result from a function that returns
// Status or Result<U>.
#define VELK_TRY(expr)                                 \
  do {                                                 \
    auto velk_try_result_ = (expr);                    \
    if (!velk_try_result_.ok())                        \
      return std::move(velk_try_result_).error();      \
  } while (0)

#define VELK_CONCAT_INNER_(a, b) a##b
#define VELK_CONCAT_(a, b) VELK_CONCAT_INNER_(a, b)
#define VELK_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                \
  if (!tmp.ok()) return std::move(tmp).error();     \
  lhs = std::move(tmp).value()
// VELK_ASSIGN_OR_RETURN(auto x, Foo());
#define VELK_ASSIGN_OR_RETURN(lhs, expr) \
  VELK_ASSIGN_OR_RETURN_IMPL_(VELK_CONCAT_(velk_aor_, __LINE__), lhs, expr)
