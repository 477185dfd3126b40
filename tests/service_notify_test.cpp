// The notice to the service manager, received on a socket of the test's own.
#include "service_notify.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fd.h"

namespace fam {
namespace {

// Binds a datagram socket to name (a path, or '@' for an abstract one) and
// points $NOTIFY_SOCKET at it for the test.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name)
      : sock_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    if (name[0] == '/') path_ = name;
    bound_ = ::bind(sock_.get(), reinterpret_cast<const sockaddr*>(&addr),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
  }
  ~NotifySocket() {
    unsetenv("NOTIFY_SOCKET");
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  std::string receive() {
    char buf[256];
    const ssize_t n = ::recv(sock_.get(), buf, sizeof buf, MSG_DONTWAIT);
    return n < 0 ? std::string("<nothing>") : std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  Fd sock_;
  std::string path_;
  bool bound_ = false;
};

TEST(ServiceNotifyTest, SendsTheStateAsOneDatagram) {
  const std::string names[] = {"/tmp/fam-notify-test." + std::to_string(getpid()),
                               "@fam-notify-test." + std::to_string(getpid())};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    NotifySocket sock(name);
    ASSERT_TRUE(sock.bound());
    EXPECT_TRUE(notifyServiceManager("READY=1").ok());
    EXPECT_EQ(sock.receive(), "READY=1");
    EXPECT_TRUE(notifyServiceManager("STOPPING=1").ok());
    EXPECT_EQ(sock.receive(), "STOPPING=1");
  }
}

TEST(ServiceNotifyTest, WithoutAServiceManagerNothingHappens) {
  unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(notifyServiceManager("READY=1").ok());
  setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_TRUE(notifyServiceManager("READY=1").ok());
  unsetenv("NOTIFY_SOCKET");
}

TEST(ServiceNotifyTest, AnAddressThatIsNoSocketIsAnError) {
  const char* bad[] = {"relative/path", "/nonexistent/fam-notify-test"};
  for (const char* name : bad) {
    SCOPED_TRACE(name);
    setenv("NOTIFY_SOCKET", name, 1);
    EXPECT_FALSE(notifyServiceManager("READY=1").ok());
  }
  unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace fam
