#include "sys/heap.h"

namespace velk::sys {

// The Windows heap already takes blocks of about half a MiB and more
// straight from the system and gives them back when they are freed.
void ReturnLargeBlocks() {}

}  // namespace velk::sys
