// How the C library's allocator gives memory back to the system.
#pragma once

namespace velk::sys {

// Called once at the start, before any other thread: blocks of a MiB and
// more come from the system and go back to it when freed. glibc otherwise
// raises that threshold to the largest block freed so far (a runtime's
// index text, read once), and every smaller block after it comes from
// heaps that keep what they once held: an unpacking of many segments then
// holds far more memory than it uses.
void ReturnLargeBlocks();

}  // namespace velk::sys
