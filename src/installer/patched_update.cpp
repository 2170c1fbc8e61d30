#include "installer/patched_update.h"

#include <memory>

#include "archive/patch.h"
#include "base/text.h"
#include "extract/patched.h"
#include "sys/cores.h"
#include "sys/fs.h"
#include "sys/sha256.h"

namespace velk::installer {
namespace {

Result<std::string> ReadAt(sys::File& file, uint64_t offset, size_t bytes) {
  std::string out(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    VELK_ASSIGN_OR_RETURN(size_t n, file.ReadAt(offset + got, {out.data() + got, bytes - got}));
    if (n == 0) break;
    got += n;
  }
  out.resize(got);
  return out;
}

Result<archive::Patch> ReadPatch(const std::string& patch_file) {
  VELK_ASSIGN_OR_RETURN(std::unique_ptr<sys::File> file,
                        sys::OpenFile(patch_file, sys::OpenMode::kRead));
  VELK_ASSIGN_OR_RETURN(uint64_t size, file->Size());
  VELK_ASSIGN_OR_RETURN(
      std::string head,
      ReadAt(*file, 0, static_cast<size_t>(std::min<uint64_t>(size, archive::kMaxPatchHead))));
  VELK_ASSIGN_OR_RETURN(uint64_t text_size, archive::PatchTextSize(head));
  if (text_size > size) return Error("the patch is shorter than its text", ErrorKind::kFormat);
  VELK_ASSIGN_OR_RETURN(std::string text, ReadAt(*file, 0, static_cast<size_t>(text_size)));
  return archive::DecodePatch(text, size);
}

}  // namespace

Status BuildFromPatch(const std::string& patch_file, const PatchChoice& choice,
                      const archive::TarIndex& index, const std::string& new_digest,
                      const std::string& live_dir, const std::string& staging_dir,
                      extract::Listing* listing) {
  VELK_ASSIGN_OR_RETURN(archive::Patch patch, ReadPatch(patch_file));
  // The manifest vouches for the patch's bytes; what it says it joins must
  // be what this run joins, or its files would be checked against the
  // wrong release.
  if (!text::EqualFoldAscii(sys::HexDigest(patch.from), choice.patch.from)) {
    return Error("the patch starts from another release", ErrorKind::kFormat);
  }
  if (!text::EqualFoldAscii(sys::HexDigest(patch.to), new_digest)) {
    return Error("the patch makes another release", ErrorKind::kFormat);
  }
  (void)sys::RemoveAll(staging_dir);
  extract::PatchedOptions options;
  options.workers = sys::UsableCores();
  options.listing = listing;
  return extract::ApplyPatch(index, patch, patch_file, {live_dir, &choice.listing}, staging_dir,
                             std::move(options));
}

}  // namespace velk::installer
