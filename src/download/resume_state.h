// The resume sidecar (`<archive>.part.resume`): what a run that stopped
// leaves beside its .part so that a later run resumes only the same file
// of the same URL. Read back from disk, where anything may have replaced
// it, so its parser takes outside input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk::download {

// The most a sidecar of ours holds: its lines and a validator of any
// sensible length. One that is longer is not ours.
constexpr uint64_t kMaxResumeSidecar = 4096;

// The sidecar's text: it names the URL by its SHA-256 (a URL may carry a
// password) and the server's validator (a strong ETag or a date).
std::string ResumeSidecarText(std::string_view url, std::string_view validator);

// The validator that `text` records for `url`; none when the text is not a
// sidecar of ours, names another URL, or holds an empty validator or one
// of more than one line.
std::optional<std::string> ParseResumeSidecar(std::string_view text, std::string_view url);

}  // namespace velk::download
