// Drives one verified download for the end-to-end tests:
//   download_probe URL DESTINATION DIGEST LABEL [STALL-MS]
// Prints "OK" or the error's text on standard output; the progress line
// goes to standard error as in the installer, and so do the retry lines,
// whose pauses VELK_TEST_RETRY_SECOND_MS shortens. Exit status 0 or 1.
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "download/download.h"
#include "installer/test_point.h"
#include "sys/console.h"
#include "sys/env.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = velk::sys::Arguments(argc, argv);
  if (args.size() != 5 && args.size() != 6) {
    velk::sys::Err("usage: download_probe URL DESTINATION DIGEST LABEL [STALL-MS]\n");
    return 2;
  }
  velk::download::Options options;
  options.retry = velk::installer::RunNetSettings().retry;
  if (args.size() == 6) options.stall_timeout = std::chrono::milliseconds(std::atoll(args[5].c_str()));
  velk::Status status = velk::download::File(args[1], args[2], args[3], args[4], options);
  velk::sys::Out(status.ok() ? std::string("OK\n") : status.error().text() + "\n");
  return status.ok() ? 0 : 1;
}
