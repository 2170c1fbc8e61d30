// What an installation is made of and where each piece lies in the install
// directory: the payloads with their manifest members, cache archives and
// folders, and the files inside them that the launcher points at. The
// plans, the launcher and the receipt read these rows, so a new payload is
// one row here and the manifest's fields that carry it.
#pragma once

#include <array>
#include <string>

#include "base/path.h"

namespace velk::platform {

// Where the manifest gives a payload's URL and digest.
enum class ManifestPart {
  kPlatformEntry,  // the entry of "platforms" for this build's key
  kRelease,        // the top level, the same for every platform
};

struct Payload {
  const char* label;          // what the user reads: "Downloading <label>"
  ManifestPart part;          // where its URL and digest are
  const char* url_member;     // the manifest's member names; the receipt
  const char* digest_member;  // records the digest under the same name
  // The optional sizes beside them: the archive's bytes, and the sum of
  // the sizes of the files inside it.
  const char* size_member;
  const char* unpacked_size_member;
  const char* archive;  // its file in the download cache
  const char* folder;   // below the install directory
};

inline constexpr Payload kPython = {
    .label = "Python runtime",
    .part = ManifestPart::kPlatformEntry,
    .url_member = "python_url",
    .digest_member = "python_sha256",
    .size_member = "python_size",
    .unpacked_size_member = "python_unpacked_size",
    .archive = "python.tar.gz",
    .folder = "python",
};
inline constexpr Payload kLibs = {
    .label = "Native libraries",
    .part = ManifestPart::kPlatformEntry,
    .url_member = "libs_url",
    .digest_member = "libs_sha256",
    .size_member = "libs_size",
    .unpacked_size_member = "libs_unpacked_size",
    .archive = "libs.tar.gz",
    .folder = "libs",
};
inline constexpr Payload kApp = {
    .label = "Velk app",
    .part = ManifestPart::kRelease,
    .url_member = "app_url",
    .digest_member = "app_sha256",
    .size_member = "app_size",
    .unpacked_size_member = "app_unpacked_size",
    .archive = "app.tar.gz",
    .folder = "app",
};

// In the order they are downloaded, unpacked and switched in.
inline constexpr std::array<Payload, 3> kPayloads = {kPython, kLibs, kApp};

// Below the install directory while a run downloads; removed at its end.
inline constexpr char kCacheFolder[] = ".cache";

// The installer's journal of a switch in progress: while it exists the
// folder may hold a mix of two versions, and the launch script refuses to
// start the application.
inline constexpr char kSwitchJournal[] = ".switch";

// A name that differs between the Windows and the POSIX builds of a
// payload or of the launcher.
struct PerFlavor {
  const char* windows;
  const char* posix;
  const char* For(path::Flavor f) const { return f == path::Flavor::kWindows ? windows : posix; }
};

inline constexpr PerFlavor kLaunchScript = {"launch.bat", "launch.sh"};
// Beside the launch script: removes what the installer made.
inline constexpr PerFlavor kUninstallScript = {"uninstall.bat", "uninstall.sh"};
// Inside kPython's folder.
inline constexpr PerFlavor kInterpreter = {"python.exe", "bin/python3"};
// Inside kLibs' folder; the application loads it by the path it is given.
inline constexpr PerFlavor kOpusLibrary = {"opus.dll", "libopus.so.0"};
// Inside kApp's folder.
inline constexpr char kIcon[] = "kelspire/images/app_icon.png";
// The application stages its own update beside its folder, under the
// folder's name with this suffix; the launch script swaps it in.
inline constexpr char kUpdateSuffix[] = ".new";

// What the launcher refers to, relative to the install directory and in
// the flavor's form ("python\python.exe", "python/bin/python3").
struct LaunchPaths {
  std::string script;       // the launch script
  std::string interpreter;  // what the script runs
  std::string libs;         // first on the search paths
  std::string opus_library;
  std::string app;         // the working folder
  std::string app_update;  // the staged application update
  std::string icon;        // the shortcuts' icon
};

LaunchPaths LaunchPathsFor(path::Flavor f);

}  // namespace velk::platform
