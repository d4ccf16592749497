// Result<T>: a value or an error text (the tree's one type, framework::Result).
// Every fallible operation of the wire module returns one; the texts are what
// the capture code shows or logs.
#pragma once

#include "framework/result.hpp"

namespace app_lib::capture::wire {

using framework::Error;
using framework::make_error;
using framework::Result;

// For operations without a value.
using Status = Result<void>;

}  // namespace app_lib::capture::wire
