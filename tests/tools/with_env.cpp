// with_env NAME=VALUE... -- PROGRAM ARGS...
// Sets variables, then runs the program with our standard streams and
// returns its exit status. Wine resets the profile variables (LOCALAPPDATA,
// USERPROFILE, APPDATA) from its registry when a process starts from the
// host, so tests set them from inside the Windows process tree with this.
#include <string>
#include <vector>

#include "sys/env.h"

#ifdef _WIN32
#include <process.h>
#include <windows.h>

#include "sys/utf16_win.h"

static void SetVar(const std::string& name, const std::string& value) {
  SetEnvironmentVariableW(velk::sys::Widen(name).c_str(), velk::sys::Widen(value).c_str());
}

static int Spawn(const std::vector<std::string>& argv) {
  std::vector<std::wstring> wide;
  for (const auto& a : argv) {
    // _wspawnv joins the arguments with blanks and no quoting of its own.
    std::wstring w = velk::sys::Widen(a);
    wide.push_back(w.find_first_of(L" \t") == std::wstring::npos && !w.empty() ? w
                                                                               : L"\"" + w + L"\"");
  }
  std::vector<const wchar_t*> ptrs;
  for (const auto& w : wide) ptrs.push_back(w.c_str());
  ptrs.push_back(nullptr);
  return static_cast<int>(_wspawnv(_P_WAIT, velk::sys::Widen(argv[0]).c_str(), ptrs.data()));
}
#else
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

static void SetVar(const std::string& name, const std::string& value) {
  setenv(name.c_str(), value.c_str(), 1);
}

static int Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> ptrs;
  for (const auto& a : argv) ptrs.push_back(const_cast<char*>(a.c_str()));
  ptrs.push_back(nullptr);
  execvp(ptrs[0], ptrs.data());
  return 127;
}
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args = velk::sys::Arguments(argc, argv);
  size_t i = 1;
  for (; i < args.size() && args[i] != "--"; ++i) {
    size_t eq = args[i].find('=');
    if (eq != std::string::npos) SetVar(args[i].substr(0, eq), args[i].substr(eq + 1));
  }
  if (i + 1 >= args.size()) return 2;
  return Spawn(std::vector<std::string>(args.begin() + static_cast<long>(i) + 1, args.end()));
}
