#include "installer/driver.h"

#include "base/text.h"
#include "installer/flags.h"
#include "installer/stages.h"
#include "installer/wipe.h"
#include "launcher/launcher.h"
#include "manifest/manifest.h"
#include "platform/platform.h"
#include "sys/console.h"
#include "sys/fs.h"

namespace velk::installer {

int Fail(const std::string& message) {
  sys::Err("ERROR: " + message + "\n");
  return 1;
}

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
  const std::string mode(settings.mode);
  const std::string api_key(settings.server_api_key);

  if (mode != "client" && mode != "server") {
    return Fail("invalid Mode " + text::Quote(mode) +
                " baked at build time (expected client|server)");
  }
  if (Status key_ok = launcher::CheckKey(mode, api_key); !key_ok.ok()) {
    return Fail("invalid SERVER_API_KEY baked at build time: " + key_ok.error().text());
  }
  if (mode == "server" && api_key.empty()) {
    sys::Err(
        "WARN: server installer was built without a SERVER_API_KEY \xe2\x80\x94 registered "
        "servers won't appear in the public directory until you re-run the installer with a "
        "key-bearing build.\n");
  }

  auto key = platform::TargetKey();
  if (!key.ok()) return Fail(key.error().text());

  std::string install_dir = flags.dir;
  if (install_dir.empty()) {
    auto dir = platform::InstallDir(mode);
    if (!dir.ok()) return Fail(dir.error().text());
    install_dir = *dir;
  }

  sys::Out("Velk " + mode + " installer\n"
           "  Platform:   " + *key + "\n"
           "  Install to: " + install_dir + "\n"
           "  Manifest:   " + flags.url + "\n"
           "\n");

  if (flags.force) {
    sys::Out("\xe2\x80\xa2 Removing existing install...\n");
    Status wiped = CheckWipeTarget(install_dir);
    if (wiped.ok()) wiped = sys::RemoveAll(install_dir);
    if (!wiped.ok()) return Fail("remove " + install_dir + ": " + wiped.error().text());
  }

  if (Status made = sys::MakeDirs(install_dir, 0755); !made.ok()) {
    return Fail("create install dir: " + made.error().text());
  }

  sys::Out("\xe2\x80\xa2 Fetching manifest...\n");
  auto fetched = manifest::Fetch(flags.url);
  if (!fetched.ok()) return Fail("fetch manifest: " + fetched.error().text());
  const manifest::Manifest& m = *fetched;

  auto entry = m.Platforms->find(*key);
  if (entry == m.Platforms->end()) {
    return Fail("manifest has no entry for platform " + *key);
  }
  const manifest::PlatformManifest platform_entry = entry->second;

  sys::Out("  Version " + m.Version + " (released " + m.ReleasedAt + ")\n\n");

  return InstallStages(install_dir, m, platform_entry, mode, api_key);
}

}  // namespace velk::installer
