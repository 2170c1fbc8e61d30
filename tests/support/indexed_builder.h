// Builds indexed archives (archive/tar_index.h) in memory for tests: the
// entries' tar blocks deflated as one gzip member, flushed (Z_FULL_FLUSH)
// where a segment ends, and the index of its segments and entries with
// real digests. Builds on archive_builder.h's tar helpers.
//
//   IndexedArchive a = BuildIndexed({FilePart("a", "x"), DirPart("d")}, 4096);
//   a.bytes                     the .tar.gz
//   a.index                     its index; EncodeTarIndex(a.index) its text
//   a.Segment(i)                the compressed bytes of segment i
#pragma once

#include <zlib.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/tar_index.h"
#include "support/archive_builder.h"
#include "sys/sha256.h"

namespace velk::test {

inline std::array<uint8_t, 32> Sha256Of(std::string_view data) {
  auto hash = sys::Sha256::New();
  hash->Update(data);
  return hash->Finish();
}

// One entry of an indexed archive: its tar blocks and what the index says
// of it. Any tar bytes may go with any entry, so that a test can make the
// index and the archive disagree.
struct TarPart {
  std::string tar;              // header group (PAX records), data, padding
  archive::IndexedEntry entry;  // `segment` is filled in by BuildIndexed
};

namespace detail {

// A header for `path` (and `link`), behind a PAX record for either when it
// does not fit its field.
inline std::string NamedEntry(TarHeader h, const std::string& path, const std::string& link,
                              std::string_view data = {}) {
  TarBuilder t;
  std::vector<std::pair<std::string, std::string>> records;
  if (path.size() >= 100) records.emplace_back("path", path);
  if (link.size() >= 100) records.emplace_back("linkpath", link);
  if (!records.empty()) t.Pax(records);
  h.name = path.substr(0, 99);
  h.link_name = link.substr(0, 99);
  t.Entry(std::move(h), data);
  return t.bytes();
}

}  // namespace detail

inline TarPart FilePart(std::string path, std::string_view data, int64_t mode = 0644) {
  TarPart p;
  p.tar = detail::NamedEntry({.mode = mode}, path, "", data);
  p.entry.path = std::move(path);
  p.entry.type = archive::IndexedType::kFile;
  p.entry.size = data.size();
  p.entry.sha256 = Sha256Of(data);
  return p;
}

inline TarPart DirPart(std::string path, int64_t mode = 0755) {
  TarPart p;
  p.tar = detail::NamedEntry({.type = '5', .mode = mode}, path + "/", "");
  p.entry.path = std::move(path);
  p.entry.type = archive::IndexedType::kDirectory;
  return p;
}

// type: '2' a symbolic link, '1' a hard link.
inline TarPart LinkPart(char type, std::string path, std::string target) {
  TarPart p;
  p.tar = detail::NamedEntry({.type = type, .mode = 0777}, path, target);
  p.entry.path = std::move(path);
  p.entry.type = type == '1' ? archive::IndexedType::kHardLink : archive::IndexedType::kSymlink;
  p.entry.link = std::move(target);
  return p;
}

struct IndexedArchive {
  std::string bytes;  // the .tar.gz
  std::string tar;    // what it inflates to, end blocks included
  archive::TarIndex index;

  std::string Segment(size_t i) const {
    return bytes.substr(index.segments[i].offset, index.segments[i].length);
  }
  std::string SegmentTar(size_t i) const {
    return tar.substr(index.segments[i].tar_offset, index.segments[i].tar_length);
  }
};

// Segment k starts with entry starts[k - 1] (ascending, each above 0 and
// at most entries.size()); the last holds the end-of-archive blocks.
inline IndexedArchive BuildIndexedAt(const std::vector<TarPart>& entries,
                                     const std::vector<size_t>& starts, int level = 6) {
  IndexedArchive a;
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // Deflates `data`; with Z_FULL_FLUSH every byte so far is out, and the
  // next byte starts a block that needs nothing before it.
  auto deflate_all = [&](std::string_view data, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    char buffer[16384];
    int rc;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      rc = deflate(&z, flush);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        throw std::runtime_error("deflate");
      a.bytes.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  };
  size_t next = 0;
  for (size_t k = 0; k <= starts.size(); ++k) {
    const size_t end = k < starts.size() ? starts[k] : entries.size();
    if (k < starts.size() && (end <= next || end > entries.size()))
      throw std::runtime_error("segment starts must ascend within the entries");
    archive::IndexSegment s;
    s.offset = a.bytes.size();
    s.tar_offset = a.tar.size();
    std::string tar;
    for (; next < end; ++next) {
      tar += entries[next].tar;
      a.index.entries.push_back(entries[next].entry);
      a.index.entries.back().segment = static_cast<uint32_t>(k);
    }
    const bool last = k == starts.size();
    if (last) tar.append(2 * kTarBlock, '\0');
    deflate_all(tar, last ? Z_FINISH : Z_FULL_FLUSH);
    a.tar += tar;
    s.length = a.bytes.size() - s.offset;
    s.tar_length = tar.size();
    a.index.segments.push_back(s);
  }
  deflateEnd(&z);
  a.index.archive_size = a.bytes.size();
  for (size_t k = 0; k < a.index.segments.size(); ++k)
    a.index.segments[k].sha256 = Sha256Of(a.Segment(k));
  return a;
}

// A new segment starts before each entry once the current one holds at
// least `segment_tar_bytes` of tar.
inline IndexedArchive BuildIndexed(const std::vector<TarPart>& entries, size_t segment_tar_bytes,
                                   int level = 6) {
  std::vector<size_t> starts;
  size_t held = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0 && held >= segment_tar_bytes) {
      starts.push_back(i);
      held = 0;
    }
    held += entries[i].tar.size();
  }
  return BuildIndexedAt(entries, starts, level);
}

}  // namespace velk::test
