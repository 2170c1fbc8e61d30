/*
 * Carries out the file-system interface with POSIX calls, turning each failed call into an Error
 * that holds the operation, the path, a kind and the errno. OpenFile hands out a PosixFile that
 * owns its descriptor until Close or destruction; the free functions work on paths and keep no
 * state between calls. Removal tries a plain unlink first and descends into a directory through
 * open descriptors, emptying it before its own name goes. Durable renames run in a fixed order,
 * the rename first and then a flush of the folder that holds the new name.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/path.h"
#include "sys/fs.h"
#include "sys/stat_internal.h"

namespace velk::sys {
namespace {

// Callers branch on the kind rather than on errno. ENOTDIR counts as not found because a path that
// runs through a file names nothing; CreateAnew goes on after a kNotFound from Remove and stops on
// any other kind.
ErrorKind KindOf(int err) {
  switch (err) {
    case ENOENT: case ENOTDIR: return ErrorKind::kNotFound;
    case EEXIST: case ENOTEMPTY: case EISDIR: return ErrorKind::kExists;
    // A file held by a running program: Windows calls it a sharing violation.
    case EACCES: case EPERM: case EROFS: case ETXTBSY: return ErrorKind::kAccessDenied;
    default: return ErrorKind::kGeneric;
  }
}

// Lowers the first letter so that the reason reads on after "op path: ". "Permission denied"
// becomes "permission denied", while a text that starts with two capitals, such as an acronym,
// stays as it is.
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// "op path: reason", tagged with the errno.
Error OsError(const char* op, const std::string& p, int err) {
  return Error(std::string(op) + " " + p + ": " + ErrnoText(err), KindOf(err), err);
}

// The access time as it is, the modification time as given.
struct ModTimes {
  // UTIME_OMIT in the nanoseconds field tells the kernel to leave that time alone; the 0 seconds
  // beside it are then ignored. The order, access before modification, is the one futimens and
  // utimensat expect.
  explicit ModTimes(UnixTime t)
      : times{{0, UTIME_OMIT},
              {static_cast<time_t>(t.seconds), static_cast<long>(t.nanoseconds)}} {}
  struct timespec times[2];
};

// Sole owner of fd_, where -1 means closed. The path is kept only for error texts, so it still
// shows the opening name if the file is renamed meanwhile.
class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override { if (fd_ >= 0) ::close(fd_); }

  Result<size_t> Read(std::span<char> out) override {
    // A signal that arrives before any byte was read gives EINTR, which is no failure: the read is
    // simply made again. A short read is returned as it is.
    for (;;) {
      ssize_t n = ::read(fd_, out.data(), out.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return OsError("read", path_, errno);
    }
  }

  // pread leaves the file's own position untouched. It may return less than asked before the end
  // of the file, so the loop goes on until the span is full or a read gives 0.
  Result<size_t> ReadAt(uint64_t offset, std::span<char> out) override {
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                          static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return OsError("read", path_, errno);
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  Result<uint64_t> Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return OsError("stat", path_, errno);
    return static_cast<uint64_t>(st.st_size);
  }

  Status Write(std::span<const char> data) override {
    // One write may take only part of the data: of 100 bytes with 60 taken, the span shrinks to
    // the last 40 and the loop writes those.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return OsError("write", path_, errno);
      }
      // Without this a write that keeps taking nothing would loop for ever.
      if (n == 0) return Error("write " + path_ + ": short write");
      data = data.subspan(static_cast<size_t>(n));
    }
    return Ok();
  }

  Status SetModTime(UnixTime t) override {
    if (::futimens(fd_, ModTimes(t).times) != 0) return OsError("utime", path_, errno);
    return Ok();
  }

  Status Sync() override {
    if (::fsync(fd_) != 0) return OsError("fsync", path_, errno);
    return Ok();
  }

  Status Close() override {
    if (fd_ < 0) return Ok();
    int rc = ::close(fd_);
    // Cleared before the result is looked at, so that neither a second Close nor the destructor
    // closes the number again. Linux frees the descriptor even when close reports an error, and
    // another thread may already have been given the same number.
    fd_ = -1;
    if (rc != 0 && errno != EINTR) return OsError("close", path_, errno);
    return Ok();
  }

 private:
  int fd_;
  std::string path_;
};

// Removes everything inside the directory open at `dirfd`, then nothing
// else; `shown` is the directory's path for messages.
Status RemoveContents(int dirfd, const std::string& shown) {
  // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate goes to
  // the stream, so dirfd stays the caller's to close.
  int fd = ::dup(dirfd);
  if (fd < 0) return OsError("open", shown, errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    return OsError("open", shown, err);
  }
  Status status;
  while (struct dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string child = shown + "/" + name;
    // Trying the unlink at once saves a type lookup for each entry, and a symbolic link goes
    // itself, never its target.
    if (::unlinkat(dirfd, name.c_str(), 0) == 0) continue;
    const int unlink_err = errno;
    // EISDIR is Linux's answer for a directory and EPERM the one POSIX names; anything else is
    // final, except ENOENT, where the entry is already gone as wanted.
    if (unlink_err != EISDIR && unlink_err != EPERM) {
      if (unlink_err == ENOENT) continue;
      status = OsError("remove", child, unlink_err);
      break;
    }
    // Opened relative to dirfd and with O_NOFOLLOW, so that an entry replaced by a link meanwhile
    // is refused instead of leading the removal out of the tree.
    int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0 && errno == EACCES) {
      // A directory without read or search permission (an archive may make
      // one): we own it, so give ourselves access and go on.
      ::fchmodat(dirfd, name.c_str(), 0700, 0);
      sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (sub < 0) {
      // Not a directory after all: the refusal to unlink it is the answer.
      const int err = errno == ENOTDIR || errno == ELOOP ? unlink_err : errno;
      status = OsError("remove", child, err);
      break;
    }
    struct stat st;
    // The owner needs read to list the entries, and write and search to remove them. A directory
    // of mode 0555 becomes 0755; group and other bits stay.
    if (::fstat(sub, &st) == 0 && (st.st_mode & 0700) != 0700) {
      ::fchmod(sub, (st.st_mode & 07777) | 0700);
    }
    Status inner = RemoveContents(sub, child);
    ::close(sub);
    if (!inner.ok()) { status = inner; break; }
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      status = OsError("remove", child, errno);
      break;
    }
  }
  ::closedir(dir);
  return status;
}

}  // namespace

Status MakeDir(const std::string& p, unsigned mode) {
  if (::mkdir(p.c_str(), mode) == 0) return Ok();
  int err = errno;
  struct stat st;
  // stat follows links, so a link to a directory counts as an existing directory here.
  if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
  return OsError("mkdir", p, err);
}

unsigned FileCreationMask() {
  // Asking umask(2) would set it too, for every thread of the process for
  // a moment; Linux shows it in /proc instead.
  constexpr unsigned kUsual = 022;
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kUsual;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return kUsual;
  buf[n] = '\0';
  // The newline in the pattern ties the match to the start of a line. Its 7 characters are skipped
  // below and the rest is read as octal: "\tUmask" style spacing is passed over by strtoul, and
  // "0022" gives 022.
  const char* line = std::strstr(buf, "\nUmask:");
  if (line == nullptr) return kUsual;
  return static_cast<unsigned>(std::strtoul(line + 7, nullptr, 8)) & 0777;
}

Status SetDirMode(const std::string& p, unsigned mode) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Ok();
    return OsError("chmod", p, errno);
  }
  if (!S_ISDIR(st.st_mode)) return Ok();
  if (::chmod(p.c_str(), mode) != 0) return OsError("chmod", p, errno);
  return Ok();
}

Status MakeDirs(const std::string& p, unsigned mode) {
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return OsError("mkdir", p, ENOTDIR);
  }
  // Make the parent first, skipping trailing separators and the element.
  size_t i = p.size();
  while (i > 0 && p[i - 1] == '/') --i;
  while (i > 0 && p[i - 1] != '/') --i;
  // For "/a/b/" the first loop stops after "b" and the second at i = 3, so the parent is "/a". For
  // "/a" i is 1 and for "a" it is 0: the root or the current directory is the parent, and the
  // recursion ends.
  if (i > 1) {
    std::string parent = p.substr(0, i - 1);
    VELK_TRY(MakeDirs(parent, mode));
  }
  return MakeDir(p, mode);
}

Status RemoveAll(const std::string& p) {
  if (p.empty()) return Ok();
  if (path::EndsInDotElement(p)) {
    return Error("remove " + p + ": refusing to remove the current directory \".\"",
                 ErrorKind::kGeneric, EINVAL);
  }
  // Settles files and links in one call; only what unlink refuses is opened as a directory.
  if (::unlink(p.c_str()) == 0) return Ok();
  const int unlink_err = errno;
  if (unlink_err == ENOENT) return Ok();
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Ok();
    // Not a directory after all: the refusal to unlink it is the answer.
    return OsError("remove", p, errno == ENOTDIR || errno == ELOOP ? unlink_err : errno);
  }
  struct stat st;
  if (::fstat(fd, &st) == 0 && (st.st_mode & 0700) != 0700) {
    ::fchmod(fd, (st.st_mode & 07777) | 0700);
  }
  Status inner = RemoveContents(fd, p);
  ::close(fd);
  // Checked only after the close, because VELK_TRY returns early and would otherwise leave the
  // descriptor open.
  VELK_TRY(inner);
  if (::rmdir(p.c_str()) != 0 && errno != ENOENT) return OsError("remove", p, errno);
  return Ok();
}

Status Remove(const std::string& p) {
  if (::unlink(p.c_str()) == 0) return Ok();
  const int unlink_err = errno;
  // Some systems answer EPERM for a directory; Linux also for a file that
  // may not be removed (sticky folder, immutable file).
  if (unlink_err != EISDIR && unlink_err != EPERM) return OsError("remove", p, unlink_err);
  // rmdir takes empty directories only; a filled one fails with ENOTEMPTY, reported as kExists.
  if (::rmdir(p.c_str()) == 0) return Ok();
  // Not a directory after all: the refusal to unlink it is the answer.
  const int err = errno == ENOTDIR ? unlink_err : errno;
  return OsError("remove", p, err);
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return Ok();
  int err = errno;
  return Error("rename " + from + " " + to + ": " + ErrnoText(err), KindOf(err), err);
}

Status SyncDir(const std::string& p) {
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return OsError("open", p, errno);
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  // Some file systems cannot flush a directory at all; they keep nothing
  // that a flush would save.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return OsError("fsync", p, err);
  return Ok();
}

Status RenameDurably(const std::string& from, const std::string& to) {
  VELK_TRY(Rename(from, to));
  // The flush must follow the rename, or it would not cover the new name. An error from here means
  // that the rename itself has already happened.
  return SyncDir(path::Dir(to));
}

Status HardLink(const std::string& existing, const std::string& link) {
  if (::link(existing.c_str(), link.c_str()) == 0) return Ok();
  int err = errno;
  return Error("link " + existing + " " + link + ": " + ErrnoText(err), KindOf(err), err);
}

Status Symlink(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) == 0) return Ok();
  int err = errno;
  return Error("symlink " + target + " " + link + ": " + ErrnoText(err), KindOf(err), err);
}

Result<FileType> TypeOf(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileType::kNone;
    return OsError("lstat", p, errno);
  }
  if (S_ISREG(st.st_mode)) return FileType::kFile;
  if (S_ISDIR(st.st_mode)) return FileType::kDirectory;
  if (S_ISLNK(st.st_mode)) return FileType::kSymlink;
  return FileType::kOther;
}

Result<FileInfo> Stat(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    // A default FileInfo has type kNone, so absence is an answer here, whereas ModTimeOf reports
    // it as an error.
    if (errno == ENOENT || errno == ENOTDIR) return FileInfo{};
    return OsError("lstat", p, errno);
  }
  return InfoOf(st);
}

Status SetModTime(const std::string& p, UnixTime t) {
  if (::utimensat(AT_FDCWD, p.c_str(), ModTimes(t).times, AT_SYMLINK_NOFOLLOW) != 0)
    return OsError("utime", p, errno);
  return Ok();
}

Status SetLinkModTime(const std::string& link, UnixTime t) { return SetModTime(link, t); }

// With perm 0666 and mask 022 this gives 0644.
unsigned CreatedPerm(unsigned perm, unsigned mask) { return perm & ~mask & 07777; }

Result<UnixTime> ModTimeOf(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return OsError("lstat", p, errno);
  return UnixTime{st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)};
}

Result<std::unique_ptr<File>> OpenFile(const std::string& p, OpenMode mode, unsigned perm) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::kRead: flags |= O_RDONLY; break;
    case OpenMode::kWriteCreateTruncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case OpenMode::kReadWriteCreateTruncate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    case OpenMode::kAppendCreate: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
    // O_EXCL makes the open fail where any name exists, even a dangling link, which CreateAnew
    // relies on after its Remove.
    case OpenMode::kWriteCreateNew: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
  }
  int fd;
  do {
    fd = ::open(p.c_str(), flags, perm);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return OsError("open", p, errno);
  return std::unique_ptr<File>(std::make_unique<PosixFile>(fd, p));
}

Result<std::string> AbsPath(const std::string& p) {
  std::string abs = p;
  if (!path::IsAbs(p)) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return OsError("getcwd", p, errno);
    abs = path::Join({cwd, p});
  } else {
    abs = path::Clean(p);
  }
  char resolved[PATH_MAX];
  // realpath needs every part of the path to exist. When it fails, for whatever reason, the
  // cleaned absolute path is the answer, with its links unresolved.
  if (::realpath(abs.c_str(), resolved) != nullptr) return std::string(resolved);
  return abs;
}

}  // namespace velk::sys
