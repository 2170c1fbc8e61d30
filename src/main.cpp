// Entry point: sets how freed memory goes back to the system, then hands
// the arguments and the baked build settings to the driver, which decides
// the exit status.
#include "installer/driver.h"
#include "sys/env.h"
#include "sys/heap.h"

int main(int argc, char** argv) {
  velk::sys::ReturnLargeBlocks();
  return velk::installer::Run(velk::sys::Arguments(argc, argv), velk::installer::Baked());
}
