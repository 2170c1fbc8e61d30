// Stands in for powershell.exe (Wine has none): appends one JSON object per
// run to the file named by FAKE_POWERSHELL_LOG with the arguments exactly as
// received and whatever arrived on standard input, writes a line to each of
// standard output and standard error, and exits with FAKE_POWERSHELL_EXIT.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sys/console.h"
#include "sys/env.h"
#include "sys/fs.h"
#include "tools/tool_log.h"

namespace {

std::string Json(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = velk::sys::Arguments(argc, argv);
  std::string stdin_text;
  char buf[256];
  size_t n = std::fread(buf, 1, sizeof(buf), stdin);
  stdin_text.assign(buf, n);

  std::string record = "{\"args\": [";
  for (size_t i = 1; i < args.size(); ++i) {
    if (i > 1) record += ", ";
    record += Json(args[i]);
  }
  record += "], \"stdin\": " + Json(stdin_text) + "}\n";

  if (!AppendToLog("FAKE_POWERSHELL_LOG", record)) return 99;
  velk::sys::Out("fake powershell stdout\n");
  velk::sys::Err("fake powershell stderr\n");
  return std::atoi(velk::sys::Getenv("FAKE_POWERSHELL_EXIT").c_str());
}
