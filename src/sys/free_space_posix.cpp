#include "sys/free_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "base/path.h"
#include "sys/fs.h"

namespace velk::sys {
namespace {

Error OsError(const char* op, const std::string& p, int err) {
  return Error(std::string(op) + " " + p + ": " + std::strerror(err), ErrorKind::kGeneric, err);
}

// The mount point above `abs`: the highest folder on the way up that is
// still on the same device.
std::string MountPoint(const std::string& abs, dev_t dev) {
  std::string at = abs;
  while (at != "/") {
    const std::string parent = path::Dir(at);
    struct stat st;
    if (::stat(parent.c_str(), &st) != 0 || st.st_dev != dev) break;
    at = parent;
  }
  return at;
}

}  // namespace

Result<VolumeSpace> FreeSpace(const std::string& p) {
  struct statvfs vfs;
  if (::statvfs(p.c_str(), &vfs) != 0) return OsError("statvfs", p, errno);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return OsError("stat", p, errno);
  VELK_ASSIGN_OR_RETURN(std::string abs, AbsPath(p));
  VolumeSpace space;
  space.volume = MountPoint(abs, st.st_dev);
  space.available = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
  return space;
}

}  // namespace velk::sys
