// A tar reader: old-style, ustar, PAX and GNU headers, checksums checked.
// It does not screen names; what may be written is the extractor's call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "archive/source.h"
#include "base/unix_time.h"

namespace velk::archive {

// A GNU sparse file is reported as a regular file whose data Read gives
// with its holes filled with zeros; one in a sparse format this reader does
// not know is reported as type 'S', its data as stored.
struct TarEntry {
  char type = '0';        // '0' file, '2' symlink, '5' directory, 'g', ...
  std::string name;       // after long-name and PAX records
  std::string link_name;  // after long-link and PAX records
  int64_t mode = 0;       // the header's mode field
  int64_t size = 0;       // bytes that Read gives (0 for types 1-6)
  // PAX "mtime" with its fraction, else the header's; none when neither can
  // be read (a time decides nothing about what is written where: no reason
  // to refuse the archive).
  std::optional<UnixTime> mtime;
};

class TarReader {
 public:
  // `stream` (borrowed) is the decompressed archive.
  explicit TarReader(ByteSource& stream);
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
  State* state_;
};

}  // namespace velk::archive
