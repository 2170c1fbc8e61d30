#include <windows.h>

#include <chrono>
#include <limits>
#include <thread>

#include "base/path.h"
#include "sys/fs.h"
#include "sys/utf16_win.h"

namespace velk::sys {
namespace {

// Agrees with the POSIX version, so that callers can branch on the kind alone: a directory that is
// not empty is kExists, as ENOTEMPTY is, and a file in use is kAccessDenied, as ETXTBSY is.
ErrorKind KindOf(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND: case ERROR_PATH_NOT_FOUND: case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH: case ERROR_BAD_NET_NAME:
    // A file where a directory should be: ENOTDIR elsewhere.
    case ERROR_DIRECTORY:
      return ErrorKind::kNotFound;
    case ERROR_ALREADY_EXISTS: case ERROR_FILE_EXISTS: case ERROR_DIR_NOT_EMPTY:
      return ErrorKind::kExists;
    case ERROR_ACCESS_DENIED: case ERROR_SHARING_VIOLATION: case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT: case ERROR_PRIVILEGE_NOT_HELD:
      return ErrorKind::kAccessDenied;
    default:
      return ErrorKind::kGeneric;
  }
}

Error OsError(const char* op, const std::string& p, DWORD err) {
  return Error(std::string(op) + " " + p + ": " + WinErrorText(err), KindOf(err),
               static_cast<long>(err));
}

// FILETIME counts 100-nanosecond ticks since 1601-01-01 UTC. Times it
// cannot hold are clamped to its range; 0 is left out, since SetFileTime
// reads it as "no change".
constexpr int64_t kTicksPerSecond = 10'000'000;
// 369 years with 89 leap days are 134,774 days of 86,400 seconds.
constexpr int64_t kSecondsFrom1601To1970 = 11'644'473'600;

// Unix time 1 s and 550 ns becomes 11,644,473,601 * 10,000,000 + 5 ticks; the odd 50 ns are lost,
// as a tick is 100 ns.
FILETIME ToFileTime(UnixTime t) {
  // The last whole second is given up, so that neither the product nor the fraction added to it
  // can overflow.
  constexpr int64_t kMaxSeconds =
      std::numeric_limits<int64_t>::max() / kTicksPerSecond - kSecondsFrom1601To1970 - 1;
  // Stays at 1 for every time before 1601.
  int64_t ticks = 1;
  if (t.seconds >= kMaxSeconds) {
    ticks = std::numeric_limits<int64_t>::max();
  } else if (t.seconds >= -kSecondsFrom1601To1970) {
    // The start of 1601 itself would come out as 0, so it is raised to 1.
    ticks = std::max<int64_t>(1, (t.seconds + kSecondsFrom1601To1970) * kTicksPerSecond +
                                     t.nanoseconds / 100);
  }
  const auto u = static_cast<uint64_t>(ticks);
  return FILETIME{static_cast<DWORD>(u & 0xffffffffu), static_cast<DWORD>(u >> 32)};
}

// Reverses ToFileTime: the ticks for 1 s and 550 ns come back as 1 s and 500 ns. For times before
// 1970 the seconds are negative while the nanoseconds still count forward.
UnixTime FromFileTime(FILETIME ft) {
  const int64_t ticks =
      static_cast<int64_t>((uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime);
  const int64_t seconds = ticks / kTicksPerSecond;  // ticks are never negative
  return UnixTime{seconds - kSecondsFrom1601To1970,
                  static_cast<uint32_t>(ticks % kTicksPerSecond * 100)};
}

// A read-only file, or a directory where a file is to go: states that
// waiting does not change.
bool IsReadOnly(const std::wstring& wpath) {
  DWORD attrs = GetFileAttributesW(wpath.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY);
}

bool IsDirectory(const std::wstring& wpath) {
  DWORD attrs = GetFileAttributesW(wpath.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// Virus scanners (Windows Defender among them) open a freshly written file
// for a moment; a rename or delete in that window fails with access denied
// or a sharing violation. Retry those for about ten seconds in all, with
// growing pauses. A file that is really read-only fails at once: waiting
// would not change it.
template <class Op>
DWORD RetryWhileHeld(const std::wstring& held_path, Op op,
                     const std::wstring& other_path = std::wstring()) {
  using namespace std::chrono_literals;
  // The pauses run 10, 20, 40 up to 640 ms, 1,270 ms together, then 1,000 ms each. The limit is
  // passed after nine of those, at 10,270 ms, so `op` is tried at most 17 times.
  auto pause = 10ms;
  auto waited = 0ms;
  for (;;) {
    if (op()) return ERROR_SUCCESS;
    // `op` must end with the system call that failed, since any later call could replace this
    // code.
    DWORD err = GetLastError();
    if (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) return err;
    // The held path may rightly be a directory, being moved or removed. A directory at the other
    // path, where a file is to be replaced, will refuse however long we wait.
    if (IsReadOnly(held_path) ||
        (!other_path.empty() && (IsReadOnly(other_path) || IsDirectory(other_path))) ||
        waited >= 10000ms) {
      return err;
    }
    std::this_thread::sleep_for(pause);
    waited += pause;
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }
}

// Owns the handle; INVALID_HANDLE_VALUE marks it as closed, so Close and the destructor together
// close it once.
class WinFile final : public File {
 public:
  WinFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~WinFile() override { if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_); }

  Result<size_t> Read(std::span<char> out) override {
    // The system takes a 32-bit count, so a request is cut to 1 GiB; a larger buffer just gets a
    // short read, which Read's contract allows.
    DWORD want = static_cast<DWORD>(out.size() > (1u << 30) ? (1u << 30) : out.size());
    DWORD got = 0;
    if (!::ReadFile(h_, out.data(), want, &got, nullptr)) {
      DWORD err = GetLastError();
      // A pipe whose writer has gone reports a broken pipe; for a reader that is the end of the
      // data.
      if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return size_t{0};
      return OsError("read", path_, err);
    }
    return static_cast<size_t>(got);
  }

  Result<size_t> ReadAt(uint64_t offset, std::span<char> out) override {
    size_t done = 0;
    while (done < out.size()) {
      size_t left = out.size() - done;
      DWORD want = static_cast<DWORD>(left > (1u << 30) ? (1u << 30) : left);
      // On a handle opened without FILE_FLAG_OVERLAPPED this only names the offset, and the call
      // still waits for its result. It moves the file pointer too, which is why ReadAt and Read do
      // not mix.
      OVERLAPPED at{};
      // Offset 0x100000005 is split into a low half of 5 and a high half of 1.
      at.Offset = static_cast<DWORD>((offset + done) & 0xffffffffu);
      at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
      DWORD got = 0;
      if (!::ReadFile(h_, out.data() + done, want, &got, &at)) {
        DWORD err = GetLastError();
        // With an explicit offset, a read that starts at the end of the file fails with this code;
        // the bytes gathered so far are the answer.
        if (err == ERROR_HANDLE_EOF) break;
        return OsError("read", path_, err);
      }
      if (got == 0) break;
      done += got;
    }
    return done;
  }

  Result<uint64_t> Size() override {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h_, &size)) return OsError("stat", path_, GetLastError());
    return static_cast<uint64_t>(size.QuadPart);
  }

  // Writes in pieces of at most 1 GiB, since the count is 32 bits wide, and goes on behind what
  // each call accepted.
  Status Write(std::span<const char> data) override {
    while (!data.empty()) {
      DWORD chunk = static_cast<DWORD>(data.size() > (1u << 30) ? (1u << 30) : data.size());
      DWORD done = 0;
      if (!::WriteFile(h_, data.data(), chunk, &done, nullptr)) {
        return OsError("write", path_, GetLastError());
      }
      // Without this a call that accepts nothing would keep the loop turning forever.
      if (done == 0) return Error("write " + path_ + ": short write");
      data = data.subspan(done);
    }
    return Ok();
  }

  Status SetModTime(UnixTime t) override {
    const FILETIME ft = ToFileTime(t);
    // The null pointers leave the creation and access times as they are.
    if (!SetFileTime(h_, nullptr, nullptr, &ft)) return OsError("utime", path_, GetLastError());
    return Ok();
  }

  Status Sync() override {
    if (!FlushFileBuffers(h_)) return OsError("flush", path_, GetLastError());
    return Ok();
  }

  Status Close() override {
    if (h_ == INVALID_HANDLE_VALUE) return Ok();
    BOOL ok = CloseHandle(h_);
    // Cleared even when CloseHandle failed, so it is not tried again; the plain assignment leaves
    // the last error intact for the line below.
    h_ = INVALID_HANDLE_VALUE;
    if (!ok) return OsError("close", path_, GetLastError());
    return Ok();
  }

 private:
  HANDLE h_;
  std::string path_;
};

// Removes one entry as itself: a link to a folder (a junction too) is a
// folder to Windows, and RemoveDirectoryW takes the link, not its target.
BOOL RemoveEntry(const std::wstring& wp, DWORD attrs) {
  return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(wp.c_str())
                                            : DeleteFileW(wp.c_str());
}

// Removes depth first, since a directory must be empty before it can go. `p` and `wp` name the
// same entry and grow together, one for messages and one for system calls. An entry that is
// already gone counts as removed.
Status RemoveTree(const std::string& p, const std::wstring& wp) {
  DWORD attrs = GetFileAttributesW(wp.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Ok();
    return OsError("remove", p, err);
  }
  // Has to come before the removal: RetryWhileHeld gives up at once on a path that is still
  // read-only. The outcome is not checked here, as a failure shows up in the removal itself.
  if (attrs & FILE_ATTRIBUTE_READONLY) {
    // A tree that an earlier installation unpacked may hold read-only
    // files; they must not stop the next one.
    SetFileAttributesW(wp.c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  const bool is_dir = attrs & FILE_ATTRIBUTE_DIRECTORY;
  // A link to a directory is removed as the link; never follow it.
  if (is_dir && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW fd;
    std::wstring pattern = wp + L"\\*";
    HANDLE find = FindFirstFileW(pattern.c_str(), &fd);
    // When the listing cannot be opened, the directory's own removal is still tried below, and its
    // result decides.
    if (find != INVALID_HANDLE_VALUE) {
      Status status;
      do {
        std::wstring name = fd.cFileName;
        // `continue` in a do-while loop goes to the condition, so FindNextFileW still moves on to
        // the next entry.
        if (name == L"." || name == L"..") continue;
        std::string child = p + "\\" + Narrow(name);
        status = RemoveTree(child, wp + L"\\" + name);
        if (!status.ok()) break;
      } while (FindNextFileW(find, &fd));
      // An open search keeps the directory in use, so it is closed before the directory is
      // removed, and before a failed status leaves the function.
      FindClose(find);
      VELK_TRY(status);
    }
  }
  DWORD err = RetryWhileHeld(wp, [&] { return RemoveEntry(wp, attrs); });
  if (err == ERROR_SUCCESS || err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
    return Ok();
  }
  return OsError("remove", p, err);
}

}  // namespace

Status MakeDir(const std::string& p, unsigned) {
  std::wstring wp = WinPath(p);
  if (CreateDirectoryW(wp.c_str(), nullptr)) return Ok();
  // Saved before the attribute lookup can replace it.
  DWORD err = GetLastError();
  DWORD attrs = GetFileAttributesW(wp.c_str());
  // Whatever the reason for the failure, a directory that stands there is what the caller wanted.
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return Ok();
  return OsError("mkdir", p, err);
}

unsigned FileCreationMask() { return 0; }

Status SetDirMode(const std::string&, unsigned) { return Ok(); }

Status MakeDirs(const std::string& p, unsigned mode) {
  std::wstring wp = WinPath(p);
  DWORD attrs = GetFileAttributesW(wp.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return Ok();
    // KindOf makes this kNotFound, the same kind that ENOTDIR gives on POSIX.
    return OsError("mkdir", p, ERROR_DIRECTORY);
  }
  std::string_view vol = path::VolumeName(path::Flavor::kWindows, p);
  size_t i = p.size();
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  while (i > vol.size() && sep(p[i - 1])) --i;
  while (i > vol.size() && !sep(p[i - 1])) --i;
  // With the volume "C:", the path C:\a\b stops at i = 5 and its parent is C:\a. C:\a stops at 3,
  // which is not above 2 + 1, so the recursion ends without trying to create the drive's root.
  if (i > vol.size() + 1) {
    VELK_TRY(MakeDirs(p.substr(0, i - 1), mode));
  }
  return MakeDir(p, mode);
}

Status RemoveAll(const std::string& p) {
  if (p.empty()) return Ok();
  if (path::EndsInDotElement(p)) {
    return Error("remove " + p + ": refusing to remove the current directory \".\"",
                 ErrorKind::kGeneric, ERROR_INVALID_PARAMETER);
  }
  return RemoveTree(p, WinPath(p));
}

Status Remove(const std::string& p) {
  std::wstring wp = WinPath(p);
  // The attributes decide between the file call and the directory call in RemoveEntry. A missing
  // path ends here as kNotFound, which CreateAnew lets pass.
  DWORD attrs = GetFileAttributesW(wp.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return OsError("remove", p, GetLastError());
  DWORD err = RetryWhileHeld(wp, [&] { return RemoveEntry(wp, attrs); });
  if (err == ERROR_SUCCESS) return Ok();
  return OsError("remove", p, err);
}

Status Rename(const std::string& from, const std::string& to) {
  std::wstring wfrom = WinPath(from);
  std::wstring wto = WinPath(to);
  // `wto` goes along as the other path, so a read-only file or a directory at the target ends the
  // retries at once.
  DWORD err = RetryWhileHeld(wfrom, [&] {
    return MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING);
  }, wto);
  if (err == ERROR_SUCCESS) return Ok();
  return Error("rename " + from + " " + to + ": " + WinErrorText(err), KindOf(err),
               static_cast<long>(err));
}

Status RenameDurably(const std::string& from, const std::string& to) {
  std::wstring wfrom = WinPath(from);
  std::wstring wto = WinPath(to);
  // The same move and retries as in Rename, but MoveFileExW does not return until the move has
  // reached the disk, so no SyncDir has to follow.
  DWORD err = RetryWhileHeld(wfrom, [&] {
    return MoveFileExW(wfrom.c_str(), wto.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  }, wto);
  if (err == ERROR_SUCCESS) return Ok();
  return Error("rename " + from + " " + to + ": " + WinErrorText(err), KindOf(err),
               static_cast<long>(err));
}

Status SyncDir(const std::string&) { return Ok(); }

Status HardLink(const std::string& existing, const std::string& link) {
  // CreateHardLinkW takes the new name first and the existing file second, the reverse of this
  // function's order.
  if (CreateHardLinkW(WinPath(link).c_str(), WinPath(existing).c_str(), nullptr)) return Ok();
  DWORD err = GetLastError();
  return Error("link " + existing + " " + link + ": " + WinErrorText(err), KindOf(err),
               static_cast<long>(err));
}

Status Symlink(const std::string& target, const std::string& link) {
  // The text is stored in the link itself, so its slashes are turned into the system's own
  // separators first.
  std::string win_target = target;
  for (char& c : win_target) if (c == '/') c = '\\';
  // Serves only to look up what the target is; the link stores `win_target`, so a relative link
  // stays relative. For a link C:\app\bin\x to ..\lib the lookup goes to C:\app\lib.
  std::string resolved = path::IsAbs(path::Flavor::kWindows, win_target)
                             ? win_target
                             : path::Join(path::Flavor::kWindows,
                                          {path::Dir(path::Flavor::kWindows, link), win_target});
  DWORD attrs = GetFileAttributesW(WinPath(resolved).c_str());
  DWORD flags = 0;
  // Windows fixes the kind of a link when it is made, so the target directory should exist by
  // then; a missing target gets a file link.
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  }
  std::wstring wlink = WinPath(link);
  std::wstring wtarget = Widen(win_target);
  // Developer mode lets unprivileged users make links, but only when asked
  // for with this flag; older systems reject the flag, so ask again without.
  if (CreateSymbolicLinkW(wlink.c_str(), wtarget.c_str(),
                          flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return Ok();
  }
  // If this try fails too, its error is the one reported, not that of the first.
  if (CreateSymbolicLinkW(wlink.c_str(), wtarget.c_str(), flags)) return Ok();
  DWORD err = GetLastError();
  return Error("symlink " + target + " " + link + ": " + WinErrorText(err), KindOf(err),
               static_cast<long>(err));
}

Result<FileType> TypeOf(const std::string& p) {
  DWORD attrs = GetFileAttributesW(WinPath(p).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return FileType::kNone;
    return OsError("lstat", p, err);
  }
  // Tested first, because a link to a directory carries the directory attribute as well. Junctions
  // and other reparse points also come out as kSymlink.
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return FileType::kSymlink;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return FileType::kDirectory;
  return FileType::kFile;
}

Result<FileInfo> Stat(const std::string& p) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(WinPath(p).c_str(), GetFileExInfoStandard, &data)) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return FileInfo{};
    return OsError("lstat", p, err);
  }
  FileInfo info;
  info.mtime = FromFileTime(data.ftLastWriteTime);
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    info.type = FileType::kSymlink;
  } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    info.type = FileType::kDirectory;
  } else {
    info.type = FileType::kFile;
    info.size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  }
  info.perm = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0 : 0200;
  return info;
}

