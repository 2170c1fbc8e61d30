#include <windows.h>

#include <chrono>
#include <thread>

#include "sys/install_dir.h"
#include "sys/utf16_win.h"

namespace velk::sys {
namespace {

Error OsError(const std::string& what, DWORD err) {
  ErrorKind kind = ErrorKind::kGeneric;
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) kind = ErrorKind::kNotFound;
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) kind = ErrorKind::kExists;
  if (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION ||
      err == ERROR_LOCK_VIOLATION) {
    kind = ErrorKind::kAccessDenied;
  }
  return Error(what + ": " + WinErrorText(err), kind, static_cast<long>(err));
}

// 2^62: no lock file ever grows that far.
constexpr DWORD kLockedByteHigh = 0x40000000;

class WinLock final : public FileLock {
 public:
  explicit WinLock(HANDLE h) : h_(h) {}
  ~WinLock() override { CloseHandle(h_); }  // closing releases the lock

 private:
  HANDLE h_;
};

class Find {
 public:
  explicit Find(HANDLE h) : h_(h) {}
  ~Find() { if (h_ != INVALID_HANDLE_VALUE) FindClose(h_); }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

}  // namespace

Result<std::unique_ptr<FileLock>> TryLockFile(const std::string& path, std::string_view content) {
  // Shared for reading, writing and deleting: the file only carries the
  // byte-range lock, and must never be what stops a second run from
  // reporting who holds the folder. A link is opened as itself and
  // refused, never written through.
  HANDLE h =
      CreateFileW(WinPath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return OsError("open " + path, GetLastError());
  auto lock = std::make_unique<WinLock>(h);
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(h, &info) &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    return OsError("open " + path, ERROR_CANT_ACCESS_FILE);
  }
  // The locked byte lies far past the content: a locked range cannot be
  // read by others, and the content is what tells them whose lock it is.
  OVERLAPPED at{};
  at.OffsetHigh = kLockedByteHigh;
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    DWORD err = GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) {
      return std::unique_ptr<FileLock>();
    }
    return OsError("lock " + path, err);
  }
  if (SetFilePointer(h, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || !SetEndOfFile(h)) {
    return OsError("write " + path, GetLastError());
  }
  DWORD written = 0;
  if (!content.empty() &&
      (!WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) ||
       written != content.size())) {
    return OsError("write " + path, GetLastError());
  }
  return std::unique_ptr<FileLock>(std::move(lock));
}

Status Move(const std::string& from, const std::string& to) {
  std::wstring wfrom = WinPath(from);
  std::wstring wto = WinPath(to);
  // A virus scanner may hold a fresh file for a moment; give it a short
  // while, but not the long wait of Rename: a running application holds
  // its files until it ends, and the user should hear that at once.
  using namespace std::chrono_literals;
  auto waited = 0ms;
  for (;;) {
    if (MoveFileExW(wfrom.c_str(), wto.c_str(), 0)) return Ok();
    DWORD err = GetLastError();
    if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || waited >= 500ms) {
      return OsError("rename " + from + " " + to, err);
    }
    std::this_thread::sleep_for(50ms);
    waited += 50ms;
  }
}

bool IsInUse(const Error& e) {
  long code = e.root().os_code();
  return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ||
         code == ERROR_LOCK_VIOLATION;
}

Result<std::vector<std::string>> ListDir(const std::string& path) {
  WIN32_FIND_DATAW fd;
  std::wstring pattern = WinPath(path);
  while (!pattern.empty() && (pattern.back() == L'\\' || pattern.back() == L'/')) {
    pattern.pop_back();
  }
  pattern += L"\\*";
  Find find(FindFirstFileW(pattern.c_str(), &fd));
  if (find.get() == INVALID_HANDLE_VALUE) return OsError("open " + path, GetLastError());
  std::vector<std::string> names;
  do {
    std::wstring name = fd.cFileName;
    if (name != L"." && name != L"..") names.push_back(Narrow(name));
  } while (FindNextFileW(find.get(), &fd));
  DWORD err = GetLastError();
  if (err != ERROR_NO_MORE_FILES) return OsError("read " + path, err);
  return names;
}

bool MovesCanBeRefused() { return true; }

}  // namespace velk::sys
