#include "installer/stages.h"

#include "base/path.h"

namespace velk::installer {

Plans MakePlans(const std::string& install_dir, const manifest::Manifest& m,
                const manifest::PlatformManifest& p) {
  const std::string cache = path::Join({install_dir, ".cache"});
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
  Plans plans;
  for (const Row& r : rows) {
    std::string archive = path::Join({cache, r.archive});
    plans.downloads.push_back({r.label, r.url, r.digest, archive});
    plans.extractions.push_back({r.label, archive, path::Join({install_dir, r.subdir})});
  }
  return plans;
}

int InstallStages(const std::string&, const manifest::Manifest&,
                  const manifest::PlatformManifest&, const std::string&, const std::string&) {
  // The payload stages are wired in once download, extraction and the
  // launcher are in place; until then the run ends after the release check.
  return 0;
}

}  // namespace velk::installer
