#include "installer/driver.h"

namespace velk::installer {

int Main(const std::vector<std::string>&) { return 0; }

}  // namespace velk::installer
