// Setting an environment variable of the test process itself, as the
// program's own lookups (sys::Getenv) will see it on either system.
#pragma once

#include <cstdlib>
#include <string>

namespace velk::testing {

#ifdef _WIN32
inline void SetEnv(const std::string& name, const std::string& value) {
  _putenv_s(name.c_str(), value.c_str());
}
#else
inline void SetEnv(const std::string& name, const std::string& value) {
  if (value.empty()) {
    unsetenv(name.c_str());
  } else {
    setenv(name.c_str(), value.c_str(), 1);
  }
}
#endif

}  // namespace velk::testing
