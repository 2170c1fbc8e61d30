// What TarGz and IndexedTarGz decide alike about a tar entry: whether it
// may be written and where, the errors that refuse it, the modes it gets,
// and how a hard link becomes a copy. Both unpack one archive to one
// result, so every rule lives here once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "archive/source.h"
#include "archive/tar.h"
#include "base/error.h"
#include "base/unix_time.h"
#include "extract/closer.h"
#include "extract/screen.h"
#include "extract/selection.h"

namespace velk::extract {

// What an entry makes, as far as the rules tell kinds apart.
enum class EntryKind { kFile, kDirectory, kSymlink, kHardLink, kUnknownSparse, kOther };

EntryKind KindOf(archive::TarType type);

// `why` is empty or a reason in parentheses, led by a blank.
Error Escapes(std::string_view name, std::string_view why);

// A GNU sparse file in a format the tar reader does not know.
Error SparseUnsupported(std::string_view name);

// Set-user-ID, set-group-ID and sticky bits are of no use to an installed
// program and a risk in a downloaded one.
inline unsigned EntryPerm(int64_t mode) { return static_cast<unsigned>(mode) & 0777; }
// A file its owner cannot read is of no use either.
inline unsigned FilePerm(int64_t mode) { return EntryPerm(mode) | 0400; }

// Whether `target` is to be written: everything, or what `only` selects.
bool Wanted(const Screen& screen, const Selection* only, std::string_view target);

struct ScreenedEntry {
  std::string target;
  bool wanted = true;
  // Hard links: where the file they name stands, or empty where the name
  // leads nowhere (possible only for one that is not wanted).
  std::string source;
  bool to_itself = false;  // a wanted hard link naming its own path
};

// Screens the next entry in archive order and records in `screen` what it
// makes, as if it were made: the screen must see every entry, also those
// that are not wanted, so that what is allowed after them is decided as in
// a whole extraction. The error is the one that refuses the entry.
Result<ScreenedEntry> ScreenEntry(Screen& screen, const Selection* only, std::string_view name,
                                  EntryKind kind, std::string_view link_name);

// Where a wanted hard link whose file stands at `source` copies it from:
// the file this extraction wrote, or the installed one where it was read
// past.
std::string CopySource(const Screen& screen, const Selection* only, const std::string& source);

// A hard link becomes a copy of `from`, with the mode and time of the file
// it names, as the link would show them: a link has no mode or time of its
// own, whatever its header says. The bytes copied, or the first failure.
Result<uint64_t> CopyLinkedFile(const std::string& from, const std::string& to, unsigned perm,
                                std::optional<UnixTime> mtime, FileCloser& closer);

// The decompressed stream after the tar's end: reading it through has the
// decompressor check what closes it (a gzip member's trailer), so that a
// damaged archive fails even where no digest was given for it.
Status ReadToEnd(archive::ByteSource& stream);

// Creates the directory part of a target with its missing parents.
// Archives list files directory by directory, so the last one made is
// remembered and not looked up again for its next file.
class ParentMaker {
 public:
  Status Make(const std::string& target);
  // After something that may have removed a directory.
  void Forget() { made_.clear(); }

 private:
  std::string made_;
};

}  // namespace velk::extract
