// Entry point: hands the arguments and the baked build settings to the
// driver, which decides the exit status.
#include "installer/driver.h"
#include "sys/env.h"

int main(int argc, char** argv) {
  return velk::installer::Run(velk::sys::Arguments(argc, argv), velk::installer::Baked());
}
