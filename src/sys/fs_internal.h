// Helpers shared by the per-platform file-system files.
#pragma once

#include <string>

namespace velk::sys {

// "." or a path that ends in a separator followed by ".": removing such a
// tree would remove the directory we stand in.
bool EndsInDotElement(const std::string& p);

}  // namespace velk::sys
