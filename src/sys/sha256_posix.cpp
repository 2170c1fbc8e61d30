#include <openssl/evp.h>

#include "sys/sha256.h"

namespace velk::sys {
namespace {

struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// EVP uses the processor's SHA extensions where it has them, which keeps
// hashing well below the cost of the transfer itself.
//
// The interface has no error path: EVP fails here only when it cannot get
// memory. A hash that failed gives the all-zero digest, which no real
// content has, so a broken hash makes a comparison fail rather than pass.
class EvpSha256 final : public Sha256 {
 public:
  EvpSha256() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }

  void Update(std::span<const char> data) override {
    if (ok_ && !data.empty()) {
      ok_ = EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) == 1;
    }
  }

  std::array<uint8_t, 32> Finish() override {
    std::array<uint8_t, 32> out{};
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != out.size()) {
      out.fill(0);
    }
    ok_ = false;  // a finished context takes no more data
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
  bool ok_ = false;
};

}  // namespace

std::unique_ptr<Sha256> Sha256::New() { return std::make_unique<EvpSha256>(); }

}  // namespace velk::sys
