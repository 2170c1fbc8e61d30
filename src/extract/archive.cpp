#include <string_view>

#include "extract/extract.h"
#include "sys/fs.h"

namespace velk::extract {

Status Archive(const std::string& archive, const std::string& dest) {
  VELK_TRY(sys::MakeDirs(dest, 0755));
  std::string_view name = archive;
  if (name.ends_with(".tar.gz") || name.ends_with(".tgz")) return TarGz(archive, dest);
  if (name.ends_with(".zip")) return Zip(archive, dest);
  return Error("unknown archive type: " + archive);
}

}  // namespace velk::extract
