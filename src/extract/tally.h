// Running totals of an extraction, handed to the caller's observer.
#pragma once

#include <cstddef>

#include "extract/extract.h"

namespace velk::extract {

class Tally {
 public:
  explicit Tally(const Observer& observe) : observe_(observe) {}

  void Entry() {
    ++written_.entries;
    Tell();
  }
  void Bytes(size_t n) {
    written_.bytes += n;
    Tell();
  }

 private:
  void Tell() {
    if (observe_) observe_(written_);
  }

  const Observer& observe_;
  Written written_;
};

}  // namespace velk::extract
