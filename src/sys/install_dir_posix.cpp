/*
 * Locks, moves and lists with plain POSIX calls, and turns a failing call's errno into an Error
 * through OsError. TryLockFile gives the descriptor an owner before it tries flock, and touches
 * the file's content only once the lock is held, so a run that loses the race leaves the holder's
 * text alone. Move and ListDir keep no state between calls.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/install_dir.h"

namespace velk::sys {
namespace {

// Codes outside the three groups, such as EIO, stay kGeneric; the raw errno goes along in the
// error either way.
Error OsError(const std::string& what, int err) {
  ErrorKind kind = ErrorKind::kGeneric;
  if (err == ENOENT || err == ENOTDIR) kind = ErrorKind::kNotFound;
  if (err == EEXIST || err == ENOTEMPTY) kind = ErrorKind::kExists;
  if (err == EACCES || err == EPERM || err == EROFS) kind = ErrorKind::kAccessDenied;
  return Error(what + ": " + std::strerror(err), kind, err);
}

class PosixLock final : public FileLock {
 public:
  explicit PosixLock(int fd) : fd_(fd) {}
  ~PosixLock() override { ::close(fd_); }  // closing drops the flock

 private:
  int fd_;
};

class Dir {
 public:
  explicit Dir(DIR* d) : d_(d) {}
  ~Dir() { if (d_) ::closedir(d_); }
  DIR* get() const { return d_; }

 private:
  DIR* d_;
};

}  // namespace

Result<std::unique_ptr<FileLock>> TryLockFile(const std::string& path, std::string_view content) {
  // O_NOFOLLOW: the content written below must never land in a file that
  // a link at the lock's name points to.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return OsError("open " + path, errno);
  // From here the lock object owns the descriptor, so the early returns below close it.
  auto lock = std::make_unique<PosixLock>(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unique_ptr<FileLock>();
    return OsError("lock " + path, errno);
  }
  if (::ftruncate(fd, 0) != 0) return OsError("write " + path, errno);
  // A write may take only part of the content: of 10 bytes with 6 written, the next pass sends the
  // last 4 to offset 6.
  for (size_t done = 0; done < content.size();) {
    const ssize_t n =
        ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so it is reported as EIO instead of looping forever.
    if (n <= 0) return OsError("write " + path, n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  return std::unique_ptr<FileLock>(std::move(lock));
}

Status Move(const std::string& from, const std::string& to) {
  // renameat2(RENAME_NOREPLACE) is not everywhere; the callers only move
  // to names they have just made sure are free, inside a locked folder.
  if (::access(to.c_str(), F_OK) == 0) return OsError("rename " + from + " " + to, EEXIST);
  if (::rename(from.c_str(), to.c_str()) == 0) return Ok();
  return OsError("rename " + from + " " + to, errno);
}

bool IsInUse(const Error&) { return false; }

Result<std::vector<std::string>> ListDir(const std::string& path) {
  Dir d(::opendir(path.c_str()));
  if (!d.get()) return OsError("open " + path, errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return OsError("read " + path, errno);
      break;
    }
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  return names;
}

bool MovesCanBeRefused() { return false; }

}  // namespace velk::sys
