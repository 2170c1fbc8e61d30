/*
 * Asks Windows how many bytes the calling user may still write on the volume that holds a path,
 * then for that volume's root as a name to show. Only the first query can fail the call.
 */
#include "sys/free_space.h"

#include <windows.h>

#include <vector>

#include "sys/utf16_win.h"

namespace velk::sys {

Result<VolumeSpace> FreeSpace(const std::string& p) {
  const std::wstring wp = WinPath(p);
  ULARGE_INTEGER available;
  if (!GetDiskFreeSpaceExW(wp.c_str(), &available, nullptr, nullptr)) {
    const DWORD err = GetLastError();
    return Error("free space " + p + ": " + WinErrorText(err), ErrorKind::kGeneric,
                 static_cast<long>(err));
  }
  VolumeSpace space;
  space.available = available.QuadPart;
  // The volume's root ("C:\"); the path itself where the system cannot say.
  std::vector<wchar_t> root(wp.size() + 2);
  if (GetVolumePathNameW(wp.c_str(), root.data(), static_cast<DWORD>(root.size()))) {
    space.volume = Narrow(root.data());
    if (space.volume.rfind("\\\\?\\UNC\\", 0) == 0) {
      space.volume = "\\\\" + space.volume.substr(8);
    } else if (space.volume.rfind("\\\\?\\", 0) == 0) {
      space.volume = space.volume.substr(4);
    }
  } else {
    space.volume = p;
  }
  return space;
}

}  // namespace velk::sys
