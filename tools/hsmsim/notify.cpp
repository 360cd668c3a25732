// notify.cpp - readiness for the service manager without its library: the
// state goes as one datagram to the AF_UNIX socket of $NOTIFY_SOCKET (a
// path, or an abstract name written with a leading '@').
#include "notify.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace hsmsim {

bool notify_service_manager(const std::string &state, std::string *error) {
  const char *name = std::getenv("NOTIFY_SOCKET");
  if (!name || !*name) return true;
  std::size_t len = std::strlen(name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if ((name[0] != '/' && name[0] != '@') || len >= sizeof addr.sun_path) {
    *error = "NOTIFY_SOCKET is no socket path or abstract name";
    return false;
  }
  std::memcpy(addr.sun_path, name, len);
  if (name[0] == '@') addr.sun_path[0] = '\0';
  // An abstract name is exactly its bytes; a path ends at its NUL.
  socklen_t addr_len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + (name[0] == '/' ? 1 : 0));
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ssize_t sent;
  do {
    sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr *>(&addr), addr_len);
  } while (sent < 0 && errno == EINTR);
  int saved = errno;
  ::close(fd);
  if (sent != static_cast<ssize_t>(state.size())) {
    *error = std::string("send to ") + name + ": " +
             (sent < 0 ? std::strerror(saved) : "cut short");
    return false;
  }
  return true;
}

}  // namespace hsmsim
