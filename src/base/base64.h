// Base64 (the standard alphabet) as publishers' tools write it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velk::base64 {

// Decodes `text`. ASCII white space anywhere is skipped, so that line-wrapped
// output and a final line feed pass; "=" padding may be present or left
// out. Anything else that is not strict base64 (a foreign character, "="
// inside the text, leftover bits that are not zero) gives nothing.
std::optional<std::string> Decode(std::string_view text);

}  // namespace velk::base64
