#include "installer/driver.h"

#include "base/path.h"
#include "base/text.h"
#include "download/download.h"
#include "installer/flags.h"
#include "installer/net_settings.h"
#include "installer/ownership.h"
#include "installer/receipt.h"
#include "installer/staging.h"
#include "installer/stages.h"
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
  const Flags& flags = parsed.flags;
  // Before any thread exists: every thread made later leaves the signals
  // to the watch. A request to end stops the downloads at once and the
  // rest of the run at its next safe point.
  download::Cancel cancel;
  auto interrupt = sys::InterruptWatch::Start([&cancel] { cancel.Set(); });
  if (!interrupt.ok()) return Fail(interrupt.error());
  // A test variant shortens the network's waits.
  const NetSettings net = RunNetSettings();
  const std::string api_key(settings.server_api_key);

  auto parsed_edition = ParseEdition(settings.mode);
  if (!parsed_edition.ok()) return Fail(parsed_edition.error());
  const platform::Edition edition = *parsed_edition;
  if (Status key_ok = launcher::CheckKey(edition, api_key); !key_ok.ok()) {
    return Fail(Error::Wrap("invalid SERVER_API_KEY baked at build time", key_ok.error()));
  }
  auto public_keys = manifest::ParsePublicKeys(settings.manifest_public_keys);
  if (!public_keys.ok()) {
    return Fail(
        Error::Wrap("invalid VELK_MANIFEST_PUBLIC_KEYS baked at build time", public_keys.error()));
  }
  if (edition == platform::Edition::kServer && api_key.empty()) {
    sys::Err(
        "WARN: server installer was built without a SERVER_API_KEY \xe2\x80\x94 registered "
        "servers won't appear in the public directory until you re-run the installer with a "
        "key-bearing build.\n");
  }

  auto key = platform::TargetKey();
  if (!key.ok()) return Fail(key.error());

  std::string install_dir = flags.dir;
  if (install_dir.empty()) {
    auto dir = platform::InstallDir(edition);
    if (!dir.ok()) return Fail(dir.error());
    install_dir = *dir;
  }

  const std::string edition_name(platform::EditionName(edition));
  sys::Out("Velk " + edition_name + " installer\n"
           "  Platform:   " + *key + "\n"
           "  Install to: " + install_dir + "\n"
           "  Manifest:   " + sys::RedactUrl(flags.url) + "\n"
           "\n");

  // Before anything is wiped or fetched: a folder the launcher cannot run
  // from would give an installation that never starts.
  if (Status runnable = launcher::CheckInstallDir(install_dir); !runnable.ok()) {
    return Fail(runnable.error());
  }

  // Only an empty folder or an installation is ours to write into; what
  // the user keeps beside an installation stays, -force or not.
  auto survey = SurveyFolder(install_dir);
  if (!survey.ok()) return Fail(Error::Wrap("create install dir", survey.error()));
  if (flags.force) {
    // Nothing is deleted yet: the installer's own entries are moved aside
    // at the switch and deleted only once the new installation is whole.
    sys::Out("\xe2\x80\xa2 Removing existing install...\n");
    if (Status wipe_ok = CheckWipeTarget(install_dir); !wipe_ok.ok()) {
      return Fail(Error::Wrap("remove " + install_dir, wipe_ok.error()));
    }
  }
  const Wipe wipe = flags.force ? Wipe::kForce : Wipe::kNo;
  if (Status ours = CheckOwnership(install_dir, *survey, wipe); !ours.ok()) {
    return Fail(ours.error());
  }
  if (flags.force) sys::Out(KeptLine(survey->kept));

  if (Status made = sys::MakeDirs(install_dir, 0755); !made.ok()) {
    return Fail(Error::Wrap("create install dir", made.error()));
  }

  // One installer per folder: the lock is held until the process ends,
  // however it ends.
  const Layout layout = MakeLayout(install_dir);
  auto lock = TakeLock(layout);
  if (!lock.ok()) return Fail(Error::Wrap("lock " + install_dir, lock.error()));
  if (!*lock) return Fail(Error("another installer is running in " + install_dir));

  // A run that ended midway left the folder for us to put in order first.
  if (Status repaired = RepairInterrupted(layout); !repaired.ok()) {
    return Fail(repaired.error());
  }
  // A folder that a running Velk holds cannot be switched: say so now, not
  // after the downloads.
  if (Status movable = CheckMovable(layout, ExistingPayloadFolders(install_dir));
      !movable.ok()) {
    return Fail(movable.error());
  }
  const Replace replace = flags.force ? Replace::kAllOwned : Replace::kInstalled;

  sys::Out("\xe2\x80\xa2 Fetching manifest...\n");
  auto fetched = manifest::FetchSigned(flags.url, *public_keys, net.ManifestFetch());
  if (!fetched.ok()) return Fail(Error::Wrap("fetch manifest", fetched.error()));
  const manifest::Manifest& m = *fetched;

  auto entry = m.Platforms->find(*key);
  if (entry == m.Platforms->end()) {
    return Fail(Error("manifest has no entry for platform " + *key));
  }
  const manifest::PlatformManifest platform_entry = entry->second;

  sys::Out("  Version " + m.Version + " (released " + m.ReleasedAt + ")\n\n");

  if (!flags.force) {
    if (Status newer = CheckNotOlder(install_dir, m.Version); !newer.ok()) {
      return Fail(newer.error());
    }
  }

  // Nothing has been downloaded or changed yet.
  if ((*interrupt)->interrupted()) return Fail(sys::Interrupted());
  if (Status installed = InstallStages(layout, m, platform_entry, edition, api_key, replace,
                                       flags.url, net.retry, {cancel, **interrupt});
      !installed.ok()) {
    return Fail(installed.error());
  }
  return 0;
}

}  // namespace velk::installer
