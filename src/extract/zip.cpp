#include <memory>

#include "archive/zip.h"
#include "extract/closer.h"
#include "extract/extract.h"
#include "extract/screen.h"
#include "extract/sources.h"
#include "sys/fs.h"

namespace velk::extract {
namespace {

constexpr size_t kCopyBytes = 256 * 1024;

Error Escapes(const std::string& name) { return Error("zip entry escapes dest: " + name); }

// Copies the entry's data to its end (where the reader checks its size and
// CRC-32).
Status Copy(archive::ByteSource& data, sys::File& out, std::span<char> buffer) {
  for (;;) {
    VELK_ASSIGN_OR_RETURN(size_t n, data.Read(buffer));
    if (n == 0) return Ok();
    VELK_TRY(out.Write(buffer.first(n)));
  }
}

}  // namespace

Status Zip(const std::string& archive, const std::string& dest) {
  VELK_ASSIGN_OR_RETURN(std::unique_ptr<sys::File> file,
                        sys::OpenFile(archive, sys::OpenMode::kRead));
  VELK_ASSIGN_OR_RETURN(uint64_t size, file->Size());
  FileRandomAccess random_access(*file, size);
  VELK_ASSIGN_OR_RETURN(std::unique_ptr<archive::ZipReader> reader,
                        archive::ZipReader::Open(random_access));
  const Screen screen(path::kNative, dest);
  FileCloser closer;
  std::unique_ptr<char[]> buffer(new char[kCopyBytes]);
  for (const archive::ZipEntry& entry : reader->entries()) {
    std::optional<std::string> target = screen.Target(entry.name);
    if (!target) return Escapes(entry.name);
    const archive::ZipMode mode = archive::DeriveMode(entry);
    if (mode.is_dir()) {
      VELK_TRY(sys::MakeDirs(path::Dir(*target), 0755));
      VELK_TRY(sys::MakeDir(*target, mode.perm));
      continue;
    }
    // Links, devices and pipes are written as plain files holding their
    // data: nothing but directories and files is made from a zip.
    VELK_TRY(sys::MakeDirs(path::Dir(*target), 0755));
    VELK_ASSIGN_OR_RETURN(std::unique_ptr<archive::ByteSource> data, reader->OpenEntry(entry));
    VELK_ASSIGN_OR_RETURN(std::unique_ptr<sys::File> out,
                          sys::OpenFile(*target, sys::OpenMode::kWriteCreateTruncate,
                                        mode.perm & 0777));
    Status copied = Copy(*data, *out, {buffer.get(), kCopyBytes});
    data.reset();
    if (!copied.ok()) {
      (void)out->Close();
      return copied;
    }
    closer.Close(std::move(out));
  }
  return Ok();
}

}  // namespace velk::extract
