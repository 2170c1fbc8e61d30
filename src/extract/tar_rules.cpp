/*
 * Turns a tar entry's type, name and link name into a decision: refuse it, pass it over or write
 * it, and at which path. ScreenEntry checks the name against the screen, then records the file or
 * link, so each answer depends on the entries screened before it and calls must follow archive
 * order. It touches no disk. The remaining functions act on its answer: CopySource picks the path
 * a hard link is copied from, CopyLinkedFile makes the copy, and ParentMaker creates the
 * directories above a target.
 */
#include "extract/tar_rules_internal.h"

#include "base/path.h"
#include "sys/fs.h"

namespace velk::extract {

EntryKind KindOf(archive::TarType type) {
  switch (type) {
    case archive::TarType::kFile:
    case archive::TarType::kContiguous: return EntryKind::kFile;
    case archive::TarType::kDirectory: return EntryKind::kDirectory;
    case archive::TarType::kSymlink: return EntryKind::kSymlink;
    case archive::TarType::kHardLink: return EntryKind::kHardLink;
    case archive::TarType::kUnknownSparse: return EntryKind::kUnknownSparse;
    default: return EntryKind::kOther;  // devices, FIFOs, global headers...
  }
}

Error Escapes(std::string_view name, std::string_view why) {
  std::string text = "tar entry escapes dest: ";
  text += name;
  text += why;
  return Error(std::move(text));
}

Error SparseUnsupported(std::string_view name) {
  return Error("tar entry " + std::string(name) + ": sparse files are not supported");
}

bool Wanted(const Screen& screen, const Selection* only, std::string_view target) {
  return !only || only->Has(RelativeEntryPath(screen.base(), target));
}

Result<ScreenedEntry> ScreenEntry(Screen& screen, const Selection* only, std::string_view name,
                                  EntryKind kind, std::string_view link_name) {
  std::optional<std::string> target = screen.Target(name);
  // Asked before the selection is consulted, so an escaping name fails the extraction even when
  // the entry would be passed over.
  if (!target || screen.AtOrBelowLink(*target)) return Escapes(name, screen.Why(name));
  ScreenedEntry out;
  out.target = std::move(*target);
  out.wanted = Wanted(screen, only, out.target);
  switch (kind) {
    case EntryKind::kFile: screen.AddFile(out.target); break;
    case EntryKind::kHardLink: {
      std::optional<std::string> source = screen.Target(link_name);
      // A hard link that is passed over copies nothing, so a bad source is no error for it and may
      // leave the source empty.
      if (out.wanted) {
        if (!source || screen.AtOrBelowLink(*source)) {
          return Escapes(name, screen.WhyLink(link_name));
        }
        if (!screen.HasFile(*source)) {
          return Error("tar entry " + std::string(name) + ": hard link target " +
                       std::string(link_name) + " not in archive");
        }
        // Reached only after HasFile, so a link to itself passes only where an earlier entry
        // already recorded that file.
        out.to_itself = screen.Same(*source, out.target);
      }
      if (source) out.source = std::move(*source);
      // A copy of a file is a file, which a later hard link may name.
      if (!out.to_itself) screen.AddFile(out.target);
      break;
    }
    case EntryKind::kSymlink:
      if (!screen.LinkAllowed(out.target, link_name)) {
        return Escapes(name, screen.WhyLink(link_name));
      }
      screen.AddLink(out.target, link_name);
      break;
    case EntryKind::kUnknownSparse:
      if (out.wanted) {
        return SparseUnsupported(name);
      }
      break;
    case EntryKind::kDirectory:
    case EntryKind::kOther: break;
  }
  return out;
}

std::string CopySource(const Screen& screen, const Selection* only, const std::string& source) {
  if (Wanted(screen, only, source)) return source;
  // Wanted is true whenever only is null, so the pointer is set here.
  return only->Intact(RelativeEntryPath(screen.base(), source));
}

Result<uint64_t> CopyLinkedFile(const std::string& from, const std::string& to, unsigned perm,
                                std::optional<UnixTime> mtime, FileCloser& closer) {
  constexpr size_t kCopyBytes = 256 * 1024;
  VELK_ASSIGN_OR_RETURN(std::unique_ptr<sys::File> in, sys::OpenFile(from, sys::OpenMode::kRead));
  // Opening truncates, so from and to must be different files; the source is opened first, and if
  // that fails the target stays untouched.
  VELK_ASSIGN_OR_RETURN(std::unique_ptr<sys::File> out,
                        sys::OpenFile(to, sys::OpenMode::kWriteCreateTruncate, perm));
  std::unique_ptr<char[]> buffer(new char[kCopyBytes]);
  uint64_t copied = 0;
  for (;;) {
    VELK_ASSIGN_OR_RETURN(size_t n, in->Read({buffer.get(), kCopyBytes}));
    if (n == 0) break;
    VELK_TRY(out->Write({buffer.get(), n}));
    copied += n;
  }
  // Set after the last write, which would otherwise move the time again.
  if (mtime) VELK_TRY(out->SetModTime(*mtime));
  closer.Close(std::move(out));
  return copied;
}

Status ReadToEnd(archive::ByteSource& stream) {
  char buf[16 * 1024];
  for (;;) {
    VELK_ASSIGN_OR_RETURN(size_t n, stream.Read(buf));
    if (n == 0) return Ok();
  }
}

Status ParentMaker::Make(const std::string& target) {
  std::string dir = path::Dir(target);
  // Only the latest directory is remembered: targets a/x, a/y, b/z, a/w call MakeDirs for a, b and
  // a again.
  if (dir == made_) return Ok();
  VELK_TRY(sys::MakeDirs(dir, 0755));
  made_ = std::move(dir);
  return Ok();
}

}  // namespace velk::extract
