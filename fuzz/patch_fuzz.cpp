// A patch archive comes from the server beside the archive it stands for,
// and the installer makes files from what it says: any text decodes or
// fails without crashing; what decodes holds its lines in the one text they
// have, decodes to itself once encoded again, and puts its frames inside
// the file; any bytes as a frame, with or without a reference, decompress
// to exactly the bytes asked for or fail. The lines travel compressed, so
// the input is also taken as lines (up to its first NUL, which no line may
// hold) followed by the data part, and compressed here, for mutations to
// reach the line reader.
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/patch.h"
#include "archive/zstd_frame.h"
#include "memory_source.h"
#include "support/zstd_builder.h"

namespace {

namespace archive = velk::archive;

// The earlier file of the frames in fuzz/corpus/patch that were made
// against one (zstd --patch-from).
constexpr std::string_view kReference =
    "import os\n"
    "import sys\n"
    "\n"
    "def main(argv):\n"
    "    for name in argv[1:]:\n"
    "        print(name, os.path.getsize(name))\n"
    "    return 0\n"
    "\n"
    "if __name__ == \"__main__\":\n"
    "    sys.exit(main(sys.argv))\n";

// What the fuzzer may make a frame decompress to: memory stays small.
constexpr uint64_t kMaxMade = 1 << 20;

// What DecodePatch gave for a file of `file_size` bytes whose text part is
// `text`.
void CheckDecoded(const archive::Patch& patch, std::string_view text, uint64_t file_size) {
  if (patch.text_size != text.size() || patch.text_size + patch.data_size != file_size)
    __builtin_trap();
  uint64_t offset = 0;
  for (const archive::PatchEntry& e : patch.entries) {
    if (e.op != archive::PatchOp::kPatched && e.op != archive::PatchOp::kWhole) continue;
    if (e.offset != offset || e.length > patch.data_size - offset) __builtin_trap();
    offset += e.length;
  }
  if (offset != patch.data_size) __builtin_trap();

  // The two lines and what the frame makes are those the patch encodes to.
  const std::string lines = archive::EncodePatchLines(patch);
  const size_t head_bytes = text.find('\n', text.find('\n') + 1) + 1;
  if (!text.starts_with(archive::PatchHead(text.size() - head_bytes, lines.size())))
    __builtin_trap();
  std::string made(lines.size(), '\0');
  const size_t n =
      ZSTD_decompress(made.data(), made.size(), text.data() + head_bytes, text.size() - head_bytes);
  if (ZSTD_isError(n) || n != lines.size() || made != lines) __builtin_trap();

  archive::Patch again = patch;
  const std::string encoded = velk::test::EncodePatch(again);
  auto back = archive::DecodePatch(encoded, encoded.size() + patch.data_size);
  if (!back.ok() || !(*back == again)) __builtin_trap();
}

// The input as a patch file.
void CheckPatch(std::string_view input) {
  auto text_size = archive::PatchTextSize(input.substr(0, archive::kMaxPatchHead));
  if (!text_size.ok() || *text_size > input.size()) return;
  const std::string_view text = input.substr(0, *text_size);
  auto patch = archive::DecodePatch(text, input.size());
  if (patch.ok()) CheckDecoded(*patch, text, input.size());
}

// The input as the lines a frame makes, then the data part.
void CheckLines(std::string_view input) {
  const size_t nul = input.find('\0');
  const std::string_view lines = input.substr(0, nul);
  const uint64_t data = nul == std::string_view::npos ? 0 : input.size() - nul - 1;
  const std::string frame = velk::test::ZstdFrame(lines);
  const std::string text = archive::PatchHead(frame.size(), lines.size()) + frame;
  auto patch = archive::DecodePatch(text, text.size() + data);
  if (patch.ok()) CheckDecoded(*patch, text, text.size() + data);
}

void CheckFrame(const uint8_t* data, size_t size, std::string_view reference) {
  const unsigned long long declared = ZSTD_getFrameContentSize(data, size);
  // A size the header gives gets past the first check and into zstd.
  const uint64_t expected = declared <= kMaxMade ? declared : size;
  velk::fuzz::MemorySource source(data, size, 97);
  uint64_t made = 0;
  const velk::Status status =
      archive::DecompressFrame(source, reference, expected, [&](std::string_view piece) {
        made += piece.size();
        if (made > expected) __builtin_trap();
        return velk::Ok();
      });
  if (status.ok() && made != expected) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckPatch(input);
  CheckLines(input);
  CheckFrame(data, size, {});
  CheckFrame(data, size, kReference);
  return 0;
}
