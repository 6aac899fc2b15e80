/*
 * Carries success or failure through return values: the implicit constructors turn a returned
 * value, ok() or err(text) into a Result, which the caller tests before reading value() or
 * error().
 */
#pragma once
// A small stand-in for std::expected (not available in GCC 12): a value or a
// plain error text. Errors are the texts the program shows, so they stay strings.
#include <string>
#include <utility>
#include <variant>

namespace shell {

// A type of its own, so that in a Result<std::string> function returning a plain string means
// success and err("x") means failure.
struct Unexpected {
  std::string error;
};

inline Unexpected err(std::string text) { return Unexpected{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Unexpected e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // Reading the side that is not held throws std::bad_variant_access, here and through the
  // operators and error().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  const std::string& error() const& { return std::get<1>(v_); }
  std::string&& error() && { return std::get<1>(std::move(v_)); }

 private:
  // The index tells the sides apart, even when T is std::string.
  std::variant<T, std::string> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Unexpected e) : failed_(true), error_(std::move(e.error)) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value() const {}
  const std::string& error() const& { return error_; }
  std::string&& error() && { return std::move(error_); }

 private:
  // The flag alone decides, so err("") still counts as a failure.
  bool failed_ = false;
  std::string error_;
};

inline Result<void> ok() { return {}; }

}  // namespace shell
