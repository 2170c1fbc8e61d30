// Ctrl-C and the other requests to end a console program (SIGTERM and
// SIGHUP; on Windows Ctrl-Break and the console's closing) turned from an
// end of the process at any instruction into a request that the run answers
// at its own safe points: downloads stop, staging is removed, a switch of
// the installation completes or rolls back first.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"

namespace velk::sys {

class InterruptWatch {
 public:
  // Starts watching. `on_interrupt` runs once, at the first request, on a
  // thread of the watch's own: it must only tell the run to stop (set a
  // flag, wake a wait), never stop it itself.
  //
  // On POSIX the three signals are blocked in the calling thread, which
  // must be the only thread of the process so far: threads made later
  // inherit the block, so that the watch's thread alone takes them.
  // Programs the process starts get a clear signal mask of their own.
  static Result<std::unique_ptr<InterruptWatch>> Start(std::function<void()> on_interrupt);

  // Stops watching: what follows is left to the system's defaults again.
  virtual ~InterruptWatch() = default;

  // A request to end has come.
  virtual bool interrupted() const = 0;
};

// What the run ends with once it has stopped for a request to end.
inline Error Interrupted() { return Error("interrupted", ErrorKind::kInterrupted); }

}  // namespace velk::sys
