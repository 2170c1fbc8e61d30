// Holds files open as a running application does, for the tests of an
// installation whose folders are in use: opens each path given (a folder or
// a file) without delete sharing, writes "held" and a line feed, and keeps
// them open until its standard input ends.
//
// Windows refuses to move a folder while a program holds a file inside
// it; Wine does not carry that rule over to the files inside, only to a
// handle on the folder itself, so tests name the folder as well.
// On other systems nothing stops a rename: the program only waits.
#include <cstdio>
#include <string>
#include <vector>

#include "sys/env.h"

#ifdef _WIN32
#include <windows.h>

#include "sys/utf16_win.h"

using Handle = HANDLE;

static bool Hold(const std::string& path, std::vector<Handle>& held) {
  HANDLE h = CreateFileW(velk::sys::WinPath(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  held.push_back(h);
  return true;
}
#else
using Handle = int;

static bool Hold(const std::string&, std::vector<Handle>&) { return true; }
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args = velk::sys::Arguments(argc, argv);
  std::vector<Handle> held;
  for (size_t i = 1; i < args.size(); ++i) {
    if (!Hold(args[i], held)) {
      std::fprintf(stderr, "cannot open %s\n", args[i].c_str());
      return 1;
    }
  }
  std::printf("held\n");
  std::fflush(stdout);
  while (std::fgetc(stdin) != EOF) {
  }
  return 0;
}
