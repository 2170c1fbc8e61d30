// Any signature file, key setting or URL must give a verdict or an error,
// never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "manifest/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const auto keys = velk::manifest::ParsePublicKeys(
      "BDDUVCirOt29osvNfxDi7++MqpDmRIauapR9dErA6habHPLutyOD1GocbBNYLJqJc3E96Moefi5LtmchWi0o+2c=");
  if (!keys.ok() || keys->size() != 1) __builtin_trap();
  // The corpus holds a real signature over this body, so that mutations
  // reach the verifying path too.
  velk::Status verdict = velk::manifest::VerifySignature(
      "{\"version\": \"1.3.1\", \"platforms\": {}}\n", input, keys.value());
  (void)verdict;
  (void)velk::manifest::ParsePublicKeys(input);
  (void)velk::manifest::SignatureUrl(input);
  return 0;
}
