// WinHTTP in its synchronous form: each blocking call gets a timeout made
// from what is left of the overall limit and the stall bound, so the two
// limits mean the same as in the libcurl client. WinHTTP's own redirect
// handling and proxy lookup are off; the shared code does both.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "sys/http_internal.h"
#include "sys/utf16_win.h"

namespace velk::sys::http_internal {
namespace {

struct InternetCloser {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, InternetCloser>;

std::string WinHttpErrorText(DWORD code) {
  // WinHTTP's messages live in winhttp.dll, not in the system table, and
  // not every Windows (nor Wine) carries them: the common ones are here.
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "the operation timed out";
    case ERROR_WINHTTP_INVALID_URL: return "the URL is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "the URL's scheme is not supported";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "a connection with the server could not be established "
             "(connection refused or host unreachable)";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection with the server was reset or terminated abnormally";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server returned an invalid or unrecognized response";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "TLS failure: the server's certificate is not trusted or the "
             "secure connection could not be made";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "TLS failure: the secure connection could not be made";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "the server's certificate was issued by an untrusted authority";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "the server's certificate does not match the host name";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "the server's certificate has expired or is not yet valid";
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      return "the server's certificate is invalid";
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
      return "the server certificate's revocation could not be checked";
    default: break;
  }
  return WinErrorText(code);
}

// Failures of the way to the server that may pass a moment later. A secure
// channel error is a handshake that broke off; Windows reports an untrusted
// certificate apart (ERROR_WINHTTP_SECURE_FAILURE), which stays final. Wine
// uses the channel error for both, so there a bad certificate is tried
// again before the run fails.
ErrorKind KindOf(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case WSAECONNRESET:
    case WSAECONNREFUSED:
    case WSAECONNABORTED:
      return ErrorKind::kNetwork;
    default:
      return ErrorKind::kGeneric;
  }
}

Error WinHttpError(const std::string& what, DWORD code) {
  return Error(what + ": " + WinHttpErrorText(code) + " (WinHTTP error " +
                   std::to_string(code) + ")",
               KindOf(code), static_cast<long>(code));
}

// A WinHTTP timeout in milliseconds for a wait bounded by `bound`: 0 is
// WinHTTP's "no limit".
int TimeoutMs(std::optional<milliseconds> bound) {
  if (!bound) return 0;
  return static_cast<int>(std::clamp<long long>(bound->count(), 1, INT_MAX));
}

struct Handles {
  // Closed in reverse order: the request first.
  Handle session;
  Handle connect;
  Handle request;
};

// How one blocking call ended: `ok`, the thread's last error and the value
// the call gives back, or stopped (the call may still be running).
struct CallEnd {
  bool stopped = false;
  BOOL ok = FALSE;
  DWORD error = 0;
  DWORD value = 0;
};
using BlockingCall = std::function<BOOL(HINTERNET request, DWORD& value)>;

// Makes one blocking call on the request of `handles`, which `cancel` may
// cut short. Windows wakes a synchronous call when another thread closes
// its handle, but Wine lets go only at the call's own timeout, so the call
// runs on a thread of its own while the caller waits for it or the cancel.
// A stopped call's thread is left to end on its timeout; it holds the
// handles and the outcome it writes, so nothing it touches goes before it.
CallEnd Blocking(const std::shared_ptr<Handles>& handles, const Cancel* cancel, BlockingCall call) {
  HINTERNET request = handles->request.get();
  if (!cancel) {
    CallEnd end;
    end.ok = call(request, end.value);
    if (!end.ok) end.error = GetLastError();
    return end;
  }
  struct Outcome {
    std::mutex mu;
    std::condition_variable done_cv;
    bool done = false;
    CallEnd end;
  };
  auto outcome = std::make_shared<Outcome>();
  std::thread([outcome, handles, request, call = std::move(call)] {
    CallEnd end;
    end.ok = call(request, end.value);
    if (!end.ok) end.error = GetLastError();
    {
      std::lock_guard lock(outcome->mu);
      outcome->done = true;
      outcome->end = end;
    }
    outcome->done_cv.notify_all();
  }).detach();
  std::unique_lock lock(outcome->mu);
  while (!outcome->done_cv.wait_for(lock, kCancelPoll, [&] { return outcome->done; })) {
    if (cancel->IsSet()) {
      // The thread has the handle's value already; it is closed once.
      WinHttpCloseHandle(handles->request.release());
      return {true, FALSE, 0, 0};
    }
  }
  return outcome->end;
}

class Transfer final : public HttpBody {
 public:
  explicit Transfer(const Limits& limits) : limits_(limits), watch_(limits.NewWatch()) {}

