// Adds a test CA (a PEM file) to the machine's trusted roots of a Wine
// prefix, so that the Windows build can be tested against a loopback HTTPS
// server. Wine's WinHTTP trusts only the host's roots and those of the
// prefix; the Linux build needs no such step (it reads SSL_CERT_FILE).
//
//   trust_test_ca CA.pem
//
// Exit: 0 added, 1 failed, 2 bad arguments or not a Windows build.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>

namespace {

std::vector<unsigned char> PemToDer(const std::string& pem) {
  const std::string begin = "-----BEGIN CERTIFICATE-----";
  const std::string end = "-----END CERTIFICATE-----";
  size_t from = pem.find(begin);
  size_t to = pem.find(end);
  std::vector<unsigned char> der;
  if (from == std::string::npos || to == std::string::npos) return der;
  unsigned bits = 0;
  int count = 0;
  for (size_t i = from + begin.size(); i < to; ++i) {
    char c = pem[i];
    int v = c >= 'A' && c <= 'Z' ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+' ? 62 : c == '/' ? 63 : -1;
    if (v < 0) continue;
    bits = bits << 6 | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      der.push_back(static_cast<unsigned char>(bits >> count));
    }
  }
  return der;
}

using OpenStore = HCERTSTORE(WINAPI*)(LPCSTR, DWORD, HCRYPTPROV_LEGACY, DWORD,
                                      const void*);
using AddEncoded = BOOL(WINAPI*)(HCERTSTORE, DWORD, const BYTE*, DWORD, DWORD,
                                 PCCERT_CONTEXT*);
using CloseStore = BOOL(WINAPI*)(HCERTSTORE, DWORD);

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: trust_test_ca CA.pem\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<unsigned char> der = PemToDer(text.str());
  if (der.empty()) {
    std::fprintf(stderr, "no certificate in %s\n", argv[1]);
    return 1;
  }
  // Loaded at run time so that the test tools need no extra import library.
  HMODULE crypt32 = LoadLibraryW(L"crypt32.dll");
  auto open = reinterpret_cast<OpenStore>(
      reinterpret_cast<void*>(GetProcAddress(crypt32, "CertOpenStore")));
  auto add = reinterpret_cast<AddEncoded>(reinterpret_cast<void*>(
      GetProcAddress(crypt32, "CertAddEncodedCertificateToStore")));
  auto close = reinterpret_cast<CloseStore>(
      reinterpret_cast<void*>(GetProcAddress(crypt32, "CertCloseStore")));
  if (!open || !add || !close) {
    std::fprintf(stderr, "crypt32.dll lacks the store functions\n");
    return 1;
  }
  HCERTSTORE store = open(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                          CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (!store) {
    std::fprintf(stderr, "cannot open the Root store: %lu\n", GetLastError());
    return 1;
  }
  BOOL ok = add(store, X509_ASN_ENCODING, der.data(),
                static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                nullptr);
  DWORD error = GetLastError();
  close(store, 0);
  if (!ok) {
    std::fprintf(stderr, "cannot add the certificate: %lu\n", error);
    return 1;
  }
  return 0;
}

#else

int main() {
  std::fprintf(stderr, "trust_test_ca is for the Windows build only\n");
  return 2;
}

#endif
