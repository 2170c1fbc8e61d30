#include "sys/heap.h"

#include <malloc.h>

namespace velk::sys {

void ReturnLargeBlocks() {
  // Smaller blocks, a segment's bytes and the unpacking's buffers among
  // them, are taken and freed too often to cost a system call each.
  (void)mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

}  // namespace velk::sys
