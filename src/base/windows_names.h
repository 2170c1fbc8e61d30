// Which names Windows takes as they stand: pure rules, judged from the text
// alone, so that an archive's entries and an install folder are judged the
// same way on every host.
#pragma once

#include <string_view>

namespace velk::path {

// The name without the dots and blanks at its end, which Windows drops
// from a path element.
std::string_view TrimTrailingDotsAndBlanks(std::string_view s);

// Why Windows would not take `name` (split at both slashes) as it stands:
// an element reaches a device (CON, NUL, COM1, "nul.txt", "Aux  " ...) or
// an alternate data stream (a colon), or ends in a dot or a blank without
// being "." or "..". Empty when Windows takes the name.
std::string_view WindowsNameProblem(std::string_view name);

// True when WindowsNameProblem finds one.
bool HasReservedWindowsElement(std::string_view name);

}  // namespace velk::path
