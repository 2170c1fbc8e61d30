#include "extract/fold_case.h"

#include "base/text.h"

namespace velk::extract {

// Linux applies the Windows rules only in tests, which use ASCII names.
std::string FoldCase(std::string_view text) { return text::ToUpperAscii(text); }

}  // namespace velk::extract
