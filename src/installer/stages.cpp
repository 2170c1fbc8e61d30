#include "installer/stages.h"

#include "base/path.h"
#include "download/download.h"
#include "extract/extract.h"
#include "installer/driver.h"
#include "launcher/launcher.h"
#include "sys/console.h"
#include "sys/fs.h"

namespace velk::installer {

Plans MakePlans(const std::string& install_dir, const manifest::Manifest& m,
                const manifest::PlatformManifest& p) {
  Plans plans;
  plans.cache = path::Join({install_dir, ".cache"});
  struct Row {
    const char* label;
    const std::string& url;
    const std::string& digest;
    const char* archive;
    const char* subdir;
  };
  const Row rows[] = {
      {"Python runtime", p.PythonURL, p.PythonSHA256, "python.tar.gz", "python"},
      {"Native libraries", p.LibsURL, p.LibsSHA256, "libs.tar.gz", "libs"},
      {"Velk app", m.AppURL, m.AppSHA256, "app.tar.gz", "app"},
  };
  for (const Row& r : rows) {
    std::string archive = path::Join({plans.cache, r.archive});
    plans.downloads.push_back({r.label, r.url, r.digest, archive});
    plans.extractions.push_back({r.label, archive, path::Join({install_dir, r.subdir})});
  }
  return plans;
}

int InstallStages(const std::string& install_dir, const manifest::Manifest& m,
                  const manifest::PlatformManifest& platform_entry, const std::string& mode,
                  const std::string& api_key) {
  const Plans plans = MakePlans(install_dir, m, platform_entry);

  // The payloads are programs that the launcher runs: one the manifest
  // gives no digest for would be installed unchecked, so none is fetched.
  for (const DownloadEntry& d : plans.downloads) {
    if (d.digest.empty()) {
      return Fail("download " + d.label + ": the manifest gives no SHA-256 digest for it; "
                  "refusing to install an unverified payload");
    }
  }

  if (Status made = sys::MakeDirs(plans.cache, 0755); !made.ok()) {
    return Fail("create cache dir: " + made.error().text());
  }

  for (const DownloadEntry& d : plans.downloads) {
    sys::Out("\xe2\x80\xa2 Downloading " + d.label + "\n");
    if (Status got = download::File(d.url, d.archive, d.digest, d.label); !got.ok()) {
      return Fail("download " + d.label + ": " + got.error().text());
    }
  }

  for (const ExtractEntry& e : plans.extractions) {
    sys::Out("\xe2\x80\xa2 Extracting " + e.label + "\n");
    if (Status cleaned = sys::RemoveAll(e.payload_dir); !cleaned.ok()) {
      return Fail("clean " + e.payload_dir + ": " + cleaned.error().text());
    }
    if (Status unpacked = extract::Archive(e.archive, e.payload_dir); !unpacked.ok()) {
      return Fail("extract " + e.label + ": " + unpacked.error().text());
    }
  }

  sys::Out("\xe2\x80\xa2 Creating launcher\n");
  if (Status installed = launcher::Install(install_dir, mode, api_key); !installed.ok()) {
    return Fail("launcher: " + installed.error().text());
  }

  // The cache only held this run's archives; a failure to remove it costs
  // disk space, not the installation.
  (void)sys::RemoveAll(plans.cache);

  sys::Out("\nInstalled.\n");
  return 0;
}

}  // namespace velk::installer
