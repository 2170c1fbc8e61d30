// A tar reader: old-style, ustar, PAX and GNU headers, checksums checked.
// It does not screen names; what may be written is the extractor's call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "archive/source.h"
#include "base/unix_time.h"

namespace velk::archive {

// What an entry is, from its header's type flag. PAX records and GNU long
// names are read as part of the entry they describe, never reported.
enum class TarType {
  kFile,           // '0', or an old header's NUL on a name without a final '/'
  kHardLink,       // '1'
  kSymlink,        // '2'
  kCharDevice,     // '3'
  kBlockDevice,    // '4'
  kDirectory,      // '5', or an old header's NUL on a name ending in '/'
  kFifo,           // '6'
  kContiguous,     // '7', a regular file to every system today
  kGlobalHeader,   // 'g': PAX records for the whole archive, given as data
  kUnknownSparse,  // a GNU sparse file in a format this reader does not know
  kOther,          // any other flag (volume labels, GNU dump folders, ...)
};

// Types 1 to 6: links, devices, folders and FIFOs, whose header's size is
// not followed by data.
bool CarriesNoData(TarType type);

// A GNU sparse file is reported as a regular file whose data Read gives
// with its holes filled with zeros; one in a sparse format this reader does
// not know is reported as kUnknownSparse, its data as stored.
struct TarEntry {
  TarType type = TarType::kFile;
  std::string name;       // after long-name and PAX records
  std::string link_name;  // after long-link and PAX records
  int64_t mode = 0;       // the header's mode field
  int64_t size = 0;       // bytes that Read gives (0 when CarriesNoData)
  // PAX "mtime" with its fraction, else the header's; none when neither can
  // be read (a time decides nothing about what is written where: no reason
  // to refuse the archive).
  std::optional<UnixTime> mtime;
};

// Where the stream a TarReader reads ends.
enum class TarEnd {
  kArchive,  // with the end-of-archive blocks: a whole tar
  // At an entry boundary, or with the end-of-archive blocks: one segment of
  // an indexed archive (archive/tar_index.h). A stream that ends cleanly
  // between two entries ends the entries; one that ends inside an entry's
  // padding was cut (kUnexpectedEnd), where a whole tar may end there.
  kSegment,
};

class TarReader {
 public:
  // `stream` (borrowed) is the decompressed archive.
  explicit TarReader(ByteSource& stream, TarEnd end = TarEnd::kArchive);
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;
  ~TarReader();

  // The next entry, skipping what is left of the current entry's data;
  // std::nullopt at the end of the archive. Errors: a bad header
  // (ErrorKind::kFormat), a stream ending inside a header or inside data
  // (ErrorKind::kUnexpectedEnd), or the source's own error unchanged.
  Result<std::optional<TarEntry>> Next();

  // Reads the current entry's data; 0 at its end.
  Result<size_t> Read(std::span<char> out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velk::archive
