// Letter-case folding as the Windows file system compares names.
#pragma once

#include <string>
#include <string_view>

namespace velk::extract {

// An upper-case form of a UTF-8 text for comparing names without regard to
// case. The Windows build asks the system; elsewhere only ASCII is folded.
std::string FoldCase(std::string_view text);

}  // namespace velk::extract
