/*
 * Closes each file at once on the caller's thread, which leaves Drain nothing to wait for.
 */
#include "extract/closer.h"

namespace velk::extract {

struct FileCloser::Pool {};

FileCloser::FileCloser() = default;
FileCloser::~FileCloser() = default;

void FileCloser::Close(std::unique_ptr<sys::File> file) {
  if (file) (void)file->Close();
}

void FileCloser::Drain() {}

}  // namespace velk::extract
