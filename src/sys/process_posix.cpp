/*
 * Runs a program with posix_spawnp and waits for it to end. RunProgram builds the argument array,
 * then takes the child's file set-up from SpawnActions and its signal mask from CleanSignals,
 * whose destructors release both on each way out. A failed start, a non-zero exit and a death by
 * signal each become an Error.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sys/process.h"

extern char** environ;

namespace velk::sys {
namespace {

class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

// Spawn attributes that give the child an empty signal mask: the installer
// blocks the signals to end in all its threads (a watch thread takes them),
// and a child must not inherit that and become deaf to Ctrl-C.
class CleanSignals {
 public:
  CleanSignals() {
    // Kept apart from ok_: once init has succeeded the attributes must be destroyed, even if a
    // later step fails.
    made_ = posix_spawnattr_init(&attr_) == 0;
    sigset_t none;
    sigemptyset(&none);
    // The mask takes effect only with the POSIX_SPAWN_SETSIGMASK flag; without it the child would
    // inherit the caller's mask.
    ok_ = made_ && posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
          posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK) == 0;
  }
  ~CleanSignals() {
    if (made_) posix_spawnattr_destroy(&attr_);
  }
  CleanSignals(const CleanSignals&) = delete;
  CleanSignals& operator=(const CleanSignals&) = delete;

  bool ok() const { return ok_; }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool made_ = false;
  bool ok_ = false;
};

}  // namespace

Status RunProgram(const std::string& program, const std::vector<std::string>& args) {
  // Own copies, since the spawn call wants mutable char pointers. The pointers are taken only
  // after the last string is in, because a growing vector would move the texts.
  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) {
    // The child reads each argument up to its first NUL, so the rest would be lost silently.
    if (a.find('\0') != std::string::npos) {
      return Error(program + ": an argument holds a NUL character");
    }
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  SpawnActions actions;
  CleanSignals attributes;
  // The opens happen in the child, on descriptors 0 and 1. Descriptor 2 is not named, so the child
  // writes its errors to ours.
  if (!actions.ok() || !attributes.ok() ||
      posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0) != 0) {
    return Error("start " + program + ": cannot prepare the child's files");
  }
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(),
                        environ);
  if (rc == ENOENT) {
    return Error(program + ": executable file not found in $PATH", ErrorKind::kNotFound,
                 rc);
  }
  if (rc != 0) {
    return Error("start " + program + ": " + strerror(rc),
                 rc == EACCES ? ErrorKind::kAccessDenied : ErrorKind::kGeneric, rc);
  }
  int status = 0;
  // A signal handled during the wait gives EINTR while the child still runs, so the wait starts
  // again.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error("wait for " + program + ": " + strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return Error(program + ": exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    return Error(program + ": killed by signal " + std::to_string(WTERMSIG(status)));
  }
  return Ok();
}

}  // namespace velk::sys
