/*
 * Maps errno values to codes and walks cause chains. Each wrapping layer holds a shared copy of
 * the error below it, and the text and code lookups follow that chain from the outermost layer
 * inwards. Wrap sets no code of its own, so it adds text while code() still reports the code of
 * the wrapped error.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace tarnhold {

namespace {
Code CodeFromErrno(int err) {
  switch (err) {
    case ENOENT:
      return Code::kNotFound;
    case EEXIST:
      return Code::kAlreadyExists;
    case EACCES:
    case EPERM:
      return Code::kPermissionDenied;
    case EINVAL:
      return Code::kInvalidArgument;
    case ETIMEDOUT:
      return Code::kDeadlineExceeded;
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return Code::kUnavailable;
    default:
      return Code::kInternal;
  }
}
}  // namespace

Error Error::FromErrno(std::string_view op, int err) {
  char buf[256];
  // This form of strerror_r returns the text and may leave buf untouched, so only the returned
  // pointer is used.
  const char* text = strerror_r(err, buf, sizeof buf);
  return Error(fmt::format("{}: {}", op, text), CodeFromErrno(err));
}

std::string Error::Message() const {
  if (!cause_) return message_;
  // A layer without text, as RetryLater makes, adds no stray ": " before its cause.
  if (message_.empty()) return cause_->Message();
  return message_ + ": " + cause_->Message();
}

Code Error::code() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_ != Code::kUnknown) return e->code_;
  }
  return Code::kUnknown;
}

bool Error::Is(Code code) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_ == code) return true;
  }
  return false;
}

Error RetryLater(const Error& err) {
  // code() now stops at this layer, while Is() still finds the cause's own code.
  return Error(std::string(), Code::kRetryLater, std::make_shared<const Error>(err));
}

Error Wrap(const Error& err, std::string context) {
  return Error(std::move(context), Code::kUnknown, std::make_shared<const Error>(err));
}

std::string ErrorText(const Status& st) { return st ? "<nil>" : st.error().Message(); }

}  // namespace tarnhold
