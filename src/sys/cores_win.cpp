#include "sys/cores.h"

#include <windows.h>

#include <bit>

namespace velk::sys {

unsigned UsableCores() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
    return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
  // A process spread over several processor groups has no one mask to
  // give; it may then use every processor.
  const DWORD active = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return active > 0 ? static_cast<unsigned>(active) : 1;
}

}  // namespace velk::sys
