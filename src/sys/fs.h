// The file system, behind a narrow interface. Paths are UTF-8 texts in the
// operating system's form; the Windows implementation converts them to
// UTF-16 and to the \\?\ form where a long absolute path needs it.
//
// Error texts name the operation and the path ("open C:\x\y: Access is
// denied.") and carry an ErrorKind and the OS error code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unix_time.h"

namespace velk::sys {

// Creates the directory and its missing parents with `mode` (ignored on
// Windows). An existing directory is no error; an existing non-directory is.
Status MakeDirs(const std::string& path, unsigned mode = 0755);

// Creates one directory with `mode`. An existing directory is no error.
Status MakeDir(const std::string& path, unsigned mode);

// The permission bits that the process's file-creation mask (umask) takes
// off what it creates; 0 on Windows.
unsigned FileCreationMask();

// Gives the directory at `path` exactly the permission `mode` (no mask
// applies; nothing happens on Windows, where a directory's mode has no
// effect). A path that is no longer a directory (gone, or replaced by a
// link or a file) is left alone.
Status SetDirMode(const std::string& path, unsigned mode);

// Removes a tree. A missing path is no error. A path that is "." or ends in
// a separator followed by "." is refused. Read-only files (and on POSIX,
// directories without write permission) do not stop the removal.
Status RemoveAll(const std::string& path);

// RemoveAll for a large tree: its files are removed by several threads
// side by side first, which is many times faster where every removal waits
// on the device. The same result and the same refusals as RemoveAll.
Status RemoveAllConcurrently(const std::string& path);

// Removes one file, symbolic link or empty directory.
Status Remove(const std::string& path);

// Renames, replacing an existing file at `to`.
Status Rename(const std::string& from, const std::string& to);

// Rename, made durable before it returns: once it has, a power cut leaves
// the new name. POSIX flushes the folder that holds `to`; Windows writes
// the move through to the disk.
Status RenameDurably(const std::string& from, const std::string& to);

// Flushes a directory's entries (names made, renamed or removed in it) to
// the disk. Nothing to do on Windows, where RenameDurably writes through.
Status SyncDir(const std::string& path);

// Makes `link` a second name of the existing file `existing`.
Status HardLink(const std::string& existing, const std::string& link);

// Creates a symbolic link at `link` whose content is `target`. On Windows
// the link is a directory link when `target`, taken relative to the link's
// directory, is an existing directory.
Status Symlink(const std::string& target, const std::string& link);

enum class FileType { kNone, kFile, kDirectory, kSymlink, kOther };

// The type of what stands at `path`, not following a final link; kNone when
// nothing does (other lookup failures are reported as errors).
Result<FileType> TypeOf(const std::string& path);

struct FileInfo {
  FileType type = FileType::kNone;
  uint64_t size = 0;  // regular files only
  UnixTime mtime;
  // The permission as this system keeps it: the mode's bits on POSIX; on
  // Windows 0200 where the file is writable (not read-only), else 0.
  unsigned perm = 0;
};

// The permission a file that OpenFile creates with `perm` ends up with, as
// FileInfo::perm reports it: `mask` (FileCreationMask, asked once by a
// caller with many files) taken off on POSIX, only the owner write bit on
// Windows.
unsigned CreatedPerm(unsigned perm, unsigned mask);

// What stands at `path`, not following a final link, in one call; type
// kNone when nothing does.
Result<FileInfo> Stat(const std::string& path);

// Sets the modification time of what stands at `path`, not following a
// final link (a directory, once everything inside it is written, since
// adding an entry changes it). The access time is left alone.
Status SetModTime(const std::string& path, UnixTime time);

// Sets a symbolic link's own modification time. On Windows links keep the
// time they were made at: this does nothing there.
Status SetLinkModTime(const std::string& link, UnixTime time);

// The modification time of what stands at `path`, not following a final
// link.
Result<UnixTime> ModTimeOf(const std::string& path);

enum class OpenMode {
  kRead,                // existing file, read only
  kWriteCreateTruncate, // write only, create or truncate
  kReadWriteCreateTruncate,
  kAppendCreate,        // write only, create or keep, writes at the end
  kWriteCreateNew,      // write only, fails (kExists) where anything stands
};

class File {
 public:
  virtual ~File() = default;  // closes, ignoring errors
  // Reads up to out.size() bytes; 0 means end of file.
  virtual Result<size_t> Read(std::span<char> out) = 0;
  // Reads up to out.size() bytes at `offset`; fewer only at the end of the
  // file. For random access (a zip's directory is at its end): do not mix
  // with Read on the same file.
  virtual Result<size_t> ReadAt(uint64_t offset, std::span<char> out) = 0;
  virtual Result<uint64_t> Size() = 0;
  // Writes all bytes or fails.
  virtual Status Write(std::span<const char> data) = 0;
  // Sets the file's modification time (after the last write: writing
  // changes it again). The access time is left alone.
  virtual Status SetModTime(UnixTime time) = 0;
  // Flushes what was written to the disk.
  virtual Status Sync() = 0;
  // Closes the handle and reports the result; later calls do nothing.
  virtual Status Close() = 0;
};

// Opens a file. `perm` is the permission given when the file is created
// (umask applies on POSIX). On Windows only the owner-write bit (0200)
// counts: a file created without it gets the read-only attribute.
Result<std::unique_ptr<File>> OpenFile(const std::string& path, OpenMode mode,
                                       unsigned perm = 0666);

// How WriteFile puts a file in place.
enum class WriteMode {
  kPlain,   // written at the path itself
  kSynced,  // the same, flushed to the disk before WriteFile returns
  // Written beside (the path + kWriteTempSuffix), flushed, then renamed
  // over the path durably: a reader finds the old file or the new one
  // whole, and once WriteFile returns the new one survives a power cut.
  kAtomic,
};

struct WriteOptions {
  // The new file's permission, as OpenFile takes it (umask applies on
  // POSIX; on Windows only the owner-write bit counts).
  unsigned perm = 0666;
  WriteMode mode = WriteMode::kPlain;
};

// The name an atomic write gives its file until the rename; a leftover
// of one that was cut short (by a kill) is the writer's to remove.
inline constexpr char kWriteTempSuffix[] = ".tmp";

// Writes a whole small file. The file is always created anew: whatever
// stood at the path (a stale temporary, a link, a file with a wider mode)
// goes first, so that the new one has exactly `perm` and a key written
// with 0700 never lands in a file others may read. A failure leaves no
// part of the new file: kPlain and kSynced lose what stood there, kAtomic
// keeps it. Errors are the OS layer's ("open <path>: ...").
Status WriteFile(const std::string& path, std::string_view bytes, const WriteOptions& options = {});

// The same for a text handed over piece by piece: `fill` writes it to the
// open file, so that a large text need not be gathered in one piece first.
Status WriteFile(const std::string& path, const std::function<Status(File&)>& fill,
                 const WriteOptions& options = {});

// The absolute, clean form of `path`; where it exists, with symbolic links
// resolved, so that two names of one directory compare equal.
Result<std::string> AbsPath(const std::string& path);

// Reads a whole (small) file; for tests and the manifest tool.
Result<std::string> ReadFile(const std::string& path);

// Reads a whole file the program wrote itself and reads back (a receipt, a
// journal, a resume sidecar, a listing), which anyone may have replaced by
// something huge: a file of more than `max_bytes` fails, with
// ErrorKind::kTooLarge, after reading at most `max_bytes` + 1 of it.
Result<std::string> ReadFile(const std::string& path, uint64_t max_bytes);

// Bounds for ReadFile: what the program's own small records hold with
// ample room, and the listing of every entry of a payload.
inline constexpr uint64_t kRecordReadLimit = uint64_t{1} << 20;    // 1 MiB
inline constexpr uint64_t kListingReadLimit = uint64_t{64} << 20;  // 64 MiB

}  // namespace velk::sys
