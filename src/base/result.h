// Errors as values.
//
// `Error` carries a message text and nothing else: the node has no error
// codes inside it. A layer that passes an error up prefixes a short context
// ("failed to load block 3: not found") with `Wrap`. A few errors are shared
// values that callers compare by identity rather than by text (see
// `Error::Is`), e.g. the block store's `ErrNotFound`.
//
// `Result<T>` holds either a T or an Error, like std::expected (which GCC 12
// does not ship in C++20 mode). `Status` is `Result<void>`.
//
// Thread-safety: plain values; no shared state except the immutable identity
// token of sentinel errors.
#pragma once

#include <fmt/format.h>

#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vlt {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A sentinel error: a distinct identity that copies keep, so that
  // `err.Is(kSentinel)` holds for every copy of it and for nothing else,
  // whatever the text.
  static Error Sentinel(std::string message) {
    Error e(std::move(message));
    e.identity_ = std::make_shared<const char>(0);
    return e;
  }

  const std::string& message() const { return message_; }
  // True when this error is (a copy of) the given sentinel.
  bool Is(const Error& sentinel) const {
    return identity_ != nullptr && identity_ == sentinel.identity_;
  }

 private:
  std::string message_;
  std::shared_ptr<const char> identity_;
};

// "context: cause"; the result is a new error without the cause's identity.
inline Error Wrap(std::string_view context, const Error& cause) {
  return Error(fmt::format("{}: {}", context, cause.message()));
}

// Builds an error from a fmt format string.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(failed_); return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace vlt
