/*
 * Writes the sidecar and reads it back by rebuilding the text expected for the URL and comparing,
 * so the layout is defined in one place and a changed first line turns older sidecars away.
 */
#include "download/resume_state.h"

#include <memory>
#include <span>

#include "sys/sha256.h"

namespace velk::download {
namespace {

constexpr std::string_view kMagic = "velk-resume 1";

std::string Sha256Hex(std::string_view data) {
  std::unique_ptr<sys::Sha256> h = sys::Sha256::New();
  h->Update(std::span<const char>(data.data(), data.size()));
  return sys::HexDigest(h->Finish());
}

}  // namespace

std::string ResumeSidecarText(std::string_view url, std::string_view validator) {
  return std::string(kMagic) + "\nurl-sha256 " + Sha256Hex(url) + "\nvalidator " +
         std::string(validator) + "\n";
}

std::optional<std::string> ParseResumeSidecar(std::string_view text, std::string_view url) {
  const std::string prefix = ResumeSidecarText(url, "");
  // Without the line feed after the empty validator, `head` stops exactly where the recorded
  // validator begins.
  const std::string_view head = std::string_view(prefix).substr(0, prefix.size() - 1);
  if (!text.starts_with(head) || !text.ends_with('\n')) return std::nullopt;
  // `head` ends in a blank and the text in a line feed, so the text is longer and the subtraction
  // cannot wrap.
  std::string_view validator = text.substr(head.size(), text.size() - head.size() - 1);
  if (validator.empty() || validator.find('\n') != std::string_view::npos) return std::nullopt;
  return std::string(validator);
}

}  // namespace velk::download
