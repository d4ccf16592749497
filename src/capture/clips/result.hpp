#pragma once
// Outcome of a clip operation: a value or the error text that reaches the page.

#include <string>
#include <utility>
#include <variant>

namespace app_lib::capture::clips {

struct Error {
  std::string text;
};

template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<1>(v_).text; }

 private:
  std::variant<T, Error> v_;
};

struct Unit {};

}  // namespace app_lib::capture::clips

// Evaluates expr (a Result); on error returns that error from the enclosing
// function, else binds the value to var.
#define CLIPS_CAT2(a, b) a##b
#define CLIPS_CAT(a, b) CLIPS_CAT2(a, b)
#define CLIPS_TRY(var, expr)                                                   \
  auto CLIPS_CAT(try_r_, __LINE__) = (expr);                                   \
  if (!CLIPS_CAT(try_r_, __LINE__))                                            \
    return ::app_lib::capture::clips::Error{CLIPS_CAT(try_r_, __LINE__).error()}; \
  auto var = std::move(CLIPS_CAT(try_r_, __LINE__)).value()
