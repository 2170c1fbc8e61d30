#include "installer/driver.h"

#include "base/path.h"
#include "base/text.h"
#include "download/download.h"
#include "installer/end_request.h"
#include "installer/flags.h"
#include "installer/net_settings.h"
#include "installer/ownership.h"
#include "installer/receipt.h"
#include "installer/stages.h"
#include "installer/staging.h"
#include "installer/test_point.h"
#include "installer/wipe.h"
#include "launcher/launcher.h"
#include "manifest/manifest.h"
#include "manifest/signature.h"
#include "platform/platform.h"
#include "sys/console.h"
#include "sys/fs.h"
#include "sys/http_retry.h"
#include "sys/install_dir.h"
#include "sys/interrupt.h"
#include "sys/url.h"

namespace velk::installer {

Result<platform::Edition> ParseEdition(std::string_view mode) {
  for (platform::Edition edition : {platform::Edition::kClient, platform::Edition::kServer}) {
    if (mode == platform::EditionName(edition)) return edition;
  }
  return Error("invalid Mode " + text::Quote(mode) +
               " baked at build time (expected client|server)");
}

int Fail(const Error& error) {
  sys::Err("ERROR: " + error.text() + "\n");
  // The shells' status for a program ended by Ctrl-C.
  return error.kind() == ErrorKind::kInterrupted ? 130 : 1;
}

namespace {

std::vector<std::string> ExistingPayloadFolders(const std::string& install_dir) {
  std::vector<std::string> folders;
  for (const std::string& name : PayloadNames()) {
    auto type = sys::TypeOf(path::Join({install_dir, name}));
    if (!type.ok() || *type != sys::FileType::kNone) folders.push_back(name);
  }
  return folders;
}

// What the build baked in, checked before the run does anything.
struct BuildChecked {
  platform::Edition edition;
  std::string api_key;
  std::vector<manifest::PublicKey> public_keys;
};

Result<BuildChecked> CheckBuild(const BuildSettings& settings) {
  BuildChecked build;
  build.api_key = std::string(settings.server_api_key);
  VELK_ASSIGN_OR_RETURN(build.edition, ParseEdition(settings.mode));
  if (Status key_ok = launcher::CheckKey(build.edition, build.api_key); !key_ok.ok()) {
    return Error::Wrap("invalid SERVER_API_KEY baked at build time", key_ok.error());
  }
  auto public_keys = manifest::ParsePublicKeys(settings.manifest_public_keys);
  if (!public_keys.ok()) {
    return Error::Wrap("invalid VELK_MANIFEST_PUBLIC_KEYS baked at build time",
                       public_keys.error());
  }
  build.public_keys = std::move(*public_keys);
  if (build.edition == platform::Edition::kServer && build.api_key.empty()) {
    sys::Err(
        "WARN: server installer was built without a SERVER_API_KEY \xe2\x80\x94 registered "
        "servers won't appear in the public directory until you re-run the installer with a "
        "key-bearing build.\n");
  }
  return build;
}

void PrintBanner(platform::Edition edition, const std::string& key, const std::string& install_dir,
                 const std::string& url) {
  const std::string edition_name(platform::EditionName(edition));
  sys::Out("Velk " + edition_name + " installer\n"
           "  Platform:   " + key + "\n"
           "  Install to: " + install_dir + "\n"
           "  Manifest:   " + sys::RedactUrl(url) + "\n"
           "\n");
}

// Only an empty folder or an installation is ours to write into; what
// the user keeps beside an installation stays, -force or not. Nothing is
// deleted here: the installer's own entries are moved aside at the switch
// and deleted only once the new installation is whole.
Status ClaimFolder(const std::string& install_dir, const Flags& flags) {
  auto survey = SurveyFolder(install_dir);
  if (!survey.ok()) return Error::Wrap("create install dir", survey.error());
  if (flags.force) {
    if (Status wipe_ok = CheckWipeTarget(install_dir); !wipe_ok.ok()) {
      return Error::Wrap("remove " + install_dir, wipe_ok.error());
    }
  }
  const Wipe wipe = flags.force ? Wipe::kForce : Wipe::kNo;
  VELK_TRY(CheckOwnership(install_dir, *survey, wipe));
  if (flags.force) sys::Out(KeptLine(survey->kept));

  if (Status made = sys::MakeDirs(install_dir, 0755); !made.ok()) {
    return Error::Wrap("create install dir", made.error());
  }
  return Ok();
}

// One installer per folder: the lock is held until the process ends,
// however it ends. A run that ended midway left the folder for us to put
// in order first, and a folder that a running Velk holds cannot be
// switched: that is said now, not after the downloads.
Result<std::unique_ptr<sys::FileLock>> LockAndPutInOrder(const Layout& layout) {
  auto lock = TakeLock(layout);
  if (!lock.ok()) return Error::Wrap("lock " + layout.dir, lock.error());
  if (!*lock) return Error("another installer is running in " + layout.dir);
  VELK_TRY(RepairInterrupted(layout));
  VELK_TRY(CheckMovable(layout, ExistingPayloadFolders(layout.dir)));
  return std::move(*lock);
}

struct Release {
  manifest::Manifest manifest;
  manifest::PlatformManifest platform_entry;
};

// The manifest, its entry for this platform, and (without -force) the
// check that it does not go back to an older version than the installed.
// A request to end stops the fetch, its retries and their pauses at once.
Result<Release> FetchRelease(const Flags& flags, const std::vector<manifest::PublicKey>& keys,
                             const NetSettings& net, const std::string& key,
                             const std::string& install_dir, EndRequest& stop) {
  sys::Out("\xe2\x80\xa2 Fetching manifest...\n");
  download::Cancel cancel;
  const EndRequest::Link stops_fetch(stop, cancel);
  auto fetched = manifest::FetchSigned(flags.url, keys, net.ManifestFetch(cancel));
  if (!fetched.ok() && fetched.error().kind() == ErrorKind::kInterrupted) return fetched.error();
  if (!fetched.ok()) return Error::Wrap("fetch manifest", fetched.error());
  const manifest::Manifest& m = *fetched;

  auto entry = m.Platforms->find(key);
  if (entry == m.Platforms->end()) return Error("manifest has no entry for platform " + key);
  Release release{m, entry->second};

  sys::Out("  Version " + m.Version + " (released " + m.ReleasedAt + ")\n\n");

  if (!flags.force) VELK_TRY(CheckNotOlder(install_dir, m.Version));
  return release;
}

// Everything after the flags, up to the installation's last line.
Status Install(const Flags& flags, const BuildSettings& settings, EndRequest& stop) {
  // A test variant shortens the network's waits.
  const NetSettings net = RunNetSettings();
  VELK_ASSIGN_OR_RETURN(BuildChecked build, CheckBuild(settings));
  VELK_ASSIGN_OR_RETURN(const std::string key, platform::TargetKey());
  std::string install_dir = flags.dir;
  if (install_dir.empty()) {
    VELK_ASSIGN_OR_RETURN(install_dir, platform::InstallDir(build.edition));
  }
  PrintBanner(build.edition, key, install_dir, flags.url);

  // Before anything is wiped or fetched: a folder the launcher cannot run
  // from would give an installation that never starts.
  VELK_TRY(launcher::CheckInstallDir(install_dir));
  VELK_TRY(ClaimFolder(install_dir, flags));
  const Layout layout = MakeLayout(install_dir);
  VELK_ASSIGN_OR_RETURN(const std::unique_ptr<sys::FileLock> lock, LockAndPutInOrder(layout));
  VELK_ASSIGN_OR_RETURN(Release release,
                        FetchRelease(flags, build.public_keys, net, key, install_dir, stop));

  // Nothing has been downloaded or changed yet.
  if (stop.IsSet()) return sys::Interrupted();
  return InstallStages({.layout = layout,
                        .manifest = std::move(release.manifest),
                        .platform_entry = std::move(release.platform_entry),
                        .edition = build.edition,
                        .api_key = build.api_key,
                        .replace = flags.force ? Replace::kAllOwned : Replace::kInstalled,
                        .manifest_url = flags.url,
                        .retry = net.retry,
                        .stop = stop});
}

}  // namespace

int Run(const std::vector<std::string>& args, const BuildSettings& settings) {
  const std::string program = args.empty() ? "velk-installer" : args[0];
  const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());

  ParsedFlags parsed = ParseFlags(rest, settings.default_manifest_url);
  switch (parsed.outcome) {
    case ParsedFlags::Outcome::kHelp:
      sys::Err(UsageText(program, settings.default_manifest_url));
      return 0;
    case ParsedFlags::Outcome::kBad:
      sys::Err(parsed.message + "\n" + UsageText(program, settings.default_manifest_url));
      return 2;
    case ParsedFlags::Outcome::kRun:
      break;
  }
  // Before any thread exists: every thread made later leaves the signals
  // to the watch. A request to end stops the downloads at once and the
  // rest of the run at its next safe point.
  download::Cancel cancel;
  EndRequest stop(cancel);
  auto interrupt = sys::InterruptWatch::Start([&stop] { stop.Set(); });
  if (!interrupt.ok()) return Fail(interrupt.error());
  if (Status installed = Install(parsed.flags, settings, stop); !installed.ok()) {
    return Fail(installed.error());
  }
  return 0;
}

}  // namespace velk::installer
