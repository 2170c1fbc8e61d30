#include <windows.h>

#include "extract/fold_case.h"
#include "sys/utf16_win.h"

namespace velk::extract {

// The invariant upper-case mapping works per UTF-16 unit, like the table
// NTFS compares names with; it does not depend on the user's language (a
// Turkish locale would otherwise turn "i" into a dotted capital I).
std::string FoldCase(std::string_view text) {
  std::wstring w = sys::Widen(text);
  if (w.empty()) return std::string(text);
  std::wstring up(w.size(), L'\0');
  int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, w.data(),
                        static_cast<int>(w.size()), up.data(), static_cast<int>(up.size()),
                        nullptr, nullptr, 0);
  if (n <= 0) {
    for (wchar_t& c : w) if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    return sys::Narrow(w);
  }
  up.resize(static_cast<size_t>(n));
  return sys::Narrow(up);
}

}  // namespace velk::extract
