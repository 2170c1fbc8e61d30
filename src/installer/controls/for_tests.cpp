#include "installer/test_point.h"

#include <cstdio>
#include <cstdlib>

#include "sys/console.h"
#include "sys/env.h"

namespace velk::installer {

void TestPoint(const std::string& name) {
  if (sys::Getenv("VELK_TEST_STOP_AT") == name) {
    // _Exit runs no destructors and no exit handlers: as close to a kill
    // as the program can do to itself on both systems.
    std::_Exit(137);
  }
  if (sys::Getenv("VELK_TEST_PAUSE_AT") == name) {
    sys::Err("paused at " + name + "\n");
    while (std::fgetc(stdin) != EOF) {
    }
  }
}

Status TestFault(const std::string& name) {
  if (sys::Getenv("VELK_TEST_FAIL_AT") == name) {
    return Error("injected I/O error at " + name, ErrorKind::kGeneric);
  }
  return Ok();
}

NetSettings RunNetSettings() {
  return NetSettings::From(sys::Getenv("VELK_TEST_RETRY_SECOND_MS"),
                           sys::Getenv("VELK_TEST_MANIFEST_LIMIT_MS"));
}

}  // namespace velk::installer
