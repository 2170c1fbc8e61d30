// The release manifest: which release is current and where its archives
// are, with their SHA-256 digests.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sys/cancel.h"
#include "sys/console.h"
#include "sys/http_retry.h"

namespace velk::manifest {

// A patch archive that makes this release's archive from an earlier
// release's files (archive/patch.h): used only where the installed archive's
// digest is `from_sha256`, and only with its own digest.
struct PatchSource {
  std::string from_sha256;                      // "from_sha256"
  std::string url;                              // "url"
  std::string sha256;                           // "sha256"
  std::optional<uint64_t> size = std::nullopt;  // "size"
};

// The sizes are optional: a manifest without them installs as before, only
// without the early checks they allow (a body that runs past its archive's
// size, the free space needed).
struct PlatformManifest {
  std::string PythonURL;     // "python_url"
  std::string PythonSHA256;  // "python_sha256"
  std::string LibsURL;       // "libs_url"
  std::string LibsSHA256;    // "libs_sha256"
  std::optional<uint64_t> python_size = std::nullopt;           // the archive's bytes
  std::optional<uint64_t> python_unpacked_size = std::nullopt;  // the sum of its files' sizes
  std::optional<uint64_t> libs_size = std::nullopt;
  std::optional<uint64_t> libs_unpacked_size = std::nullopt;
  // An index published beside an archive (its URL, SHA-256 and size), when
  // the publisher wrote one: it lets the archive unpack on every core and a
  // repair fetch only the parts it needs. Used only with its digest.
  std::string python_index_url = {};
  std::string python_index_sha256 = {};
  std::optional<uint64_t> python_index_size = std::nullopt;
  std::string libs_index_url = {};
  std::string libs_index_sha256 = {};
  std::optional<uint64_t> libs_index_size = std::nullopt;
  // Patches from earlier releases, in the document's order; an element
  // that lacks a member is kept as it came, for the installer to pass over.
  std::vector<PatchSource> python_patches = {};  // "python_patches"
  std::vector<PatchSource> libs_patches = {};    // "libs_patches"
};

struct Manifest {
  std::string Version;     // "version"
  std::string ReleasedAt;  // "released_at"
  std::string AppURL;      // "app_url"
  std::string AppSHA256;   // "app_sha256"
  std::optional<uint64_t> app_size = std::nullopt;
  std::optional<uint64_t> app_unpacked_size = std::nullopt;
  std::string app_index_url = {};
  std::string app_index_sha256 = {};
  std::optional<uint64_t> app_index_size = std::nullopt;
  std::vector<PatchSource> app_patches = {};  // "app_patches"
  // Absent when the document has no "platforms" member or it is null.
  std::optional<std::map<std::string, PlatformManifest>> Platforms;
};

// Decodes a manifest document. Member names match exactly or, failing
// that, without regard to ASCII letter case; unknown members are ignored,
// whatever they hold; null leaves a field as it was. A size must be a
// non-negative integer of at most kMaxSizeDigits digits. A version with
// blanks at either end fails: compared with the installed one it would
// not be what it seems. A list of patches is an array of objects, a null
// element passed over; more than kMaxPatches of them fail. Nesting deeper
// than kMaxDepth fails. The error is the decoder's text, quoting at most
// 64 characters of any token of the document.
Result<Manifest> Decode(std::string_view body);

// Arrays and objects inside one another, the outermost counted.
constexpr int kMaxDepth = 64;

// Patch archives named for one payload: a few earlier releases in practice,
// and a bound on what a hostile document can make the decoder keep.
constexpr size_t kMaxPatches = 64;

// Any size of this many digits fits a signed 64-bit count of bytes.
constexpr int kMaxSizeDigits = 18;

// How the manifest is fetched: the time limit of each attempt, the policy
// that retries what is transient, and the request to end that stops it.
struct FetchOptions {
  sys::RetryPolicy retry;
  std::chrono::milliseconds limit{30000};
  // Borrowed; none when null. Once set, the fetch (an attempt under way or
  // a pause between two) ends within a fraction of a second with
  // sys::Interrupted().
  const sys::Cancel* cancel = nullptr;
};

// Downloads and decodes the manifest at `url`: at most 4 MiB of body,
// `options.limit` on each attempt, transient failures retried by
// `options.retry` with a line to `err` before each new attempt, stopped by
// `options.cancel`.
Result<Manifest> Fetch(const std::string& url, const FetchOptions& options = FetchOptions(),
                       const sys::LineSink& err = sys::Err);

// The two halves of Fetch, for a caller that checks the exact bytes before
// anything is decoded: the document as served (under the same limits and
// retries, `label` naming it in retry lines), and its decoding into a
// manifest that has a platforms map.
Result<std::string> FetchBody(const std::string& url, const std::string& label,
                              const FetchOptions& options = FetchOptions(),
                              const sys::LineSink& err = sys::Err);
Result<Manifest> Parse(std::string_view body);

}  // namespace velk::manifest
