/*
 * Joins the folder and file names of layout.h into the relative paths the launcher needs, in the
 * form of the flavor passed in, which need not be the build's own.
 */
#include "platform/layout.h"

namespace velk::platform {

LaunchPaths LaunchPathsFor(path::Flavor f) {
  auto in = [f](const char* folder, const char* name) { return path::Join(f, {folder, name}); };
  return LaunchPaths{
      .script = kLaunchScript.For(f),
      .interpreter = in(kPython.folder, kInterpreter.For(f)),
      .libs = path::Join(f, {kLibs.folder}),
      .opus_library = in(kLibs.folder, kOpusLibrary.For(f)),
      .app = path::Join(f, {kApp.folder}),
      .app_update = std::string(kApp.folder) + kUpdateSuffix,
      .icon = in(kApp.folder, kIcon),
  };
}

}  // namespace velk::platform
