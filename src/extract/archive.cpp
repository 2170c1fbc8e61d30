#include <array>
#include <string_view>

#include "extract/extract.h"
#include "sys/fs.h"

namespace velk::extract {
namespace {

enum class Format { kUnknown, kTarGz, kZip };

// The format by its first bytes, so that a payload unpacks whatever name it
// was downloaded under.
Result<Format> Sniff(const std::string& archive) {
  VELK_ASSIGN_OR_RETURN(std::unique_ptr<sys::File> file,
                        sys::OpenFile(archive, sys::OpenMode::kRead));
  std::array<char, 4> head{};
  size_t got = 0;
  while (got < head.size()) {
    VELK_ASSIGN_OR_RETURN(size_t n, file->Read({head.data() + got, head.size() - got}));
    if (n == 0) break;
    got += n;
  }
  const std::string_view h(head.data(), got);
  if (IsGzipStart(h)) return Format::kTarGz;
  // A local header, or the end record of an archive with no entries.
  if (h == std::string_view("PK\x03\x04", 4) || h == std::string_view("PK\x05\x06", 4))
    return Format::kZip;
  return Format::kUnknown;
}

}  // namespace

bool IsGzipStart(std::string_view head) { return head.starts_with("\x1f\x8b"); }

Status Archive(const std::string& archive, const std::string& dest,
               const Observer& observe, Listing* listing, const Selection* only) {
  VELK_TRY(sys::MakeDirs(dest, 0755));
  VELK_ASSIGN_OR_RETURN(Format format, Sniff(archive));
  switch (format) {
    case Format::kTarGz: return TarGz(archive, dest, observe, listing, only);
    case Format::kZip: return Zip(archive, dest, observe, listing, only);
    case Format::kUnknown: break;
  }
  return Error("unknown archive type: " + archive);
}

}  // namespace velk::extract
