// Error values and the result type shared by every unit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quessel {

/// What a caller may need to know of a failure beyond its text. Only the
/// kinds that some caller acts on are told apart.
enum class ErrorKind : uint8_t {
  other,
  /// A read met a region of the file that another program holds locked.
  lockViolation,
  /// A rename could not replace its target because another program has
  /// the target open, and the rename the volume offers cannot replace an
  /// open file however it is shared.
  heldTarget,
};

/// An error value: a text and an optional cause. A default-constructed Error
/// means "no error". Copies share the same underlying value, so identity
/// (Is) survives copying and wrapping.
class [[nodiscard]] Error {
 public:
  Error() = default;
  /// An error with the given text and no cause.
  explicit Error(std::string text);
  Error(std::string text, Error cause);
  /// An error of the operating system, with its kind and `code`, its error
  /// number (errno on POSIX, the system error code on Windows), kept for
  /// deciding what to do about the failure.
  Error(std::string text, ErrorKind kind, uint32_t code);
  Error(std::string text, uint32_t code)
      : Error(std::move(text), ErrorKind::other, code) {}

  /// True when this holds an error.
  explicit operator bool() const { return node_ != nullptr; }
  /// The full text; empty when there is no error.
  const std::string& Text() const;
  /// The wrapped error, or no error.
  Error Cause() const;
  /// The kind of this error itself (not of its cause); `other` when there
  /// is no error.
  ErrorKind Kind() const;
  /// True when this error, or any error in its cause chain, is `target`
  /// (the same value, not merely the same text).
  bool Is(const Error& target) const;
  /// The system error code of this error or, failing that, of the first
  /// error in its cause chain that has one; 0 when none has.
  uint32_t Code() const;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    ErrorKind kind = ErrorKind::other;
    uint32_t code = 0;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

/// The shared end-of-file error, text "EOF".
const Error& ErrEOF();
/// The shared error of a read that ended inside the requested bytes.
const Error& ErrUnexpectedEOF();

/// One argument of Errorf.
class FormatArg {
 public:
  FormatArg(int v) : kind_(kInt), int_(v) {}
  FormatArg(long v) : kind_(kInt), int_(v) {}
  FormatArg(long long v) : kind_(kInt), int_(v) {}
  FormatArg(unsigned v) : kind_(kUint), uint_(v) {}
  FormatArg(unsigned long v) : kind_(kUint), uint_(v) {}
  FormatArg(unsigned long long v) : kind_(kUint), uint_(v) {}
  FormatArg(std::string_view v) : kind_(kText), text_(v) {}
  FormatArg(const std::string& v) : kind_(kText), text_(v) {}
  FormatArg(const char* v) : kind_(kText), text_(v) {}
  FormatArg(const Error& v) : kind_(kError), error_(&v) {}

 private:
  friend Error FormatError(std::string_view format, const FormatArg* args,
                           size_t count);
  enum Kind { kInt, kUint, kText, kError } kind_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  std::string_view text_;
  const Error* error_ = nullptr;
};

Error FormatError(std::string_view format, const FormatArg* args, size_t count);

/// Builds an error from a format: "%d" takes an integer, "%s" a text and
/// "%w" an Error, whose text is put in place and which becomes the cause.
/// "%%" is a percent sign. A placeholder without its argument is left as is.
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatError(format, nullptr, 0);
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return FormatError(format, list, sizeof...(Args));
  }
}

/// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_; }
  const Error& error() const { return error_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() { return *value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace quessel

/// Returns the error of `expr` (an Error or a Result) from the enclosing
/// function when it failed.
#define QUESSEL_TRY(expr)                                   \
  do {                                                      \
    if (auto&& try_result_ = (expr); !try_ok_(try_result_)) \
      return try_error_(try_result_);                       \
  } while (false)

namespace quessel {
inline bool try_ok_(const Error& e) { return !e; }
template <typename T>
bool try_ok_(const Result<T>& r) {
  return r.ok();
}
inline const Error& try_error_(const Error& e) { return e; }
template <typename T>
const Error& try_error_(const Result<T>& r) {
  return r.error();
}
}  // namespace quessel
