// What -force may wipe. Removing a filesystem root, a share's root or the
// user's home directory would destroy far more than an installation, and a
// mistyped -dir is all it takes, so those are refused outright.
#pragma once

#include <string>

#include "base/error.h"
#include "base/path.h"

namespace velk::installer {

// True for "/", "C:\", "\\host\share\" and the like (absolute, clean).
bool IsFilesystemRoot(path::Flavor f, const std::string& abs_clean);

// Same directory, by absolute clean paths; Windows ignores letter case.
bool SamePath(path::Flavor f, const std::string& a, const std::string& b);

// An error that says why `dir` must not be wiped, or success.
Status CheckWipeTarget(const std::string& dir);

}  // namespace velk::installer
