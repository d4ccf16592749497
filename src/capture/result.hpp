// Result<T>: a value or an error text, as the capture operations answer. The
// capture code shares the transport's type.
#pragma once

#include "capture/wire/result.h"

namespace app_lib::capture {

using wire::Error;
template <class T>
using Result = wire::Result<T>;

}  // namespace app_lib::capture
