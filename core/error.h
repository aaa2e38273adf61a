// Errors as values. An Error is either success (empty) or a message with an optional cause.
// Wrapping keeps the cause so callers can ask whether a failure is (or wraps) a given error,
// such as context cancellation, while the text reads "step: cause".
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace kavro {

class Error {
 public:
  Error() = default;  // success

  // A new error with the given text.
  static Error New(std::string text);
  // "step: " + cause's text, keeping cause for Is(). A success cause yields success.
  static Error Wrap(std::string_view step, const Error& cause);
  // An error whose whole text is given, keeping cause for Is() (for texts that do not
  // follow the "step: cause" shape).
  static Error WithCause(std::string text, const Error& cause);

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }
  const std::string& text() const;
  const Error& cause() const;

  // True when this error, or any error it wraps, is target (same identity, not same text).
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep;
  std::shared_ptr<const Rep> rep_;
};

// Reasons a context ends; their texts are "context canceled" and "context deadline exceeded".
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();
inline bool IsCanceled(const Error& e) { return e.Is(ErrCanceled()); }
inline bool IsDeadlineExceeded(const Error& e) { return e.Is(ErrDeadlineExceeded()); }
// Either of the two.
inline bool IsContextError(const Error& e) { return IsCanceled(e) || IsDeadlineExceeded(e); }

// A value or an error.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : err_(std::move(err)) {}    // NOLINT(google-explicit-constructor)

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }
  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }
  T& operator*() & { return value_; }
  const T& operator*() const& { return value_; }

 private:
  T value_{};
  Error err_;
};

// errno as an error text, e.g. "open /x: no such file or directory".
Error ErrnoError(std::string_view step, int err);
// strerror in the lower-case form used in error texts ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace kavro
