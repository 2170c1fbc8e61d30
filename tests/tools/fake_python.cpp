// Stands in for the installed Python interpreter: prints, as UTF-8 lines
// "NAME=value", its arguments, working directory and the environment the
// launch script is to give the application.
#include <string>

#include "sys/console.h"
#include "sys/env.h"

#ifdef _WIN32
#include <windows.h>

#include "sys/utf16_win.h"

static std::string CurrentDir() {
  wchar_t buf[32768];
  DWORD n = GetCurrentDirectoryW(32768, buf);
  return velk::sys::Narrow(std::wstring_view(buf, n));
}
static constexpr char kListSeparator = ';';
#else
#include <unistd.h>

static std::string CurrentDir() {
  char buf[4096];
  return getcwd(buf, sizeof(buf)) ? buf : "";
}
static constexpr char kListSeparator = ':';
#endif

int main(int argc, char** argv) {
  using velk::sys::Getenv;
  using velk::sys::Out;
  std::vector<std::string> args = velk::sys::Arguments(argc, argv);
  for (size_t i = 1; i < args.size(); ++i) Out("arg=" + args[i] + "\n");
  Out("cwd=" + CurrentDir() + "\n");
  for (const char* name : {"INSTALL_DIR", "KELSPIRE_LAUNCHER", "KELSPIRE_OPUS_LIB",
                           "LD_LIBRARY_PATH", "KELSPIRE_SERVER_API_KEY"}) {
    Out(std::string(name) + "=" + Getenv(name) + "\n");
  }
  std::string path = Getenv("PATH");
  Out("PATH_FIRST=" + path.substr(0, path.find(kListSeparator)) + "\n");
  return 0;
}
