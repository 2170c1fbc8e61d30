#include "sys/cores.h"

#include <sched.h>
#include <unistd.h>

namespace velk::sys {

unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  // A mask larger than cpu_set_t (over 1024 processors) fails above: then
  // the processors online are the best answer left.
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

}  // namespace velk::sys
