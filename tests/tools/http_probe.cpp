// Drives the HTTP client layer alone for the end-to-end tests: one GET with
// the given limits, the body read to its end through a 32 KiB buffer.
//
//   http_probe URL [TOTAL_MS [STALL_MS]]
//
// Prints "status N", "length N" (-1 when none), then "bytes N", "crc32 X"
// and, for bodies of up to 256 bytes, "body TEXT" with bytes outside
// printable ASCII as \xNN. On failure prints "error TEXT" and "kind NAME".
// Exit: 0 body read to its end, 3 the request failed, 4 reading the body
// failed, 2 bad arguments.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sys/http.h"

namespace {

const char* KindName(velk::ErrorKind kind) {
  switch (kind) {
    case velk::ErrorKind::kGeneric: return "generic";
    case velk::ErrorKind::kNotFound: return "not_found";
    case velk::ErrorKind::kExists: return "exists";
    case velk::ErrorKind::kAccessDenied: return "access_denied";
    case velk::ErrorKind::kTimeout: return "timeout";
    case velk::ErrorKind::kStalled: return "stalled";
    case velk::ErrorKind::kUnexpectedEnd: return "unexpected_end";
    case velk::ErrorKind::kFormat: return "format";
    case velk::ErrorKind::kNetwork: return "network";
    case velk::ErrorKind::kCancelled: return "cancelled";
    case velk::ErrorKind::kTooLarge: return "too_large";
    case velk::ErrorKind::kInterrupted: return "interrupted";
    case velk::ErrorKind::kDigest: return "digest";
  }
  return "unknown";
}

int Fail(const velk::Error& e, int code) {
  std::printf("error %s\nkind %s\n", e.text().c_str(), KindName(e.kind()));
  return code;
}

bool ParseMs(const char* text, long long& out) {
  char* end = nullptr;
  out = std::strtoll(text, &end, 10);
  return *text != '\0' && *end == '\0' && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  long long total = 0, stall = 0;
  if (argc < 2 || argc > 4 || (argc > 2 && !ParseMs(argv[2], total)) ||
      (argc > 3 && !ParseMs(argv[3], stall))) {
    std::fprintf(stderr, "usage: http_probe URL [TOTAL_MS [STALL_MS]]\n");
    return 2;
  }
  velk::sys::HttpOptions options;
  options.total_timeout = std::chrono::milliseconds(total);
  options.stall_timeout = std::chrono::milliseconds(stall);
  velk::Result<velk::sys::HttpResponse> response =
      velk::sys::HttpGet(argv[1], options);
  if (!response.ok()) return Fail(response.error(), 3);
  std::printf("status %d\nlength %lld\n", response->status,
              static_cast<long long>(response->content_length));
  std::fflush(stdout);

  std::vector<char> buffer(32 * 1024);
  std::string head;
  long long bytes = 0;
  uLong crc = crc32(0, nullptr, 0);
  while (true) {
    velk::Result<size_t> n = response->body->Read(buffer);
    if (!n.ok()) {
      std::printf("bytes %lld\n", bytes);
      return Fail(n.error(), 4);
    }
    if (*n == 0) break;
    bytes += static_cast<long long>(*n);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()),
                static_cast<uInt>(*n));
    if (head.size() <= 256) head.append(buffer.data(), std::min<size_t>(*n, 257));
  }
  std::printf("bytes %lld\ncrc32 %08lx\n", bytes, static_cast<unsigned long>(crc));
  if (bytes <= 256) {
    std::string shown;
    for (unsigned char c : head) {
      if (c >= 0x20 && c < 0x7f && c != '\\') {
        shown += static_cast<char>(c);
      } else {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\x%02x", c);
        shown += esc;
      }
    }
    std::printf("body %s\n", shown.c_str());
  }
  return 0;
}
