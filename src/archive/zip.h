// A zip reader: end-of-central-directory record (Zip64 included), central
// directory order, local headers, stored and deflate data with size and
// CRC-32 checked as an entry is read to its end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/source.h"

namespace velk::archive {

struct ZipEntry {
  std::string name;               // as stored, no code-page conversion
  uint8_t creator_system = 0;     // high byte of version-made-by
  uint32_t external_attributes = 0;
  uint16_t method = 0;
  uint16_t flags = 0;             // general-purpose bit flags
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t local_header_offset = 0;
  // The modification time in MS-DOS form (2-second steps, the writer's
  // local time), and the extended-timestamp field's (0x5455) when the
  // central directory carries one: seconds since 1970 UTC.
  uint16_t dos_time = 0, dos_date = 0;
  std::optional<int64_t> unix_mtime;
};

// What a zip entry's creator system and attributes say it is.
struct ZipMode {
  enum class Type { kNone, kFile, kDirectory, kSymlink, kPipe, kCharDevice,
                    kBlockDevice, kSocket };
  Type type = Type::kNone;
  unsigned perm = 0;         // permission bits (0777 mask)
  bool setuid = false, setgid = false, sticky = false;
  bool is_dir() const { return type == Type::kDirectory; }
};

// Derived mode by creator system (0/11/14: MS-DOS attributes; 3/19: Unix
// mode; others: empty); a name ending in "/" adds the directory flag.
ZipMode DeriveMode(const ZipEntry& entry);

class ZipReader {
 public:
  // Reads the end record and the whole central directory of `file`
  // (borrowed; it must outlive the reader and every opened entry).
  static Result<std::unique_ptr<ZipReader>> Open(RandomAccess& file);

  const std::vector<ZipEntry>& entries() const { return entries_; }

  // A stream of the entry's uncompressed data. Methods other than 0 and 8
  // fail here. Reading it to its end checks size and CRC-32 (a zero CRC
  // counts as not recorded unless the entry has a data descriptor).
  Result<std::unique_ptr<ByteSource>> OpenEntry(const ZipEntry& entry);

 private:
  ZipReader(RandomAccess& file, std::vector<ZipEntry> entries)
      : file_(file), entries_(std::move(entries)) {}
  RandomAccess& file_;
  std::vector<ZipEntry> entries_;
};

}  // namespace velk::archive
