// The process's current directory.
#pragma once

#include <string>

#include "base/error.h"

namespace velk::sys {

// The current directory as an absolute path in the native form.
Result<std::string> CurrentDir();

}  // namespace velk::sys
