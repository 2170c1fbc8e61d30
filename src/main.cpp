// Entry point: hands the arguments to the driver, which decides the exit
// status.
#include "installer/driver.h"
#include "sys/env.h"

int main(int argc, char** argv) {
  return velk::installer::Main(velk::sys::Arguments(argc, argv));
}
