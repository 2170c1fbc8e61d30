#include "download/download.h"

#include <memory>
#include <utility>

#include "base/text.h"
#include "sys/fs.h"
#include "sys/http.h"
#include "sys/sha256.h"

namespace velk::download {
namespace {

// Each read asks for this much; it also sets how often the progress line
// looks at the clock.
constexpr size_t kChunk = 32 * 1024;

// One pass over the body: every chunk goes to the file, then to the hash,
// as it arrives. Returns the first read or write error.
Status Copy(progressReader& from, sys::File& file, sys::Sha256& hash) {
  auto buf = std::make_unique<char[]>(kChunk);
  for (;;) {
    VELK_ASSIGN_OR_RETURN(size_t n, from.Read(std::span<char>(buf.get(), kChunk)));
    if (n == 0) return Ok();
    std::span<const char> chunk(buf.get(), n);
    VELK_TRY(file.Write(chunk));
    hash.Update(chunk);
  }
}

}  // namespace

std::string parentDir(const std::string& path) {
  const size_t i = path.find_last_of("/\\");
  if (i == std::string::npos) return ".";
  if (i == 0) return path.substr(0, 1);
  return path.substr(0, i);
}

Status File(const std::string& url, const std::string& destination,
            const std::string& expected_digest, const std::string& label,
            const Options& options) {
  VELK_TRY(sys::MakeDirs(parentDir(destination), 0755));

  sys::HttpOptions http;
  http.stall_timeout = options.stall_timeout;
  Result<sys::HttpResponse> got = sys::HttpGet(url, http);
  if (!got.ok()) return Error::Wrap(text::Printf("GET %s", url.c_str()), got.error());
  // Declared first among what follows, so that the body is closed last,
  // after any removal or rename of the temporary file.
  sys::HttpResponse response = std::move(got).value();

  if (response.status != 200) {
    return Error(text::Printf("GET %s returned %d", url.c_str(), response.status));
  }

  const std::string temp = destination + ".part";
  VELK_ASSIGN_OR_RETURN(std::unique_ptr<sys::File> file,
                        sys::OpenFile(temp, sys::OpenMode::kReadWriteCreateTruncate, 0666));

  std::unique_ptr<sys::Sha256> hash = sys::Sha256::New();
  const sys::MonoTime started = options.clock();
  const sys::MonoTime first_tick = options.clock();
  progressReader progress(*response.body, response.content_length, 0, started, label,
                          first_tick, options.clock, options.err);

  if (Status copied = Copy(progress, *file, *hash); !copied.ok()) {
    // The line stays open, without its line feed: the failure message that
    // follows belongs to it.
    (void)file->Close();
    (void)sys::Remove(temp);
    return Error::Wrap(text::Printf("download %s", url.c_str()), copied.error());
  }
  progress.finish();

  if (Status closed = file->Close(); !closed.ok()) {
    (void)sys::Remove(temp);
    return closed;
  }

  const std::string digest = sys::HexDigest(hash->Finish());
  if (!expected_digest.empty() && !text::EqualFoldAscii(digest, expected_digest)) {
    (void)sys::Remove(temp);
    return Error(text::Printf("sha256 mismatch for %s: got %s, expected %s", label.c_str(),
                              digest.c_str(), expected_digest.c_str()));
  }

  // A failed rename keeps the temporary file: it holds verified content.
  return sys::Rename(temp, destination);
}

}  // namespace velk::download
