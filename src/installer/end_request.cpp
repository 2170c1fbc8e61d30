#include "installer/end_request.h"

#include <algorithm>

namespace velk::installer {

void EndRequest::Set() {
  std::lock_guard lock(mu_);
  set_ = true;
  run_.Set();
  for (download::Cancel* c : linked_) c->Set();
}

bool EndRequest::IsSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

EndRequest::Link::Link(EndRequest& request, download::Cancel& cancel)
    : request_(request), cancel_(cancel) {
  std::lock_guard lock(request_.mu_);
  if (request_.set_) cancel_.Set();
  request_.linked_.push_back(&cancel_);
}

EndRequest::Link::~Link() {
  // Under the lock: a request that comes meanwhile has set the Cancel
  // before it goes, or never sees it.
  std::lock_guard lock(request_.mu_);
  std::erase(request_.linked_, &cancel_);
}

}  // namespace velk::installer
