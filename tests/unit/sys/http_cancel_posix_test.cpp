// A server that takes the connection and never answers: only the cancel can
// end the wait before the time limits, which are set far beyond the test.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "sys/http.h"

namespace velk::sys {
namespace {

using std::chrono::milliseconds;

class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The kernel completes the handshake from the backlog: no accept needed.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on the loopback";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/m.json"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(HttpCancel, AWaitForTheHeadersEndsWhenCancelled) {
  for (const bool set_before : {true, false}) {
    SCOPED_TRACE(set_before ? "set before the request" : "set while it waits");
    SilentServer server;
    Cancel cancel;
    HttpOptions options;
    options.total_timeout = std::chrono::seconds(60);
    options.stall_timeout = std::chrono::seconds(60);
    options.cancel = &cancel;
    if (set_before) cancel.Set();
    std::thread setter([&] {
      std::this_thread::sleep_for(milliseconds(200));
      cancel.Set();
    });
    const auto start = std::chrono::steady_clock::now();
    Result<HttpResponse> got = HttpGet(server.url(), options);
    const auto took = std::chrono::steady_clock::now() - start;
    setter.join();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), ErrorKind::kCancelled) << got.error().text();
    EXPECT_LT(took, milliseconds(1000));
  }
}

}  // namespace
}  // namespace velk::sys
