// A bounded pipe of bytes from one thread to another: an archive is unpacked
// on one thread while another receives it from the network.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "archive/source.h"
#include "base/error.h"

namespace velk::extract {

class BytePipe final : public archive::ByteSource {
 public:
  explicit BytePipe(size_t capacity);
  BytePipe(const BytePipe&) = delete;
  BytePipe& operator=(const BytePipe&) = delete;

  // Writer: copies all of `bytes` in, waiting while the pipe is full. False
  // once the reader has closed its end: the bytes are not wanted.
  bool Write(std::span<const char> bytes);
  // Writer: the stream is complete; the reader gets what is buffered, then
  // its end.
  void CloseWrite();
  // Writer: the stream broke; the reader's next Read fails with `cause`,
  // whatever is still buffered.
  void Fail(Error cause);

  // Reader: waits for bytes; 0 at the end of a complete stream.
  Result<size_t> Read(std::span<char> out) override;
  // Reader: no more reads. A writer waiting for room is released, and every
  // Write from now on returns false.
  void CloseRead();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::unique_ptr<char[]> ring_;
  const size_t capacity_;
  size_t head_ = 0;  // where the next byte is read
  size_t size_ = 0;
  bool write_closed_ = false;
  bool read_closed_ = false;
  std::optional<Error> failure_;
};

}  // namespace velk::extract
