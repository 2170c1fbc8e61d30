// What only the test variants of the program obey. The program that ships
// is linked with controls/shipped.cpp, where none of these does anything
// and no variable of tests is read; the test variants, the unit tests and
// the tools with controls/for_tests.cpp.
//
// Named points of a run where tests stop the installer, to show what a
// crash, a kill or a power cut at that moment leaves behind. Variables
// that only tests set choose the point; unset, a point costs one lookup:
//   VELK_TEST_STOP_AT=<name>   the process ends at once, as if killed: no
//                              clean-up of ours runs, the system releases
//                              its handles and the lock.
//   VELK_TEST_PAUSE_AT=<name>  the process writes "paused at <name>" to
//                              standard error and waits until its standard
//                              input ends, so that a test can act on the
//                              folder (hold a file in it) at that moment.
//   VELK_TEST_FAIL_AT=<name>   TestFault(<name>) fails as an I/O error
//                              would, for the failures a test cannot cause
//                              from outside.
//   VELK_TEST_RETRY_SECOND_MS   how long one second of retry pause lasts
//   VELK_TEST_MANIFEST_LIMIT_MS the manifest's time limit per attempt
#pragma once

#include <string>

#include "base/error.h"
#include "installer/net_settings.h"

namespace velk::installer {

void TestPoint(const std::string& name);

Status TestFault(const std::string& name);

// The network's settings for this run.
NetSettings RunNetSettings();

}  // namespace velk::installer
