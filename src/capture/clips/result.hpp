#pragma once
// Outcome of a clip operation: a value or the error text that reaches the page
// (the tree's one type, framework::Result).

#include "framework/result.hpp"

namespace app_lib::capture::clips {

using framework::Error;
using framework::Result;

}  // namespace app_lib::capture::clips
