// The compiled-in configuration: product data, the window "main", plugin
// settings, the page's permission list and the embedded web application.
#pragma once

#include "framework/framework.hpp"

namespace app_lib::config {

// Builds the configuration value. Pure data; cannot fail.
framework::Context generate_context();

}  // namespace app_lib::config
