#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace polanvik {

// An error value: a short lower-case message and, when it wraps another error,
// that cause. A default-constructed Error means success.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message)
      : impl_(std::make_shared<Impl>(Impl{std::move(message), nullptr})) {}

  // "context: <cause text>", keeping the cause retrievable.
  static Error Wrap(const std::string& context, const Error& cause) {
    Error e(context + ": " + cause.message());
    e.impl_->cause = cause.impl_;
    return e;
  }
  // A new error from a format text, like fmt::format.
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  bool ok() const { return impl_ == nullptr; }
  // True when this holds an error, so `if (err)` reads like the failure check it is.
  explicit operator bool() const { return impl_ != nullptr; }

  const std::string& message() const {
    static const std::string empty;
    return impl_ ? impl_->message : empty;
  }
  // The wrapped error, or success when there is none.
  Error cause() const { return impl_ ? Error(impl_->cause) : Error(); }
  // True when `target` is this error or one of its causes (same identity).
  bool Is(const Error& target) const {
    for (Error e = *this; e; e = e.cause())
      if (e.impl_ == target.impl_) return true;
    return false;
  }

 private:
  struct Impl {
    std::string message;
    std::shared_ptr<Impl> cause;
  };
  explicit Error(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// A value or an error.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // Success when a value is held.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace polanvik

template <>
struct fmt::formatter<polanvik::Error> : fmt::formatter<std::string_view> {
  auto format(const polanvik::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
