#include <memory>

#include "archive/zip.h"
#include "extract/closer.h"
#include "extract/dir_modes.h"
#include "extract/dir_times.h"
#include "extract/extract.h"
#include "extract/screen.h"
#include "extract/sources.h"
#include "extract/tally.h"
#include "sys/fs.h"
#include "sys/local_time.h"

namespace velk::extract {
namespace {

constexpr size_t kCopyBytes = 256 * 1024;

// `why` is empty or a reason in parentheses, led by a blank.
Error Escapes(const std::string& name, const std::string& why) {
  return Error("zip entry escapes dest: " + name + why);
}

// Copies the entry's data to its end (where the reader checks its size and
// CRC-32).
Result<uint64_t> Copy(archive::ByteSource& data, sys::File& out, std::span<char> buffer,
                      Tally& tally) {
  uint64_t copied = 0;
  for (;;) {
    VELK_ASSIGN_OR_RETURN(size_t n, data.Read(buffer));
    if (n == 0) return copied;
    VELK_TRY(out.Write(buffer.first(n)));
    tally.Bytes(n);
    copied += n;
  }
}

// The extended timestamp when the entry has one; else the MS-DOS time,
// which writers take from their local clock and readers (Info-ZIP's unzip,
// Windows) read as local time in turn.
std::optional<UnixTime> ModTime(const archive::ZipEntry& e) {
  if (e.unix_mtime) return UnixTime{*e.unix_mtime, 0};
  return sys::FromLocalTime({.year = 1980 + (e.dos_date >> 9),
                             .month = (e.dos_date >> 5) & 0x0f,
                             .day = e.dos_date & 0x1f,
                             .hour = e.dos_time >> 11,
                             .minute = (e.dos_time >> 5) & 0x3f,
                             .second = (e.dos_time & 0x1f) * 2});
}

// Entries until the last or the first failure; directories are made
// open to their owner and get their modes in `dir_modes` afterwards, and
// their times once everything inside them is written.
Status Unpack(archive::ZipReader& reader, const std::string& dest, DirModes& dir_modes,
              Tally& tally, Listing* listing, const Selection* only) {
  const Screen screen(path::kNative, dest);
  if (listing) listing->Begin(screen.base());
  FileCloser closer;
  std::unique_ptr<char[]> buffer(new char[kCopyBytes]);
  DirTimes dir_times;
  for (const archive::ZipEntry& entry : reader.entries()) {
    std::optional<std::string> target = screen.Target(entry.name);
    if (!target) return Escapes(entry.name, screen.Why(entry.name));
    if (only && !only->Has(RelativeEntryPath(screen.base(), *target))) {
      tally.Entry();
      continue;
    }
    const archive::ZipMode mode = archive::DeriveMode(entry);
    const std::optional<UnixTime> mtime = ModTime(entry);
    if (mode.is_dir()) {
      VELK_TRY(sys::MakeDirs(path::Dir(*target), 0755));
      VELK_TRY(sys::MakeDir(*target, 0700));
      dir_modes.Add(*target, mode.perm & 0777);
      if (mtime) dir_times.Add(*target, *mtime);
      if (listing) listing->Add(*target, EntryType::kDirectory, 0, mtime);
      tally.Entry();
      continue;
    }
    // Links, devices and pipes are written as plain files holding their
    // data: nothing but directories and files is made from a zip.
    VELK_TRY(sys::MakeDirs(path::Dir(*target), 0755));
    VELK_ASSIGN_OR_RETURN(std::unique_ptr<archive::ByteSource> data, reader.OpenEntry(entry));
    // A file its owner cannot read is of no use to the installed program.
    VELK_ASSIGN_OR_RETURN(std::unique_ptr<sys::File> out,
                          sys::OpenFile(*target, sys::OpenMode::kWriteCreateTruncate,
                                        (mode.perm & 0777) | 0400));
    tally.Entry();
    Result<uint64_t> copied = Copy(*data, *out, {buffer.get(), kCopyBytes}, tally);
    data.reset();
    if (!copied.ok()) {
      (void)out->Close();
      return copied.error();
    }
    if (mtime) VELK_TRY(out->SetModTime(*mtime));
    if (listing) listing->Add(*target, EntryType::kFile, *copied, mtime);
    closer.Close(std::move(out));
  }
  closer.Drain();
  return dir_times.Apply();
}

}  // namespace

Status Zip(const std::string& archive, const std::string& dest, const Observer& observe,
           Listing* listing, const Selection* only) {
  VELK_ASSIGN_OR_RETURN(std::unique_ptr<sys::File> file,
                        sys::OpenFile(archive, sys::OpenMode::kRead));
  VELK_ASSIGN_OR_RETURN(uint64_t size, file->Size());
  FileRandomAccess random_access(*file, size);
  VELK_ASSIGN_OR_RETURN(std::unique_ptr<archive::ZipReader> reader,
                        archive::ZipReader::Open(random_access));
  DirModes dir_modes;
  Tally tally(observe);
  Status status = Unpack(*reader, dest, dir_modes, tally, listing, only);
  // After a failure too: what was written gets the modes the archive gave.
  Status modes = dir_modes.Apply();
  return status.ok() ? modes : status;
}

}  // namespace velk::extract