  Status Open(const UrlParts& parts, const std::optional<ProxyServer>& proxy,
              const Headers& headers);
  Result<size_t> Read(std::span<char> out) override;

  Hop TakeHop() {
    Hop hop;
    hop.status = status_;
    hop.content_length = content_length_;
    hop.location = std::move(location_);
    auto text = [this](DWORD query) {
      std::optional<std::wstring> value = Header(query);
      return value ? Narrow(*value) : std::string();
    };
    hop.etag = text(WINHTTP_QUERY_ETAG);
    hop.last_modified = text(WINHTTP_QUERY_LAST_MODIFIED);
    hop.content_range = text(WINHTTP_QUERY_CONTENT_RANGE);
    hop.retry_after = text(WINHTTP_QUERY_RETRY_AFTER);
    return hop;
  }

 private:
  // Bounds the next blocking call by the limits.
  void SetTimeouts();
  // The error for a call that failed with `code`: a WinHTTP timeout
  // becomes ours.
  Error CallError(const std::string& what, DWORD code) const;
  // One call that waits for the server: its value, or what ended it.
  Result<DWORD> Wait(const std::string& what, BlockingCall call);
  std::optional<std::wstring> Header(DWORD query) const;
  HINTERNET request() const { return handles_->request.get(); }

  Limits limits_;
  StallWatch watch_;
  std::string where_;
  std::shared_ptr<Handles> handles_ = std::make_shared<Handles>();
  int status_ = 0;
  int64_t content_length_ = -1;
  std::string location_;
  int64_t received_ = 0;
  bool done_ = false;
  std::optional<Error> failure_;
};

void Transfer::SetTimeouts() {
  int ms = TimeoutMs(limits_.WaitBound(watch_));
  WinHttpSetTimeouts(request(), ms, ms, ms, ms);
  DWORD response = static_cast<DWORD>(ms);
  WinHttpSetOption(request(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response, sizeof response);
}

Error Transfer::CallError(const std::string& what, DWORD code) const {
  // Wine reports the socket's WSAETIMEDOUT where Windows says
  // ERROR_WINHTTP_TIMEOUT.
  if (code != ERROR_WINHTTP_TIMEOUT && code != WSAETIMEDOUT) {
    return WinHttpError(what, code);
  }
  Status limit = limits_.Check(watch_);
  if (!limit.ok()) return limit.error();
  // The timer fired a hair before ours would: name the nearer limit.
  if (limits_.stall().count() > 0) return limits_.StallError();
  return limits_.TimeoutError();
}

Result<DWORD> Transfer::Wait(const std::string& what, BlockingCall call) {
  const CallEnd end = Blocking(handles_, limits_.cancel(), std::move(call));
  if (end.stopped) return StoppedError();
  if (!end.ok) return CallError(what, end.error);
  return end.value;
}

std::optional<std::wstring> Transfer::Header(DWORD query) const {
  DWORD size = 0;
  WinHttpQueryHeaders(request(), query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                      &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) {
    return std::nullopt;
  }
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request(), query, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return value;
}

Status Transfer::Open(const UrlParts& parts,
                      const std::optional<ProxyServer>& proxy,
                      const Headers& headers) {
  VELK_TRY(limits_.Check(watch_));
  where_ = UrlHost(parts.host) + ":" + std::to_string(parts.port);
  // The proxy goes to the session, which serves this one request: WinHTTP
  // (and Wine's) honours it there, where a per-request proxy option is not
  // honoured everywhere. No agent name: WinHTTP then sends no User-Agent.
  std::wstring proxy_name;
  if (proxy) {
    proxy_name = Widen(UrlHost(proxy->host) + ":" + std::to_string(proxy->port));
  }
  handles_->session.reset(
      WinHttpOpen(nullptr, proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
                  proxy ? proxy_name.c_str() : WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!handles_->session) return WinHttpError("cannot start WinHTTP", GetLastError());
  handles_->connect.reset(WinHttpConnect(handles_->session.get(), Widen(parts.host).c_str(),
                                         static_cast<INTERNET_PORT>(parts.port), 0));
  if (!handles_->connect) return WinHttpError("cannot connect to " + where_, GetLastError());
  handles_->request.reset(WinHttpOpenRequest(
      handles_->connect.get(), L"GET", Widen(parts.target).c_str(), nullptr, WINHTTP_NO_REFERER,
      WINHTTP_DEFAULT_ACCEPT_TYPES, parts.scheme == "https" ? WINHTTP_FLAG_SECURE : 0));
  if (!handles_->request) return WinHttpError("cannot make the request", GetLastError());

  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(request(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  // Bodies arrive as sent: a .tar.gz served with Content-Encoding: gzip
  // must reach the hash still compressed.
  DWORD decompression = 0;
  WinHttpSetOption(request(), WINHTTP_OPTION_DECOMPRESSION, &decompression, sizeof decompression);
  // No cookies: they would be headers of our own on the next hop.
  DWORD features = WINHTTP_DISABLE_COOKIES;
  WinHttpSetOption(request(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
  if (proxy && proxy->has_credentials) {
    std::wstring user = Widen(proxy->user);
    std::wstring password = Widen(proxy->password);
    WinHttpSetOption(request(), WINHTTP_OPTION_PROXY_USERNAME, user.data(),
                     static_cast<DWORD>(user.size()));
    WinHttpSetOption(request(), WINHTTP_OPTION_PROXY_PASSWORD, password.data(),
                     static_cast<DWORD>(password.size()));
  }

  for (const auto& [name, value] : headers) {
    std::wstring line = Widen(name + ": " + value);
    if (!WinHttpAddRequestHeaders(request(), line.c_str(), static_cast<DWORD>(line.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD)) {
      return WinHttpError("cannot add the header " + name, GetLastError());
    }
  }

  SetTimeouts();
  VELK_TRY(Wait("cannot send the request to " + where_, [](HINTERNET request, DWORD&) {
    return WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                              0, 0);
  }));
  SetTimeouts();
  VELK_TRY(Wait("no response from " + where_, [](HINTERNET request, DWORD&) {
    return WinHttpReceiveResponse(request, nullptr);
  }));
  // Until the caller reads the body, the transfer does not wait for it.
  watch_.Idle(Now());

  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return WinHttpError("no status from " + where_, GetLastError());
  }
  status_ = static_cast<int>(status);
  std::optional<std::wstring> coding = Header(WINHTTP_QUERY_TRANSFER_ENCODING);
  std::optional<std::wstring> length = Header(WINHTTP_QUERY_CONTENT_LENGTH);
  // A chunked body's length is its chunks', whatever Content-Length says.
  if (length && !coding) {
    // At most 18 digits: the length stays clear of int64's limit.
    const std::string digits = Narrow(*length);
    std::optional<uint64_t> value = digits.size() > 18 ? std::nullopt : text::ParseDecimal(digits);
    if (!value) return Error("invalid Content-Length from " + where_);
    content_length_ = static_cast<int64_t>(*value);
  }
  if (std::optional<std::wstring> location = Header(WINHTTP_QUERY_LOCATION)) {
    location_ = Narrow(*location);
  }
  return Ok();
}

Result<size_t> Transfer::Read(std::span<char> out) {
  if (failure_) return *failure_;
  if (done_ || out.empty()) return size_t{0};
  WaitingFor waiting(watch_);
  if (Status limit = limits_.Check(watch_); !limit.ok()) {
    failure_ = limit.error();
    return *failure_;
  }
  SetTimeouts();
  // WinHttpReadData waits until it has filled the buffer: a trickle would
  // keep it from returning long after the stall bound. Asking what has
  // arrived first waits only for the next bytes.
  Result<DWORD> available = Wait(
      "reading the response from " + where_,
      [](HINTERNET request, DWORD& value) { return WinHttpQueryDataAvailable(request, &value); });
  if (!available.ok()) {
    failure_ = available.error();
    return *failure_;
  }
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>({out.size(), *available, 1u << 30}));
  if (want > 0 && !WinHttpReadData(request(), out.data(), want, &got)) {
    failure_ = CallError("reading the response from " + where_, GetLastError());
    return *failure_;
  }
  watch_.Received(got, Now());
  if (got == 0) {
    if (content_length_ >= 0 && received_ < content_length_) {
      failure_ = ShortBodyError(received_, content_length_);
      return *failure_;
    }
    done_ = true;
    return size_t{0};
  }
  received_ += got;
  return size_t{got};
}

}  // namespace

Result<Hop> OpenHop(const std::string& /*url*/, const UrlParts& parts,
                    const std::optional<ProxyServer>& proxy,
                    const Headers& headers, const Limits& limits) {
  auto transfer = std::make_unique<Transfer>(limits);
  VELK_TRY(transfer->Open(parts, proxy, headers));
  Hop hop = transfer->TakeHop();
  hop.body = std::move(transfer);
  return hop;
}

}  // namespace velk::sys::http_internal
