#include "service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fd.h"

namespace fam {

Status notifyServiceManager(std::string_view state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || *name == '\0') return {};

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t len = std::strlen(name);
  if ((name[0] != '/' && name[0] != '@') || len >= sizeof(addr.sun_path)) {
    return Error(std::string("notify socket \"") + name + "\": not a socket address", EINVAL);
  }
  std::memcpy(addr.sun_path, name, len);
  // An abstract address has no terminating zero: its length is exact.
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  const auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);

  Fd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return Error::fromErrno(errno).wrap("notify socket");
  if (::sendto(sock.get(), state.data(), state.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&addr), addrLen) < 0) {
    return Error::fromErrno(errno).wrap(std::string("notify socket ") + name);
  }
  return {};
}

}  // namespace fam
