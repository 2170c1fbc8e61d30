// The proxy that the user's Windows settings give, used when no proxy
// variable is set: in a company the system's settings are often the only
// way out. An automatic configuration (a script's URL, or auto-detection)
// is asked first; a static proxy with its bypass list serves when there is
// none or it gives no answer, as browsers do.
#include <windows.h>
#include <winhttp.h>

#include <memory>

#include "sys/http_internal.h"
#include "sys/utf16_win.h"

namespace velk::sys::http_internal {
namespace {

struct GlobalText {
  LPWSTR text = nullptr;
  GlobalText() = default;
  GlobalText(const GlobalText&) = delete;
  GlobalText& operator=(const GlobalText&) = delete;
  ~GlobalText() {
    if (text) GlobalFree(text);
  }
  std::string Utf8() const { return text ? Narrow(text) : std::string(); }
};

// The settings as WinHttpGetIEProxyConfigForCurrentUser gives them, each
// text freed with the record.
struct UserSettings {
  bool auto_detect = false;
  GlobalText auto_config_url;
  GlobalText proxy;
  GlobalText bypass;
};

struct InternetCloser {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};

constexpr char kStatic[] = "the system proxy settings";
constexpr char kAutomatic[] = "the system's automatic proxy configuration";

// The automatic configuration's answer for `url`; nullopt when there is
// none to be had (no script found, none reachable), so that the static
// settings decide.
std::optional<Result<std::optional<ProxyServer>>> Automatic(const UserSettings& s,
                                                            const std::string& url,
                                                            const UrlParts& parts) {
  if (!s.auto_detect && !s.auto_config_url.text) return std::nullopt;
  std::unique_ptr<void, InternetCloser> session(WinHttpOpen(
      nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return std::nullopt;
  WINHTTP_AUTOPROXY_OPTIONS options = {};
  if (s.auto_config_url.text) {
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = s.auto_config_url.text;
  } else {
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info = {};
  const std::wstring wide_url = Widen(url);
  if (!WinHttpGetProxyForUrl(session.get(), wide_url.c_str(), &options, &info)) {
    return std::nullopt;
  }
  GlobalText proxy, bypass;
  proxy.text = info.lpszProxy;
  bypass.text = info.lpszProxyBypass;
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || !proxy.text) {
    return Result<std::optional<ProxyServer>>(std::optional<ProxyServer>());
  }
  return ProxyFromList(proxy.Utf8(), bypass.Utf8(), parts, kAutomatic);
}

}  // namespace

Result<std::optional<ProxyServer>> SystemProxyFor(const std::string& url,
                                                  const UrlParts& parts) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config = {};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::optional<ProxyServer>();
  UserSettings settings;
  settings.auto_detect = config.fAutoDetect;
  settings.auto_config_url.text = config.lpszAutoConfigUrl;
  settings.proxy.text = config.lpszProxy;
  settings.bypass.text = config.lpszProxyBypass;
  if (auto automatic = Automatic(settings, url, parts)) return std::move(*automatic);
  if (!settings.proxy.text) return std::optional<ProxyServer>();
  return ProxyFromList(settings.proxy.Utf8(), settings.bypass.Utf8(), parts, kStatic);
}

}  // namespace velk::sys::http_internal
