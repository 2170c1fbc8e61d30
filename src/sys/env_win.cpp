#include <windows.h>
#include <shellapi.h>

#include "sys/env.h"
#include "sys/utf16_win.h"

namespace velk::sys {

std::string Getenv(const std::string& name) {
  std::wstring wname = Widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return Narrow(value);
}

std::vector<std::string> Arguments(int, char**) {
  // argv holds the arguments in the ANSI code page, which loses every
  // character it lacks; the wide command line has them all.
  int argc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  if (wargv == nullptr) return args;
  for (int i = 0; i < argc; ++i) args.push_back(Narrow(wargv[i]));
  LocalFree(wargv);
  return args;
}

Result<std::string> HomeDir() {
  std::string home = Getenv("USERPROFILE");
  if (home.empty()) {
    return Error("%userprofile% is not defined", ErrorKind::kNotFound);
  }
  return home;
}

}  // namespace velk::sys
