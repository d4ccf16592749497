// Result of an operation: its value or an error message. The one value-or-error
// type of the native tree: the framework, the commands, the capture code, the
// media transport and the clip code all use it (their headers only bring the
// name into their namespaces). Errors cross the command boundary as plain
// strings, so that is all an error carries here.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace framework {

struct Error {
  std::string message;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  const std::string& error() const { return std::get<1>(v_).message; }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error.message)), failed_(true) {}  // NOLINT
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
  bool failed_ = false;
};

}  // namespace framework

// Evaluates `expr` (a Result with a value); on error returns that error from
// the enclosing function (which returns some Result), else binds the value to
// `var`. A Result<void> is checked with a plain `if`.
#define TOLVA_TRY_CAT2(a, b) a##b
#define TOLVA_TRY_CAT(a, b) TOLVA_TRY_CAT2(a, b)
#define TOLVA_TRY(var, expr)                                                                                        \
  auto TOLVA_TRY_CAT(tolva_try_, __LINE__) = (expr);                                                                \
  if (!TOLVA_TRY_CAT(tolva_try_, __LINE__)) return ::framework::Error{TOLVA_TRY_CAT(tolva_try_, __LINE__).error()}; \
  auto var = std::move(TOLVA_TRY_CAT(tolva_try_, __LINE__)).value()
