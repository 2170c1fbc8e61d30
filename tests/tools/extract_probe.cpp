// Unpacks one archive the way the installer does, for benchmarks and for
// checking the extraction layer on its own:
//   extract_probe ARCHIVE DEST
// Prints nothing on success; the error's text on standard error otherwise.
// Exit status 0 or 1.
#include <string>
#include <vector>

#include "extract/extract.h"
#include "sys/console.h"
#include "sys/env.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = velk::sys::Arguments(argc, argv);
  if (args.size() != 3) {
    velk::sys::Err("usage: extract_probe ARCHIVE DEST\n");
    return 2;
  }
  velk::Status status = velk::extract::Archive(args[1], args[2]);
  if (!status.ok()) {
    velk::sys::Err("ERROR: " + status.error().text() + "\n");
    return 1;
  }
  return 0;
}
