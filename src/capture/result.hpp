// Result<T>: a value or an error text, as the capture operations answer (the
// tree's one type, framework::Result).
#pragma once

#include "framework/result.hpp"

namespace app_lib::capture {

using framework::Error;
using framework::make_error;
using framework::Result;

}  // namespace app_lib::capture
