// libcurl's multi interface drives one transfer, and only while the caller
// waits for headers or asks for body bytes: the write callback copies
// straight into the caller's buffer, keeps at most one chunk beyond it and
// pauses the transfer after that, so memory stays bounded whatever the
// body's size.
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "sys/env.h"
#include "sys/http_internal.h"

namespace velk::sys::http_internal {
namespace {

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return text::EqualFoldAscii(s.substr(0, prefix.size()), prefix);
}

class Transfer final : public HttpBody {
 public:
  explicit Transfer(const Limits& limits) : limits_(limits), watch_(limits.NewWatch()) {}

  ~Transfer() override {
    if (multi_ && easy_) curl_multi_remove_handle(multi_.get(), easy_.get());
  }

  Status Start(const std::string& url, const std::optional<ProxyServer>& proxy,
               const Headers& headers);
  Status WaitForHeaders();
  Result<size_t> Read(std::span<char> out) override;

  Hop TakeHop() {
    Hop hop;
    hop.status = status_;
    hop.content_length = content_length_;
    hop.location = std::move(location_);
    hop.etag = std::move(etag_);
    hop.last_modified = std::move(last_modified_);
    hop.content_range = std::move(content_range_);
    hop.retry_after = std::move(retry_after_);
    return hop;
  }

 private:
  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static size_t OnBody(char* data, size_t size, size_t n, void* self);

  // Runs the transfer until `ready` holds, the transfer ends, or a limit
  // runs out.
  Status Pump(const std::function<bool()>& ready);
  Error CurlError(CURLcode code) const;
  size_t Unread() const { return pending_.size() - pending_pos_; }
  size_t TakePending(std::span<char> out);
  Result<size_t> Finish();

  Limits limits_;
  StallWatch watch_;
  // Declared in this order so that the easy handle goes before the multi.
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::unique_ptr<curl_slist, SlistDeleter> headers_;
  char errbuf_[CURL_ERROR_SIZE] = {};

  bool head_done_ = false;
  int status_ = 0;
  int64_t content_length_ = -1;
  std::string location_;
  std::string etag_;
  std::string last_modified_;
  std::string content_range_;
  std::string retry_after_;

  std::span<char> target_;
  size_t delivered_ = 0;
  std::vector<char> pending_;
  size_t pending_pos_ = 0;
  bool paused_ = false;
  int64_t received_ = 0;

  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::optional<Error> failure_;
};

size_t Transfer::OnHeader(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * n;
  std::string_view line(data, len);
  // Each header this client uses, and where it goes.
  const std::pair<std::string_view, std::string*> kept[] = {
      {"location:", &t->location_},
      {"etag:", &t->etag_},
      {"last-modified:", &t->last_modified_},
      {"content-range:", &t->content_range_},
      {"retry-after:", &t->retry_after_},
  };
  if (StartsWithNoCase(line, "HTTP/")) {
    // A new response (after a 1xx) starts over.
    for (const auto& [name, value] : kept) value->clear();
    return len;
  }
  for (const auto& [name, value] : kept) {
    if (StartsWithNoCase(line, name)) {
      *value = text::Trim(line.substr(name.size()));
      return len;
    }
  }
  if (text::Trim(line).empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy_.get(), CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      t->head_done_ = true;
      t->status_ = static_cast<int>(code);
      curl_off_t length = -1;
      curl_easy_getinfo(t->easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T,
                        &length);
      t->content_length_ = length;
    }
  }
  return len;
}

size_t Transfer::OnBody(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * n;
  if (t->Unread() > 0) {
    // curl keeps this chunk and hands it over again after the unpause.
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  size_t direct = std::min(len, t->target_.size() - t->delivered_);
  if (direct > 0) std::memcpy(t->target_.data() + t->delivered_, data, direct);
  t->delivered_ += direct;
  t->pending_.assign(data + direct, data + len);
  t->pending_pos_ = 0;
  t->received_ += static_cast<int64_t>(len);
  t->watch_.Received(len, Now());
  return len;
}

Status Transfer::Start(const std::string& url,
                       const std::optional<ProxyServer>& proxy,
                       const Headers& headers) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) {
    return Error(std::string("cannot initialise libcurl: ") +
                 curl_easy_strerror(global));
  }
  multi_.reset(curl_multi_init());
  easy_.reset(curl_easy_init());
  if (!multi_ || !easy_) return Error("cannot initialise libcurl");
  // curl's only header of its own that we do not want; it sends no
  // User-Agent or Accept-Encoding unless asked to.
  headers_.reset(curl_slist_append(nullptr, "Accept:"));
  if (!headers_) return Error("out of memory");
  for (const auto& [name, value] : headers) {
    std::string line = name + ": " + value;
    if (!curl_slist_append(headers_.get(), line.c_str())) {
      return Error("out of memory");
    }
  }
  CURL* e = easy_.get();
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
  };
  set(CURLOPT_ERRORBUFFER, errbuf_);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTPHEADER, headers_.get());
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_BUFFERSIZE, 32L * 1024);
  set(CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The proxy was chosen already; an empty text keeps curl from reading
  // the environment a second time by rules of its own.
  std::string proxy_url = proxy ? proxy->Url() : "";
  set(CURLOPT_PROXY, proxy_url.c_str());
  set(CURLOPT_NOPROXY, "");
  if (proxy && proxy->has_credentials) {
    set(CURLOPT_PROXYUSERNAME, proxy->user.c_str());
    set(CURLOPT_PROXYPASSWORD, proxy->password.c_str());
  }
  // OpenSSL's conventional variables, which curl leaves alone.
  std::string ca_file = Getenv("SSL_CERT_FILE");
  std::string ca_dir = Getenv("SSL_CERT_DIR");
  if (!ca_file.empty()) set(CURLOPT_CAINFO, ca_file.c_str());
  if (!ca_dir.empty()) set(CURLOPT_CAPATH, ca_dir.c_str());
  if (rc != CURLE_OK) return CurlError(rc);
  if (CURLMcode mc = curl_multi_add_handle(multi_.get(), e); mc != CURLM_OK) {
    return Error(curl_multi_strerror(mc));
  }
  return Ok();
}

