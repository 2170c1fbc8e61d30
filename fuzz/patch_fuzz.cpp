// A patch archive comes from the server beside the archive it stands for,
// and the installer makes files from what it says: any text decodes or
// fails without crashing, what decodes is its own encoding and puts its
// frames inside the file; any bytes as a frame, with or without a
// reference, decompress to exactly the bytes asked for or fail.
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/patch.h"
#include "archive/zstd_frame.h"
#include "memory_source.h"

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

void CheckText(std::string_view input) {
  auto text_size = archive::PatchTextSize(input.substr(0, archive::kMaxPatchHead));
  if (!text_size.ok() || *text_size > input.size()) return;
  const std::string_view text = input.substr(0, *text_size);
  auto patch = archive::DecodePatch(text, input.size());
  if (!patch.ok()) return;
  if (archive::EncodePatch(*patch) != text) __builtin_trap();
  if (patch->text_size + patch->data_size != input.size()) __builtin_trap();
  uint64_t offset = 0;
  for (const archive::PatchEntry& e : patch->entries) {
    if (e.op != archive::PatchOp::kPatched && e.op != archive::PatchOp::kWhole) continue;
    if (e.offset != offset || e.length > patch->data_size - offset) __builtin_trap();
    offset += e.length;
  }
  if (offset != patch->data_size) __builtin_trap();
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
  CheckText(std::string_view(reinterpret_cast<const char*>(data), size));
  CheckFrame(data, size, {});
  CheckFrame(data, size, kReference);
  return 0;
}
