// Owners of CNG handles shared by the SHA-256 and signature code.
#pragma once

#include <windows.h>
#include <bcrypt.h>

namespace velk::sys {

inline bool BcryptSucceeded(NTSTATUS status) { return status >= 0; }

// An algorithm provider; get() is null when the system has none.
class BcryptAlgorithm {
 public:
  explicit BcryptAlgorithm(LPCWSTR id) {
    if (!BcryptSucceeded(BCryptOpenAlgorithmProvider(&h_, id, nullptr, 0))) h_ = nullptr;
  }
  ~BcryptAlgorithm() { if (h_) BCryptCloseAlgorithmProvider(h_, 0); }
  BcryptAlgorithm(const BcryptAlgorithm&) = delete;
  BcryptAlgorithm& operator=(const BcryptAlgorithm&) = delete;
  BCRYPT_ALG_HANDLE get() const { return h_; }

 private:
  BCRYPT_ALG_HANDLE h_ = nullptr;
};

}  // namespace velk::sys
