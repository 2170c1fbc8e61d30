// The user's request to end the run (Ctrl-C, SIGTERM, SIGHUP; Ctrl-Break
// and the console's closing on Windows), as the interrupt watch delivers
// it. It sets the run's Cancel, and the Cancel of every group of jobs
// linked to it at that moment: a group stops its own jobs through its own
// Cancel, which the request reaches too, without ever stopping the run.
#pragma once

#include <mutex>
#include <vector>

#include "download/download.h"

namespace velk::installer {

class EndRequest {
 public:
  explicit EndRequest(download::Cancel& run) : run_(run) {}
  EndRequest(const EndRequest&) = delete;
  EndRequest& operator=(const EndRequest&) = delete;

  // From the watch's thread.
  void Set();
  // Whether the user asked the run to end.
  bool IsSet() const;

  // While it lives, a request also sets the Cancel it was made for; one
  // that came before sets it at once.
  class Link {
   public:
    Link(EndRequest& request, download::Cancel& cancel);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

   private:
    EndRequest& request_;
    download::Cancel& cancel_;
  };

 private:
  download::Cancel& run_;
  mutable std::mutex mu_;
  bool set_ = false;
  std::vector<download::Cancel*> linked_;
};

}  // namespace velk::installer
