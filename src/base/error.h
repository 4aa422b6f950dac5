#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tesslin {

// An error value: a short text, optionally wrapping the error that caused it.
// Copies share the same identity, so a well-known value (a sentinel) can be
// recognised anywhere inside a chain of wrapped errors with is().
class error {
 public:
  // A new error with its own identity.
  explicit error(std::string message) : data_(std::make_shared<const payload>(payload{std::move(message), {}})) {}

  // "prefix: <cause text>", keeping the cause attached.
  static error wrap(std::string_view prefix, const error& cause) {
    std::string text;
    text.reserve(prefix.size() + 2 + cause.message().size());
    text.append(prefix).append(": ").append(cause.message());
    return error(std::move(text), cause);
  }

  // An error with its own text that still carries `cause` for is().
  error(std::string message, const error& cause)
      : data_(std::make_shared<const payload>(payload{std::move(message), cause.data_})) {}

  const std::string& message() const { return data_->message; }

  // True when this error or any error it wraps is `target` (the same value, not just the same text).
  bool is(const error& target) const {
    for (const payload* p = data_.get(); p != nullptr; p = p->cause.get()) {
      if (p == target.data_.get()) return true;
    }
    return false;
  }

  // The directly wrapped error, if any.
  bool hasCause() const { return data_->cause != nullptr; }
  error cause() const { return error(data_->cause); }

 private:
  struct payload {
    std::string message;
    std::shared_ptr<const payload> cause;
  };
  explicit error(std::shared_ptr<const payload> data) : data_(std::move(data)) {}
  std::shared_ptr<const payload> data_;
};

// A value or an error.
template <class T>
class [[nodiscard]] result {
 public:
  result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  result(error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const error& err() const { return std::get<1>(v_); }

 private:
  std::variant<T, error> v_;
};

// Success, or an error.
template <>
class [[nodiscard]] result<void> {
 public:
  result() = default;
  result(error e) : e_(std::move(e)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const error& err() const { return *e_; }

 private:
  std::optional<error> e_;
};

using status = result<void>;

// The sentinel inside every error of a wait that passed its time limit ("i/o timeout").
inline const error& errIOTimeout() {
  static const error timeout("i/o timeout");
  return timeout;
}

}  // namespace tesslin
