// A scripted HTTP server for the tests of downloads: each URL answers its
// requests with the replies given for it, in order, and every request is
// recorded with its headers. In memory, without a network, in milliseconds.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "download/download.h"
#include "sys/http.h"
#include "sys/sha256.h"

namespace velk::testing {

struct Reply {
  int status = 200;
  std::string body;
  std::string etag;
  std::string content_range;
  // The length the response announces; the body's own when unset.
  std::optional<int64_t> length;
  // The connection breaks (a transient failure) after this many bytes.
  std::optional<size_t> cut_after;
  // No response at all: the request fails with this.
  std::optional<Error> refused;
  // A body of zeros that never ends, a read every `pace`: a transfer that
  // goes on until it is stopped.
  bool endless = false;
  std::chrono::milliseconds pace{1};
};

struct Request {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;

  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (text::EqualFoldAscii(k, name)) return v;
    }
    return "";
  }
};

class FakeHttp {
 public:
  // The replies of `url`, in order; the last one answers every request
  // after it.
  void Route(const std::string& url, std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    routes_[url] = Route_{std::move(replies), 0};
  }

  // Forgets every route and request.
  void Reset() {
    std::lock_guard lock(mu_);
    routes_.clear();
    requests_.clear();
  }

  download::HttpGetFn Get() {
    return [this](const std::string& url, const sys::HttpOptions& options) {
      return Answer(url, options);
    };
  }

  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  class Body : public sys::HttpBody {
   public:
    explicit Body(Reply reply) : reply_(std::move(reply)) {}
    Result<size_t> Read(std::span<char> out) override {
      if (reply_.endless) {
        std::this_thread::sleep_for(reply_.pace);
        const size_t n = std::min<size_t>(out.size(), 4096);
        std::memset(out.data(), 0, n);
        return n;
      }
      const size_t end = std::min(reply_.body.size(), reply_.cut_after.value_or(SIZE_MAX));
      if (pos_ == end && end < reply_.body.size()) {
        return Error("connection reset by peer", ErrorKind::kNetwork);
      }
      // A few KiB at a time, as a network gives them.
      const size_t n = std::min({out.size(), end - pos_, size_t{4096}});
      std::memcpy(out.data(), reply_.body.data() + pos_, n);
      pos_ += n;
      return n;
    }

   private:
    Reply reply_;
    size_t pos_ = 0;
  };

  struct Route_ {
    std::vector<Reply> replies;
    size_t next = 0;
  };

  Result<sys::HttpResponse> Answer(const std::string& url, const sys::HttpOptions& options) {
    Reply reply;
    {
      std::lock_guard lock(mu_);
      requests_.push_back({url, options.headers});
      auto it = routes_.find(url);
      if (it == routes_.end() || it->second.replies.empty()) {
        reply.status = 404;
      } else {
        Route_& r = it->second;
        reply = r.replies[std::min(r.next++, r.replies.size() - 1)];
      }
    }
    if (reply.refused) return *reply.refused;
    sys::HttpResponse response;
    response.status = reply.status;
    response.content_length =
        reply.endless ? -1 : reply.length.value_or(static_cast<int64_t>(reply.body.size()));
    response.etag = reply.etag;
    response.content_range = reply.content_range;
    response.body = std::make_unique<Body>(std::move(reply));
    return response;
  }

  std::mutex mu_;
  std::map<std::string, Route_> routes_;
  std::vector<Request> requests_;
};

// Replies as a server gives them: a whole body with status 200, one cut
// after `after` bytes, the rest of `data` from `from` as a range (206).
inline Reply Whole(std::string body, std::string etag = "") {
  Reply r;
  r.body = std::move(body);
  r.etag = std::move(etag);
  return r;
}

inline Reply Cut(std::string body, size_t after, std::string etag = "") {
  Reply r = Whole(std::move(body), std::move(etag));
  r.cut_after = after;
  return r;
}

inline Reply Rest(const std::string& data, size_t from, std::string etag) {
  Reply r = Whole(data.substr(from), std::move(etag));
  r.status = 206;
  r.content_range = "bytes " + std::to_string(from) + "-" + std::to_string(data.size() - 1) + "/" +
                    std::to_string(data.size());
  return r;
}

inline Reply WithStatus(int status) {
  Reply r;
  r.status = status;
  return r;
}

// Bytes that no compressor shrinks, the same for the same seed.
inline std::string Noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// `s` with `n` bytes from `at` flipped, as a bad link or middlebox would.
inline std::string Flipped(std::string s, size_t at, size_t n = 64) {
  for (size_t i = at; i < at + n; ++i) s[i] = static_cast<char>(~s[i]);
  return s;
}

// The digest a download is told to expect, in lower-case hex.
inline std::string Sha256Hex(std::string_view data) {
  std::unique_ptr<sys::Sha256> h = sys::Sha256::New();
  h->Update(std::span<const char>(data.data(), data.size()));
  return sys::HexDigest(h->Finish());
}

}  // namespace velk::testing
