/*
 * Finds a program on PATH, starts it with CreateProcessW and waits for its exit code. FindProgram
 * settles the full path first, since the batch file check, the command line and the start all use
 * that path and not the name given. Three inheritable handles are then prepared and listed in an
 * AttributeList, which limits what the child inherits. The Handle objects close them on each way
 * out, and a non-zero exit code becomes an Error.
 */
#include <windows.h>

#include "base/path.h"
#include "base/text.h"
#include "sys/env.h"
#include "sys/process.h"
#include "sys/utf16_win.h"

namespace velk::sys {
namespace {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // Both values mean no handle: CreateFileW fails with INVALID_HANDLE_VALUE, while other calls use
  // null.
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_ = nullptr;
};

// Owns the attribute list that names the handles the child may inherit.
class AttributeList {
 public:
  // The list is built in two calls: the first has no buffer and only reports the size needed, the
  // second fills the buffer. list_ stays null unless the second succeeds, so the destructor
  // deletes only a list that was set up, and get() shows the failure.
  explicit AttributeList(DWORD count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    buffer_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (size > 0 && InitializeProcThreadAttributeList(list, count, 0, &size)) list_ = list;
  }
  ~AttributeList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  // A copy's list_ would point into the other object's buffer, and the list would be deleted
  // twice.
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<char> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

bool IsFile(const std::string& p) {
  DWORD attrs = GetFileAttributesW(WinPath(p).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// Empty parts are dropped: "a;;b" gives "a" and "b". After the last part start is one past the
// size, which ends the loop.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::string::npos) end = s.size();
    std::string part = s.substr(start, end - start);
    // cmd.exe accepts PATH entries in double quotes ("C:\Program Files\x").
    if (part.size() >= 2 && part.front() == '"' && part.back() == '"') {
      part = part.substr(1, part.size() - 2);
    }
    if (!part.empty()) parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// The dot must come after the last separator: "C:\tools.d\git" has no extension, "a.tar.gz" has
// ".gz".
std::string Extension(const std::string& name) {
  size_t slash = name.find_last_of("\\/:");
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return name.substr(dot);
}

bool InList(const std::string& ext, const std::vector<std::string>& list) {
  for (const std::string& e : list) {
    if (text::EqualFoldAscii(ext, e)) return true;
  }
  return false;
}

// The program's full path, searched the way cmd.exe searches, except that
// the current directory is not tried first: a program of that name lying in
// whatever folder we were started from must not run in place of the real one.
std::string FindProgram(const std::string& name) {
  std::vector<std::string> exts = Split(Getenv("PATHEXT"), ';');
  if (exts.empty()) exts = {".COM", ".EXE", ".BAT", ".CMD"};
  std::vector<std::string> names;
  // Only a listed extension counts as one. "git.exe" is looked up as it stands, while "python3.11"
  // ends in ".11", which the default list lacks, and so becomes "python3.11.COM", "python3.11.EXE"
  // and so on.
  if (InList(Extension(name), exts)) {
    names.push_back(name);
  } else {
    for (const std::string& e : exts) names.push_back(name + e);
  }
  // A name with a separator or a drive colon is already a path, so PATH is not consulted.
  if (name.find_first_of("\\/:") != std::string::npos) {
    for (const std::string& n : names) {
      if (IsFile(n)) return n;
    }
    return "";
  }
  // Directories come before extensions: any match in an earlier PATH entry beats a match in a
  // later one, whatever their extensions.
  for (const std::string& dir : Split(Getenv("PATH"), ';')) {
    for (const std::string& n : names) {
      std::string candidate = path::Join({dir, n});
      if (IsFile(candidate)) return candidate;
    }
  }
  return "";
}

Status StartError(const std::string& what, DWORD code) {
  return Error(what + ": " + WinErrorText(code),
               code == ERROR_ACCESS_DENIED ? ErrorKind::kAccessDenied : ErrorKind::kGeneric,
               static_cast<long>(code));
}

}  // namespace

Status RunProgram(const std::string& program, const std::vector<std::string>& args) {
  std::string found = FindProgram(program);
  if (found.empty()) {
    return Error(program + ": executable file not found in %PATH%", ErrorKind::kNotFound);
  }
  // Checked on the path found, because the extension may have come from PATHEXT and not from the
  // caller.
  std::string ext = Extension(found);
  if (text::EqualFoldAscii(ext, ".bat") || text::EqualFoldAscii(ext, ".cmd")) {
    // cmd.exe reparses a batch file's arguments by rules of its own, so no
    // quoting can keep characters like & or % in them from running commands.
    return Error("will not run the batch file " + found +
                 ": its arguments cannot be passed safely");
  }
  std::vector<std::string> argv{found};
  argv.insert(argv.end(), args.begin(), args.end());
  // The command line is one NUL-terminated text, so a NUL would cut off this argument and the ones
  // after it.
  for (const std::string& a : argv) {
    if (a.find('\0') != std::string::npos) {
      return Error(program + ": an argument holds a NUL character");
    }
  }
  std::wstring command_line = Widen(WindowsCommandLine(argv));

  // TRUE makes the NUL handles inheritable, which the handle list below requires of its entries.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                        OPEN_EXISTING, 0, nullptr));
  Handle out(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         OPEN_EXISTING, 0, nullptr));
  if (!in.valid() || !out.valid()) return StartError("open NUL", GetLastError());
  // Our standard error may not be inheritable; an inheritable duplicate is.
  HANDLE err_raw = nullptr;
  HANDLE ours = GetStdHandle(STD_ERROR_HANDLE);
  // Without a usable standard error the child gets the null device there too, so the list always
  // has three valid handles.
  if (ours == nullptr || ours == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), ours, GetCurrentProcess(), &err_raw, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    err_raw = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          &inherit, OPEN_EXISTING, 0, nullptr);
  }
  Handle err(err_raw);
  if (!err.valid()) return StartError("open NUL", GetLastError());

  // Only these three handles go to the child, whatever else is inheritable.
  HANDLE handles[3] = {in.get(), out.get(), err.get()};
  // The list keeps a pointer to the handles array, not a copy. The array is declared first and so
  // outlives it.
  AttributeList attributes(1);
  if (attributes.get() == nullptr ||
      !UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                 handles, sizeof(handles), nullptr, nullptr)) {
    return StartError("start " + found, GetLastError());
  }
  STARTUPINFOEXW si{};
  // The size is that of the extended structure; with EXTENDED_STARTUPINFO_PRESENT it makes the
  // system read the attribute list.
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = out.get();
  si.StartupInfo.hStdError = err.get();
  si.lpAttributeList = attributes.get();

  PROCESS_INFORMATION pi{};
  std::wstring app = Widen(found);
  // The application path is passed on its own, so the system does not search for it or guess where
  // it ends at a blank. CreateProcessW may write into the command line, hence the mutable buffer.
  // Inheritance must be TRUE for the handle list to work.
  if (!CreateProcessW(app.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                      EXTENDED_STARTUPINFO_PRESENT, nullptr,
                      nullptr, &si.StartupInfo, &pi)) {
    return StartError("start " + found, GetLastError());
  }
  // Both handles belong to us once the start succeeds; owning them here closes them on the error
  // returns too.
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
    return StartError("wait for " + found, GetLastError());
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) {
    return StartError("wait for " + found, GetLastError());
  }
  // The code is unsigned, so a child ended by an access violation (0xC0000005) is reported as exit
  // status 3221225477.
  if (code != 0) return Error(program + ": exit status " + std::to_string(code));
  return Ok();
}

}  // namespace velk::sys
