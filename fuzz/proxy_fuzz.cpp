// Which proxy a request takes comes from the environment and the system's
// settings: any values must give a proxy, a direct connection or an error,
// and no message or proxy URL may carry the proxy's password.
//   input: URL "\n" HTTP_PROXY "\n" HTTPS_PROXY "\n" NO_PROXY "\n" LIST "\n" BYPASS
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sys/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> f;
  while (f.size() < 5) {
    size_t nl = in.find('\n');
    f.emplace_back(in.substr(0, nl));
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  f.emplace_back(in);
  velk::Result<velk::sys::UrlParts> url = velk::sys::SplitUrl(f[0]);
  if (!url.ok()) return 0;
  velk::sys::ProxyEnv env{{"HTTP_PROXY", f[1]}, {"HTTPS_PROXY", f[2]}, {"NO_PROXY", f[3]}};
  auto chosen = velk::sys::ProxyFor(*url, env);
  if (chosen.ok() && chosen->has_value()) {
    const velk::sys::ProxyServer& p = **chosen;
    // Host and port only: credentials have no place to go.
    if (p.Url() != "http://" + velk::sys::UrlHost(p.host) + ":" + std::to_string(p.port)) {
      __builtin_trap();
    }
  }
  if (!chosen.ok()) {
    // Messages name the variable and at most a scheme, never credentials.
    const std::string& text = chosen.error().text();
    if (text.find_first_of("@:/") < text.find(" names a proxy with the scheme")) {
      __builtin_trap();
    }
    if (text.find('@') != std::string::npos) __builtin_trap();
  }
  (void)velk::sys::ProxyFromList(f[4], f[5], *url, "the system's proxy settings");
  return 0;
}
