#include "extract/fold_case.h"

namespace velk::extract {

// Linux applies the Windows rules only in tests, which use ASCII names.
std::string FoldCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace velk::extract
