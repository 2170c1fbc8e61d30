// Closes the files that extraction wrote.
#pragma once

#include <memory>

#include "sys/fs.h"

namespace velk::extract {

// On Windows, closing a freshly written file is where virus scanners do
// their work (milliseconds per file), so files are closed on a few
// background threads while the next ones are written. Elsewhere a file is
// closed at once. Close results are ignored: the data is already written.
class FileCloser {
 public:
  FileCloser();
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  // Returns once every file handed over is closed.
  ~FileCloser();

  void Close(std::unique_ptr<sys::File> file);

  // Waits until every file handed over so far is closed (before something
  // that a pending close could get in the way of, such as removing a file).
  void Drain();

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace velk::extract
