#include "sys/bcrypt_win.h"
#include "sys/sha256.h"

namespace velk::sys {
namespace {

class Hash {
 public:
  explicit Hash(const BcryptAlgorithm& alg) {
    // With no buffer of ours the system keeps the hash object itself.
    if (!alg.get() ||
        !BcryptSucceeded(BCryptCreateHash(alg.get(), &h_, nullptr, 0, nullptr, 0, 0))) {
      h_ = nullptr;
    }
  }
  ~Hash() { if (h_) BCryptDestroyHash(h_); }
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;
  BCRYPT_HASH_HANDLE get() const { return h_; }

 private:
  BCRYPT_HASH_HANDLE h_ = nullptr;
};

// The interface has no error path: CNG fails here only when it cannot get
// memory. A hash that failed gives the all-zero digest, which no real
// content has, so a broken hash makes a comparison fail rather than pass.
class CngSha256 final : public Sha256 {
 public:
  CngSha256() : alg_(BCRYPT_SHA256_ALGORITHM), hash_(alg_) { ok_ = hash_.get() != nullptr; }

  void Update(std::span<const char> data) override {
    // BCryptHashData takes a ULONG length: feed large spans in pieces.
    while (ok_ && !data.empty()) {
      ULONG n = static_cast<ULONG>(data.size() > (1u << 30) ? (1u << 30) : data.size());
      ok_ = BcryptSucceeded(BCryptHashData(
          hash_.get(), reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n, 0));
      data = data.subspan(n);
    }
  }

  std::array<uint8_t, 32> Finish() override {
    std::array<uint8_t, 32> out{};
    if (!ok_ || !BcryptSucceeded(BCryptFinishHash(hash_.get(), out.data(), out.size(), 0))) {
      out.fill(0);
    }
    ok_ = false;  // a finished hash takes no more data
    return out;
  }

 private:
  BcryptAlgorithm alg_;
  Hash hash_;
  bool ok_ = false;
};

}  // namespace

std::unique_ptr<Sha256> Sha256::New() { return std::make_unique<CngSha256>(); }

}  // namespace velk::sys
