// How many threads of work the machine gives this process.
#pragma once

namespace velk::sys {

// The processors this process may run on (its affinity mask where the
// system has one, so that `taskset` and container limits are respected);
// at least 1.
unsigned UsableCores();

}  // namespace velk::sys
