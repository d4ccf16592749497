#pragma once
// Outcome of a clip operation: a value or the error text that reaches the page
// (the tree's one type, framework::Result).

#include "framework/result.hpp"

namespace app_lib::capture::clips {

using framework::Error;
using framework::Result;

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
