// The program that ships: no point of a run where tests stop it, no fault
// they inject, and the network's own waits.
#include "installer/test_point.h"

namespace velk::installer {

void TestPoint(const std::string&) {}

Status TestFault(const std::string&) { return Ok(); }

NetSettings RunNetSettings() { return NetSettings(); }

}  // namespace velk::installer