unsigned CreatedPerm(unsigned perm, unsigned) { return perm & 0200; }

Status SetModTime(const std::string& p, UnixTime t) {
  // A directory opens only with backup semantics; a link is opened as
  // itself, not as what it points to.
  HANDLE h = CreateFileW(WinPath(p).c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return OsError("utime", p, GetLastError());
  // Takes over the handle, so it is closed on return whether or not setting the time succeeds.
  WinFile file(h, p);
  return file.SetModTime(t);
}

// Making a link here may have been refused, or (under Wine) reported done
// with nothing on disk: a link keeps the time it was made at.
Status SetLinkModTime(const std::string&, UnixTime) { return Ok(); }

// Gives a link's own time, since the attribute call does not follow it. A missing path is an
// error, where Stat would answer kNone.
Result<UnixTime> ModTimeOf(const std::string& p) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(WinPath(p).c_str(), GetFileExInfoStandard, &data))
    return OsError("lstat", p, GetLastError());
  return FromFileTime(data.ftLastWriteTime);
}

Result<std::unique_ptr<File>> OpenFile(const std::string& p, OpenMode mode, unsigned perm) {
  std::wstring wp = WinPath(p);
  DWORD access = 0;
  DWORD disposition = OPEN_EXISTING;
  DWORD attrs = FILE_ATTRIBUTE_NORMAL;
  switch (mode) {
    case OpenMode::kRead: access = GENERIC_READ; break;
    // OPEN_ALWAYS with a truncation further down, not CREATE_ALWAYS, which would refuse an
    // existing hidden or system file opened without those attributes.
    case OpenMode::kWriteCreateTruncate: access = GENERIC_WRITE; disposition = OPEN_ALWAYS; break;
    case OpenMode::kReadWriteCreateTruncate:
      access = GENERIC_READ | GENERIC_WRITE;
      disposition = OPEN_ALWAYS;
      break;
    case OpenMode::kAppendCreate:
      // Appending data is all the access it needs: every write lands at
      // the end, whatever the file pointer says.
      access = FILE_APPEND_DATA | SYNCHRONIZE;
      disposition = OPEN_ALWAYS;
      break;
    case OpenMode::kWriteCreateNew:
      access = GENERIC_WRITE;
      // Fails where anything already has the name, which KindOf reports as kExists.
      disposition = CREATE_NEW;
      break;
  }
  // Only the owner-write bit means anything here. The attribute applies
  // only when the file is created: an existing file keeps its attributes.
  if (disposition != OPEN_EXISTING && !(perm & 0200)) attrs = FILE_ATTRIBUTE_READONLY;
  // Sharing all three kinds of access lets others read, write, rename or delete the file while it
  // is open here.
  HANDLE h = CreateFileW(wp.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, disposition, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) return OsError("open", p, GetLastError());
  auto file = std::make_unique<WinFile>(h, p);
  // After a successful OPEN_ALWAYS the last error tells whether the file was already there. Only
  // then is there content to drop, and since a fresh handle stands at offset 0, SetEndOfFile
  // empties the file. Append mode is left out because it must keep what it finds.
  if (mode != OpenMode::kAppendCreate && disposition == OPEN_ALWAYS &&
      GetLastError() == ERROR_ALREADY_EXISTS) {
    if (!SetEndOfFile(h)) return OsError("truncate", p, GetLastError());
  }
  return std::unique_ptr<File>(std::move(file));
}

Result<std::string> AbsPath(const std::string& p) {
  std::wstring wp = WinPath(p);
  // With no buffer the call returns the length needed, including the terminator; the second call
  // returns it without, so the resize below drops the spare character.
  DWORD n = GetFullPathNameW(wp.c_str(), 0, nullptr, nullptr);
  if (n == 0) return OsError("abs", p, GetLastError());
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(wp.c_str(), n, full.data(), nullptr);
  if (n == 0) return OsError("abs", p, GetLastError());
  full.resize(n);
  std::string out = Narrow(full);
  // Takes off the prefix of the long form, testing the longer one first because the shorter
  // matches it too: \\?\C:\x becomes C:\x, and \\?\UNC\host\share becomes \\host\share.
  if (out.rfind("\\\\?\\UNC\\", 0) == 0) out = "\\\\" + out.substr(8);
  else if (out.rfind("\\\\?\\", 0) == 0) out = out.substr(4);
  return path::Clean(path::Flavor::kWindows, out);
}

}  // namespace velk::sys
