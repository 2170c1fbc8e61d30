// What the POSIX stat calls give, as sys describes a file.
#pragma once

#include <sys/stat.h>

#include "sys/fs.h"

namespace velk::sys {

inline FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.perm = static_cast<unsigned>(st.st_mode) & 07777;
  info.mtime = UnixTime{st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)};
  if (S_ISREG(st.st_mode)) {
    info.type = FileType::kFile;
    info.size = static_cast<uint64_t>(st.st_size);
  } else if (S_ISDIR(st.st_mode)) {
    info.type = FileType::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    info.type = FileType::kSymlink;
  } else {
    info.type = FileType::kOther;
  }
  return info;
}

}  // namespace velk::sys
