// Release versions in the order semantic versioning gives them: dotted
// numbers, then an optional pre-release after "-" (which comes before the
// release itself), then optional build data after "+" (ignored).
#pragma once

#include <string_view>

namespace velk::version {

enum class Order { kOlder, kSame, kNewer, kUnknown };

// Where `a` stands against `b`. A leading "v" is allowed; missing trailing
// numbers count as zero (1.2 is 1.2.0). When either text is not such a
// version the order is kUnknown.
Order Compare(std::string_view a, std::string_view b);

}  // namespace velk::version