Status Transfer::Pump(const std::function<bool()>& ready) {
  // The overall limit holds even while bytes keep coming, and so does the
  // stall bound while they only trickle.
  VELK_TRY(limits_.Check(watch_));
  while (!ready() && !done_) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi_.get(), &running);
        mc != CURLM_OK) {
      return Error(curl_multi_strerror(mc));
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    if (ready() || done_) break;
    VELK_TRY(limits_.Check(watch_));
    // Nothing wakes the poll when the cancel is set: it looks often.
    const milliseconds most = limits_.cancel() ? kCancelPoll : milliseconds(1000);
    const milliseconds wait = std::min(limits_.WaitBound(watch_).value_or(most), most);
    if (CURLMcode mc =
            curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
        mc != CURLM_OK) {
      return Error(curl_multi_strerror(mc));
    }
  }
  return Ok();
}

Error Transfer::CurlError(CURLcode code) const {
  std::string text = errbuf_[0] ? std::string(errbuf_) : curl_easy_strerror(code);
  ErrorKind kind = ErrorKind::kGeneric;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: kind = ErrorKind::kTimeout; break;
    case CURLE_PARTIAL_FILE: kind = ErrorKind::kUnexpectedEnd; break;
    // What a moment's trouble on the way looks like; an untrusted or
    // mismatched certificate has codes of its own and stays final.
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      kind = ErrorKind::kNetwork;
      break;
    default: break;
  }
  long os_errno = 0;
  if (easy_) curl_easy_getinfo(easy_.get(), CURLINFO_OS_ERRNO, &os_errno);
  // curl's text often leaves out the system's reason ("Connection
  // refused"), which is what tells a user what to fix.
  if (os_errno != 0) {
    std::string reason =
        std::error_code(static_cast<int>(os_errno), std::generic_category())
            .message();
    if (text.find(reason) == std::string::npos) text += " (" + reason + ")";
  }
  return Error(std::move(text), kind, os_errno);
}

Status Transfer::WaitForHeaders() {
  Status pumped = Pump([this] { return head_done_; });
  // Until the caller reads the body, the transfer does not wait for it.
  watch_.Idle(Now());
  VELK_TRY(pumped);
  if (head_done_) return Ok();
  if (result_ != CURLE_OK) return CurlError(result_);
  return Error("the server closed the connection without a response",
               ErrorKind::kNetwork);
}

size_t Transfer::TakePending(std::span<char> out) {
  size_t n = std::min(out.size(), Unread());
  std::memcpy(out.data(), pending_.data() + pending_pos_, n);
  pending_pos_ += n;
  if (Unread() == 0) {
    pending_.clear();
    pending_pos_ = 0;
  }
  return n;
}

Result<size_t> Transfer::Finish() {
  if (result_ != CURLE_OK) {
    failure_ = CurlError(result_);
  } else if (content_length_ >= 0 && received_ < content_length_) {
    failure_ = ShortBodyError(received_, content_length_);
  } else {
    return size_t{0};
  }
  return *failure_;
}

Result<size_t> Transfer::Read(std::span<char> out) {
  if (failure_) return *failure_;
  if (out.empty()) return size_t{0};
  if (Unread() > 0) return TakePending(out);
  if (done_) return Finish();
  WaitingFor waiting(watch_);
  target_ = out;
  delivered_ = 0;
  Status status = Ok();
  if (paused_) {
    paused_ = false;
    // May hand the held chunk to OnBody at once.
    if (CURLcode rc = curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
        rc != CURLE_OK) {
      status = CurlError(rc);
    }
  }
  if (status.ok()) {
    status = Pump([this] { return delivered_ > 0 || Unread() > 0; });
  }
  target_ = {};
  if (delivered_ > 0) return delivered_;
  if (!status.ok()) {
    failure_ = status.error();
    return *failure_;
  }
  if (Unread() > 0) return TakePending(out);
  return Finish();
}

}  // namespace

Result<Hop> OpenHop(const std::string& url, const UrlParts& /*parts*/,
                    const std::optional<ProxyServer>& proxy,
                    const Headers& headers, const Limits& limits) {
  auto transfer = std::make_unique<Transfer>(limits);
  VELK_TRY(transfer->Start(url, proxy, headers));
  VELK_TRY(transfer->WaitForHeaders());
  Hop hop = transfer->TakeHop();
  hop.body = std::move(transfer);
  return hop;
}

Result<std::optional<ProxyServer>> SystemProxyFor(const std::string& /*url*/,
                                                  const UrlParts& /*parts*/) {
  // Outside Windows the variables are the system's proxy settings.
  return std::optional<ProxyServer>();
}

}  // namespace velk::sys::http_internal
