// Arguments are split at NUL bytes; the parser must never crash, a failure
// always has a message, and a stray argument is named as it was given.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "installer/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  auto parsed = velk::installer::ParseFlags(args, "https://d.example/m.json");
  if (parsed.outcome == velk::installer::ParsedFlags::Outcome::kBad && parsed.message.empty()) {
    __builtin_trap();
  }
  // A stray argument is named as it was given: one of the arguments.
  constexpr std::string_view kStray = "unexpected argument: ";
  if (parsed.message.rfind(kStray, 0) == 0) {
    const std::string named = parsed.message.substr(kStray.size());
    bool found = false;
    for (const std::string& a : args) found = found || a == named;
    if (!found) __builtin_trap();
  }
  (void)velk::installer::UsageText(args[0], "https://d.example/m.json");
  return 0;
}
