#include "base/path.h"
#include "base/text.h"
#include "launcher/internal.h"
#include "sys/console.h"
#include "sys/cwd.h"
#include "sys/env.h"
#include "sys/fs.h"
#include "sys/process.h"

namespace velk::launcher {

std::string homeDir() {
  auto home = sys::HomeDir();
  return home.ok() ? home.value() : "";
}

Result<std::string> absoluteInstallDir(const std::string& given) {
  const std::string dir = WithoutLongPathPrefix(path::kNative, given);
  if (path::IsAbs(dir)) return dir;
  VELK_ASSIGN_OR_RETURN(std::string cwd, sys::CurrentDir());
  return absoluteDir(path::kNative, cwd, dir);
}

Status writeScript(const std::string& path, const std::string& label, const std::string& data,
                   unsigned perm) {
  auto file = sys::OpenFile(path, sys::OpenMode::kWriteCreateTruncate, perm);
  if (!file.ok()) return Error::Wrap("write " + label, file.error());
  Status st = (*file)->Write(data);
  if (!st.ok()) return Error::Wrap("write " + label, st.error());
  st = (*file)->Close();
  if (!st.ok()) return Error::Wrap("write " + label, st.error());
  return Ok();
}

void warnShortcut(const std::string& path, const Error& error) {
  sys::Err(text::Printf("  warning: could not create shortcut %s: %s\n", path.c_str(),
                        error.text().c_str()));
}

Status makeWindowsShortcut(const std::string& shortcut, const std::string& target,
                           const std::string& working_dir, const std::string& icon) {
  return sys::RunProgram("powershell", {"-NoProfile", "-Command",
                                        shortcutCommand(shortcut, target, working_dir, icon)});
}

}  // namespace velk::launcher
