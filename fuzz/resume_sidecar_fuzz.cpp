// A resume sidecar is read back from disk, where anything may stand in
// its place: any text must parse without crashing, and a validator is
// taken only from exactly the text this program writes for that URL.
//   input: URL "\n" SIDECAR
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "download/resume_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using velk::download::ParseResumeSidecar;
  using velk::download::ResumeSidecarText;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\n');
  const std::string_view url = input.substr(0, cut);
  const std::string_view text = cut == std::string_view::npos ? "" : input.substr(cut + 1);
  const std::optional<std::string> validator = ParseResumeSidecar(text, url);
  if (validator && ResumeSidecarText(url, *validator) != text) __builtin_trap();
  // What this program writes, it reads back.
  if (!text.empty() && text.find('\n') == std::string_view::npos &&
      ParseResumeSidecar(ResumeSidecarText(url, text), url) != std::optional<std::string>(text)) {
    __builtin_trap();
  }
  return 0;
}
