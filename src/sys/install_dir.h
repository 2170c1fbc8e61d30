// What the installer needs from the OS to change an install directory
// safely while it may be in use: an exclusive lock that dies with its
// holder, a move that neither replaces nor waits, and a listing.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velk::sys {

// An exclusive lock on a file, held until the object is destroyed or the
// process ends in any way (the system lets go of it for a killed process).
class FileLock {
 public:
  virtual ~FileLock() = default;
};

// Creates `path` if needed and locks it without waiting. Null when another
// process holds the lock. Once locked, the file holds exactly `content`, so
// that a lock left behind says whose it is; others can read it while the
// lock is held. A link at `path` is never opened through: it fails.
Result<std::unique_ptr<FileLock>> TryLockFile(const std::string& path,
                                              std::string_view content = {});

// Renames a file or directory to a name where nothing stands. Unlike Rename
// it does not wait long for a holder to let go: a program that holds files
// inside a folder holds them for as long as it runs.
Status Move(const std::string& from, const std::string& to);

// True when the error says that a running program holds the path (Windows
// refuses to move a folder whose files are open). Never on POSIX, where a
// rename does not care about open files.
bool IsInUse(const Error& e);

// Whether a running program can keep a folder from being moved: true on
// Windows, where open files pin the folders that hold them.
bool MovesCanBeRefused();

// The names in a directory, without "." and "..", in no particular order.
Result<std::vector<std::string>> ListDir(const std::string& path);

}  // namespace velk::sys
