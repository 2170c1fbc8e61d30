#include "installer/indexed_unpack.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/path.h"
#include "base/text.h"
#include "download/parts.h"
#include "extract/screen.h"
#include "sys/fs.h"
#include "sys/sha256.h"

namespace velk::installer {
namespace {

// What a segment too large to hold is read in.
constexpr uint64_t kPieceBytes = 256 * 1024;

// Without a selection this is every segment number in rising order: three segments give 0, 1, 2.
std::vector<size_t> Wanted(const archive::TarIndex& index, const extract::Selection* only) {
  if (only) return extract::IndexedTarGz::SegmentsFor(index, *only);
  std::vector<size_t> all(index.segments.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  return all;
}

// What follows the last separator of a name, a trailing '/' aside.
std::string_view LastElement(std::string_view name) {
  if (name.ends_with('/')) name.remove_suffix(1);
  size_t at = name.size();
  while (at > 0 && name[at - 1] != '/' && name[at - 1] != '\\') --at;
  return name.substr(at);
}

// The index in the cache, read once with its bound, when it is a plain
// file whose bytes have the manifest's digest: what is decoded is exactly
// what was checked.
std::optional<std::string> VerifiedText(const IndexEntry& entry) {
  auto type = sys::TypeOf(entry.file);
  if (!type.ok() || *type != sys::FileType::kFile) return std::nullopt;
  Result<std::string> text = sys::ReadFile(entry.file, archive::kMaxIndexBytes);
  if (!text.ok()) return std::nullopt;
  std::unique_ptr<sys::Sha256> hash = sys::Sha256::New();
  hash->Update(*text);
  if (!text::EqualFoldAscii(sys::HexDigest(hash->Finish()), entry.digest)) return std::nullopt;
  return std::move(text).value();
}

// The index's bytes as the download takes them, kept once it has checked
// them against the digest: what is decoded is exactly what was checked,
// without reading the file back.
class Collected final : public download::BodySink {
 public:
  void Begin() override {
    text_.clear();
    too_large_ = verified_ = false;
  }
  void Take(std::span<const char> bytes) override {
    too_large_ = too_large_ || bytes.size() > archive::kMaxIndexBytes - text_.size();
    if (!too_large_) text_.append(bytes.data(), bytes.size());
  }
  void End() override { verified_ = true; }

  // The whole body, verified; none past the bound (the file read back
  // with the bound then says so).
  std::optional<std::string> Text() && {
    if (!verified_ || too_large_) return std::nullopt;
    return std::move(text_);
  }

 private:
  std::string text_;
  bool too_large_ = false;
  bool verified_ = false;
};

}  // namespace

Result<std::shared_ptr<const archive::TarIndex>> FetchIndex(const IndexEntry& entry,
                                                            const std::string& label,
                                                            const download::Options& options) {
  std::optional<std::string> text = VerifiedText(entry);
  if (!text) {
    (void)sys::RemoveAll(entry.file);
    download::Options fetch = options;
    Collected collected;
    fetch.sink = &collected;
    if (entry.size) fetch.expected_size = static_cast<int64_t>(*entry.size);
    VELK_TRY(download::File(entry.url, entry.file, entry.digest, label, fetch));
    text = std::move(collected).Text();
    if (!text) text = VerifiedText(entry);
    if (!text) return Error("read " + entry.file + ": it no longer matches its digest");
  }
  Result<archive::TarIndex> index = archive::DecodeTarIndex(*text);
  if (!index.ok()) {
    return Error::Wrap(entry.file.substr(entry.file.find_last_of("/\\") + 1),
                       std::move(index).error());
  }
  return std::make_shared<const archive::TarIndex>(std::move(index).value());
}

Status UnpackIndexedFile(const std::string& archive, const archive::TarIndex& index,
                         const std::string& dest, extract::IndexedOptions options) {
  const std::vector<size_t> wanted = Wanted(index, options.only);
  VELK_ASSIGN_OR_RETURN(std::unique_ptr<sys::File> file,
                        sys::OpenFile(archive, sys::OpenMode::kRead));
  VELK_ASSIGN_OR_RETURN(std::unique_ptr<extract::IndexedTarGz> unpacking,
                        extract::IndexedTarGz::Start(index, dest, std::move(options)));
  const auto read = [&](uint64_t offset, std::string& bytes) -> Status {
    Result<size_t> n = file->ReadAt(offset, bytes);
    if (!n.ok()) return std::move(n).error();
    if (*n != bytes.size()) {
      return Error("read " + archive + ": the archive is shorter than its index says",
                   ErrorKind::kFormat);
    }
    return Ok();
  };
  for (size_t i : wanted) {
    const archive::IndexSegment& s = index.segments[i];
    // A segment too large to hold is read and handed over piece by piece.
    const uint64_t piece = unpacking->Piped(i) ? kPieceBytes : s.length;
    bool taken = true;
    for (uint64_t at = 0; taken && at < s.length; at += piece) {
      std::string bytes(static_cast<size_t>(std::min(piece, s.length - at)), '\0');
      if (Status got = read(s.offset + at, bytes); !got.ok()) {
        unpacking->Abandon();
        (void)unpacking->Finish();
        return got;
      }
      taken =
          piece == s.length ? unpacking->Add(i, std::move(bytes)) : unpacking->AddPiece(i, bytes);
    }
    if (!taken) break;
  }
  return unpacking->Finish();
}

bool IndexHolds(const archive::TarIndex& index, const extract::Selection& only) {
  // Names are compared as the extraction would place them, below any
  // folder: "./lib/x" and "lib/x" are one entry.
  const std::string base = path::kNative == path::Flavor::kWindows ? "C:\\d" : "/d";
  extract::Screen screen(path::kNative, base);
  const std::vector<std::string>& wanted = only.paths();  // sorted
  // An entry whose name ends in a plain element lands at a path that ends
  // in it: only those that end as a wanted path does are placed.
  std::vector<std::string_view> last_elements;
  for (const std::string& p : wanted) last_elements.push_back(LastElement(p));
  std::sort(last_elements.begin(), last_elements.end());
  std::vector<bool> held(wanted.size());
  size_t missing = wanted.size();
  for (const archive::IndexedEntry& e : index.entries) {
    if (missing == 0) break;
    const std::string_view last = LastElement(e.path);
    if (!last.empty() && last != "." && last != ".." &&
        !std::binary_search(last_elements.begin(), last_elements.end(), last)) {
      continue;
    }
    std::optional<std::string> target = screen.Target(e.path);
    if (!target) continue;
    const std::string rel = extract::RelativeEntryPath(screen.base(), *target);
    const auto at = std::lower_bound(wanted.begin(), wanted.end(), rel);
    if (at == wanted.end() || *at != rel) continue;
    const size_t i = static_cast<size_t>(at - wanted.begin());
    if (!held[i]) {
      held[i] = true;
      --missing;
    }
  }
  return missing == 0;
}

Status FetchSegments(const std::string& url, const std::string& label,
                     const archive::TarIndex& index, const std::string& dest,
                     extract::IndexedOptions options, const download::Options& download) {
  // The screen of every entry starts first: it takes longer than finding
  // the segments to fetch, which goes on beside it.
  const extract::Selection* only = options.only;
  VELK_ASSIGN_OR_RETURN(std::unique_ptr<extract::IndexedTarGz> unpacking,
                        extract::IndexedTarGz::Start(index, dest, std::move(options)));
  const std::vector<size_t> wanted = Wanted(index, only);
  std::vector<download::Piece> pieces;
  for (size_t i : wanted) pieces.push_back({index.segments[i].offset, index.segments[i].length});
  Status fetched = download::Parts(
      url, index.archive_size, pieces, label,
      [&](size_t piece, std::string bytes) -> Status {
        const size_t segment = wanted[piece];
        // Checked here too, so that a bad part is known as such before
        // anything waits on it.
        std::unique_ptr<sys::Sha256> hash = sys::Sha256::New();
        hash->Update(bytes);
        if (hash->Finish() != index.segments[segment].sha256) {
          return Error(
              "segment " + std::to_string(segment) + " of the archive does not match its digest",
              ErrorKind::kDigest);
        }
        if (!unpacking->Add(segment, std::move(bytes))) return unpacking->Finish();
        return Ok();
      },
      download);
  if (!fetched.ok()) {
    unpacking->Abandon();
    (void)unpacking->Finish();
    return fetched;
  }
  return unpacking->Finish();
}

}  // namespace velk::installer
