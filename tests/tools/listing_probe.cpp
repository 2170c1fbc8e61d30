// Reads a payload's listing and checks its folder against it, the way the
// installer decides whether to keep a payload, for benchmarks:
//   listing_probe LISTING FOLDER
// Prints "<entries> entries, <changed> missing or changed, <ms> ms (read
// <ms> ms)": the time of reading and checking together, and of reading. Exit status 0, or 1 on an
// error.
#include <chrono>
#include <string>
#include <vector>

#include "base/text.h"
#include "installer/listing.h"
#include "sys/console.h"
#include "sys/env.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = velk::sys::Arguments(argc, argv);
  if (args.size() != 3) {
    velk::sys::Err("usage: listing_probe LISTING FOLDER\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  auto listing = velk::installer::ReadListing(args[1]);
  if (!listing.ok()) {
    velk::sys::Err("ERROR: " + listing.error().text() + "\n");
    return 1;
  }
  const auto read = std::chrono::steady_clock::now();
  auto changed = velk::installer::ChangedEntries(args[2], *listing);
  if (!changed.ok()) {
    velk::sys::Err("ERROR: " + changed.error().text() + "\n");
    return 1;
  }
  const auto ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const auto read_ms = std::chrono::duration<double, std::milli>(read - start).count();
  velk::sys::Out(
      velk::text::Printf("%llu entries, %llu missing or changed, %.1f ms (read %.1f ms)\n",
                         static_cast<unsigned long long>(listing->size()),
                         static_cast<unsigned long long>(changed->size()), ms, read_ms));
  return 0;
}
