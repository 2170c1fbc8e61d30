#include "installer/receipt.h"

#include <nlohmann/json.hpp>

#include "base/path.h"
#include "base/text.h"
#include "base/version.h"
#include "installer/sources.h"
#include "platform/layout.h"
#include "sys/fs.h"
#include "sys/url.h"

namespace velk::installer {
namespace {

using Json = nlohmann::ordered_json;

// "2026-12-14T11:30:05Z".
std::string Utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd(day);
  const hh_mm_ss hms(secs - day);
  return text::Printf("%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                      static_cast<int>(hms.hours().count()),
                      static_cast<int>(hms.minutes().count()),
                      static_cast<int>(hms.seconds().count()));
}

// The members ReceiptText writes besides the payloads' digests.
constexpr const char* kTextMembers[] = {"version", "released_at", "manifest_url", "installed_at"};

// The receipt's text, read only where it is a file of ours to read: a link
// at its name is never followed.
Result<std::string> ReceiptFileText(const std::string& install_dir) {
  const std::string p = ReceiptPath(install_dir);
  VELK_ASSIGN_OR_RETURN(sys::FileType type, sys::TypeOf(p));
  if (type != sys::FileType::kFile) return Error(p + " is not a file", ErrorKind::kNotFound);
  return sys::ReadFile(p, sys::kRecordReadLimit);
}

}  // namespace

std::string ReceiptPath(const std::string& install_dir) {
  return path::Join({install_dir, kReceiptName});
}

std::string ReceiptText(const manifest::Manifest& m, const manifest::PlatformManifest& entry,
                        std::string_view manifest_url,
                        std::chrono::system_clock::time_point installed_at) {
  Json doc;
  doc["version"] = m.Version;
  doc["released_at"] = m.ReleasedAt;
  // The digests the archives were checked against, as computed, under the
  // manifest's own member names.
  const auto sources = Sources(m, entry);
  for (size_t i = 0; i < platform::kPayloads.size(); ++i) {
    doc[platform::kPayloads[i].digest_member] = text::ToLowerAscii(sources[i].digest);
  }
  doc["manifest_url"] = sys::WithoutUserinfo(manifest_url);
  doc["installed_at"] = Utc(installed_at);
  // A URL from the command line need not be UTF-8; the receipt must still
  // be written and stay valid JSON.
  return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool IsReceiptText(std::string_view text) {
  const Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return false;
  auto is_text = [&](const char* member) {
    auto v = doc.find(member);
    return v != doc.end() && v->is_string();
  };
  for (const char* member : kTextMembers) {
    if (!is_text(member)) return false;
  }
  for (const platform::Payload& p : platform::kPayloads) {
    if (!is_text(p.digest_member)) return false;
  }
  return true;
}

bool HoldsReceipt(const std::string& install_dir) {
  Result<std::string> text = ReceiptFileText(install_dir);
  return text.ok() && IsReceiptText(*text);
}

Installed ReadReceipt(const std::string& install_dir) {
  Installed installed;
  // A receipt that is not one of ours tells nothing, like one that cannot
  // be read at all; one too large to be ours is not read whole.
  Result<std::string> text = ReceiptFileText(install_dir);
  if (!text.ok()) return installed;
  const Json doc = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return installed;
  auto text_of = [&](const char* member) {
    auto v = doc.find(member);
    return v != doc.end() && v->is_string() ? v->get<std::string>() : std::string();
  };
  installed.version = text_of("version");
  for (size_t i = 0; i < platform::kPayloads.size(); ++i) {
    installed.digests[i] = text::ToLowerAscii(text_of(platform::kPayloads[i].digest_member));
  }
  return installed;
}

std::string InstalledVersion(const std::string& install_dir) {
  return ReadReceipt(install_dir).version;
}

Status CheckNotOlder(const std::string& install_dir, const std::string& manifest_version) {
  const std::string installed = InstalledVersion(install_dir);
  if (installed.empty()) return Ok();
  if (version::Compare(manifest_version, installed) != version::Order::kOlder) return Ok();
  return Error("manifest version " + manifest_version + " is older than the installed " +
               installed + "; run with -force to install it anyway");
}

}  // namespace velk::installer
