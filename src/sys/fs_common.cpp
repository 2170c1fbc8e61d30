// Platform-independent parts of the file-system layer.
#include "sys/fs.h"

namespace velk::sys {
namespace {

// Whatever stands at `path` goes, then the file is made exclusively: it
// is ours, with our permission, and no link left there is followed.
Result<std::unique_ptr<File>> CreateAnew(const std::string& path, unsigned perm) {
  if (Status removed = Remove(path);
      !removed.ok() && removed.error().kind() != ErrorKind::kNotFound) {
    return removed.error();
  }
  return OpenFile(path, OpenMode::kWriteCreateNew, perm);
}

Status FillAndClose(File& file, const std::function<Status(File&)>& fill, WriteMode mode) {
  VELK_TRY(fill(file));
  if (mode != WriteMode::kPlain) VELK_TRY(file.Sync());
  return file.Close();
}

}  // namespace

Status WriteFile(const std::string& path, std::string_view bytes, const WriteOptions& options) {
  const auto write_all = [&](File& file) { return file.Write(bytes); };
  return WriteFile(path, write_all, options);
}

Status WriteFile(const std::string& path, const std::function<Status(File&)>& fill,
                 const WriteOptions& options) {
  const bool atomic = options.mode == WriteMode::kAtomic;
  const std::string written_at = atomic ? path + kWriteTempSuffix : path;
  VELK_ASSIGN_OR_RETURN(auto file, CreateAnew(written_at, options.perm));
  Status written = FillAndClose(*file, fill, options.mode);
  if (written.ok() && atomic) written = RenameDurably(written_at, path);
  if (!written.ok()) {
    file.reset();  // closed before its removal, which Windows would defer
    (void)Remove(written_at);
  }
  return written;
}

Result<std::string> ReadFile(const std::string& p) {
  VELK_ASSIGN_OR_RETURN(auto f, OpenFile(p, OpenMode::kRead));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    VELK_ASSIGN_OR_RETURN(size_t n, f->Read(buf));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Result<std::string> ReadFile(const std::string& p, uint64_t max_bytes) {
  VELK_ASSIGN_OR_RETURN(auto f, OpenFile(p, OpenMode::kRead));
  auto too_large = [&] {
    return Error("read " + p + ": the file holds more than " + std::to_string(max_bytes) +
                     " bytes, more than it ever should",
                 ErrorKind::kTooLarge);
  };
  VELK_ASSIGN_OR_RETURN(uint64_t size, f->Size());
  if (size > max_bytes) return too_large();
  std::string out;
  out.reserve(static_cast<size_t>(size));
  char buf[64 * 1024];
  // The size was only a promise: a file that grows meanwhile is still cut
  // off one byte past the bound.
  for (;;) {
    const uint64_t left = max_bytes - out.size();
    const size_t want = left < sizeof buf ? static_cast<size_t>(left) + 1 : sizeof buf;
    VELK_ASSIGN_OR_RETURN(size_t n, f->Read(std::span<char>(buf, want)));
    if (n == 0) break;
    out.append(buf, n);
    if (out.size() > max_bytes) return too_large();
  }
  return out;
}

}  // namespace velk::sys
