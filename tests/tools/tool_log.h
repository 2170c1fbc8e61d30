// Shared by the stand-in programs: appends a record to the log file that
// the test names in an environment variable.
#pragma once

#include <string>

#include "sys/env.h"
#include "sys/fs.h"

// False when the log cannot be written; nothing to do when the variable is
// unset.
inline bool AppendToLog(const char* variable, const std::string& record) {
  std::string log = velk::sys::Getenv(variable);
  if (log.empty()) return true;
  auto old = velk::sys::ReadFile(log);
  std::string all = (old.ok() ? old.value() : "") + record;
  auto f = velk::sys::OpenFile(log, velk::sys::OpenMode::kWriteCreateTruncate);
  return f.ok() && (*f)->Write(all).ok() && (*f)->Close().ok();
}
