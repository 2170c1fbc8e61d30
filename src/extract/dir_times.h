// Directory times are set once the archive is unpacked: every entry made
// inside a directory changes its time again.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/unix_time.h"
#include "sys/fs.h"

namespace velk::extract {

class DirTimes {
 public:
  void Add(std::string dir, UnixTime time) { dirs_.emplace_back(std::move(dir), time); }

  // Setting a time changes no directory's own time, so any order will do;
  // for a directory listed twice the later entry's time stays. One that a
  // later entry replaced by a link may be gone: nothing is left to set.
  Status Apply() const {
    for (const auto& [dir, time] : dirs_) {
      Status s = sys::SetModTime(dir, time);
      if (!s.ok() && s.error().kind() != ErrorKind::kNotFound) return s;
    }
    return Ok();
  }

 private:
  std::vector<std::pair<std::string, UnixTime>> dirs_;
};

}  // namespace velk::extract
