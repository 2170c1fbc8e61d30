// Stands in for timeout.exe (Wine has none) and for sleep: appends its
// arguments, and whether the path FAKE_TIMEOUT_PROBE exists at that moment,
// to the file named by FAKE_TIMEOUT_LOG, then sleeps the seconds asked for
// ("/t N" or a lone number).
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "sys/env.h"
#include "sys/fs.h"
#include "tools/tool_log.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = velk::sys::Arguments(argc, argv);
  std::string line = "args=";
  long seconds = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    if (i > 1) line += ' ';
    line += args[i];
    bool after_t = i > 1 && (args[i - 1] == "/t" || args[i - 1] == "/T");
    if (after_t || (args.size() == 2 && !args[i].empty() && args[i][0] != '/')) {
      seconds = std::strtol(args[i].c_str(), nullptr, 10);
    }
  }
  std::string probe = velk::sys::Getenv("FAKE_TIMEOUT_PROBE");
  if (!probe.empty()) {
    auto type = velk::sys::TypeOf(probe);
    bool exists = type.ok() && type.value() != velk::sys::FileType::kNone;
    line += exists ? " probe=yes" : " probe=no";
  }
  line += '\n';
  if (!AppendToLog("FAKE_TIMEOUT_LOG", line)) return 99;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return 0;
}
