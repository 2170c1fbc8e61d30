/*
 * Asks the shell for a known folder's path and converts it with Narrow, giving the empty text on
 * failure.
 */
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "sys/known_folders.h"
#include "sys/utf16_win.h"

namespace velk::sys {
namespace {

class CoTaskText {
 public:
  CoTaskText() = default;
  // The caller must free the shell's text even when the call failed; CoTaskMemFree accepts null.
  ~CoTaskText() { CoTaskMemFree(p_); }
  // A copy would free the same text twice.
  CoTaskText(const CoTaskText&) = delete;
  CoTaskText& operator=(const CoTaskText&) = delete;

  PWSTR* out() { return &p_; }
  const wchar_t* get() const { return p_; }

 private:
  PWSTR p_ = nullptr;
};

std::string KnownFolder(REFKNOWNFOLDERID id) {
  CoTaskText p;
  if (FAILED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, p.out())) ||
      p.get() == nullptr) {
    return "";
  }
  return Narrow(p.get());
}

}  // namespace

std::string DesktopDir() { return KnownFolder(FOLDERID_Desktop); }

std::string ProgramsDir() { return KnownFolder(FOLDERID_Programs); }

}  // namespace velk::sys
