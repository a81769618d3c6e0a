// Errors as values. An Error carries a message, a small code and an optional
// cause; wrapping keeps the cause so callers can ask Is(code) at any layer and
// the printed message reads "outer: inner: root".
//
// Thread safety: Error is immutable after construction and cheap to copy
// (the cause is shared), so copies may cross threads freely.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace tarnhold {

enum class Code {
  kUnknown = 0,
  kInvalidArgument,
  kNotFound,
  kAlreadyExists,
  kPermissionDenied,
  kFailedPrecondition,
  kCanceled,
  kDeadlineExceeded,
  kUnavailable,
  kInternal,
  // Not an outcome: the work could not reach a service it needs (PostgreSQL,
  // Redis, MariaDB) and recorded nothing final. The dispatcher keeps the
  // event and delivers it again after a back-off. See RetryLater.
  kRetryLater,
};

class [[nodiscard]] Error {
 public:
  explicit Error(std::string message, Code code = Code::kUnknown,
                 std::shared_ptr<const Error> cause = nullptr)
      : message_(std::move(message)), code_(code), cause_(std::move(cause)) {}

  // "op: strerror(err)", code derived from the errno value.
  static Error FromErrno(std::string_view op, int err);

  // The whole chain: "context: cause: root".
  std::string Message() const;
  // This layer's text only.
  const std::string& Text() const { return message_; }
  // The first code set along the chain, kUnknown when none is.
  Code code() const;
  // True when this error or any cause carries the code.
  bool Is(Code code) const;
  const Error* Cause() const { return cause_.get(); }

 private:
  std::string message_;
  Code code_;
  std::shared_ptr<const Error> cause_;
};

// Wraps err behind a short context: Wrap(err, "load config") prints
// "load config: <err>".
Error Wrap(const Error& err, std::string context);

template <class... Args>
Error Wrapf(const Error& err, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(err, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
Error Errorf(Code code, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...), code);
}

// Marks err as "try again later" (Code::kRetryLater), keeping its text: a
// handler returns this, instead of recording a failure, when it could not
// reach PostgreSQL, Redis or MariaDB.
Error RetryLater(const Error& err);
inline bool IsRetryLater(const Error& err) { return err.Is(Code::kRetryLater); }

// A value or an Error. The class exists only to carry [[nodiscard]]: every
// fallible call must be looked at, and `(void)Call();` marks a result that is
// ignored on purpose. Everything else is std::expected's.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline Status Ok() { return {}; }

// The text Go-style "%v" gives an optional error: its message, or "<nil>".
std::string ErrorText(const Status& st);

}  // namespace tarnhold

// TRY(expr): evaluates a Result; on failure returns its error from the
// enclosing function, otherwise yields the value.
#define TRY(expr)                                                              \
  ({                                                                           \
    auto&& try_result_ = (expr);                                               \
    if (!try_result_) return ::tarnhold::Fail(std::move(try_result_).error()); \
    std::move(try_result_).value();                                            \
  })

// TRY_CTX(expr, fmt, args...): as TRY, wrapping the error with a context.
#define TRY_CTX(expr, ...)                                                          \
  ({                                                                                \
    auto&& try_result_ = (expr);                                                    \
    if (!try_result_)                                                               \
      return ::tarnhold::Fail(::tarnhold::Wrapf(try_result_.error(), __VA_ARGS__)); \
    std::move(try_result_).value();                                                 \
  })
