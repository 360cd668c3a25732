// net.cpp - the socket seam over Winsock 2.2.
#include "net.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>
#include <mutex>

namespace platform {

namespace {

std::once_flag g_once;
int g_startupError = 0;
bool g_badVersion = false;

int to_ms(int timeoutSec) {
  if (timeoutSec <= 0) return 0;
  if (timeoutSec > 86400) timeoutSec = 86400;
  return timeoutSec * 1000;
}

SOCKET raw_of(Socket s) { return static_cast<SOCKET>(s); }

}  // namespace

int sock_startup(bool *badVersion) {
  // WSAStartup once for the whole process; the library stays up until unload.
  std::call_once(g_once, [] {
    WSADATA data;
    int rc = WSAStartup(MAKEWORD(2, 2), &data);
    if (rc != 0) {
      g_startupError = rc;
      return;
    }
    if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2) {
      g_badVersion = true;
      WSACleanup();
    }
  });
  if (badVersion) *badVersion = g_badVersion;
  if (g_startupError) return g_startupError;
  return g_badVersion ? WSAVERNOTSUPPORTED : 0;
}

int sock_resolve(const char *host, const char *port, std::vector<SockAddress> *out) {
  out->clear();
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  int rc = getaddrinfo(host, port, &hints, &res);
  if (rc != 0) return rc;
  for (addrinfo *ai = res; ai; ai = ai->ai_next) {
    SockAddress a;
    a.family = ai->ai_family;
    a.socktype = ai->ai_socktype;
    a.protocol = ai->ai_protocol;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(ai->ai_addr);
    a.raw.assign(p, p + ai->ai_addrlen);
    out->push_back(std::move(a));
  }
  freeaddrinfo(res);
  return out->empty() ? WSAHOST_NOT_FOUND : 0;
}

std::string sock_address_text(const SockAddress &a) {
  char text[64] = {0};
  DWORD len = sizeof text;
  std::vector<unsigned char> copy = a.raw;
  if (copy.empty()) return std::string();
  if (WSAAddressToStringA(reinterpret_cast<sockaddr *>(copy.data()),
                          static_cast<DWORD>(copy.size()), nullptr, text, &len) != 0)
    return std::string();
  // The text carries the port (":n" or "[..]:n"); keep the address only.
  std::string s(text);
  if (!s.empty() && s[0] == '[') {
    std::size_t end = s.find(']');
    return end == std::string::npos ? s : s.substr(1, end - 1);
  }
  if (a.family == AF_INET) {
    std::size_t colon = s.find(':');
    if (colon != std::string::npos) s.resize(colon);
  }
  return s;
}

Socket sock_create(const SockAddress &a, int *err) {
  SOCKET s = socket(a.family, a.socktype, a.protocol);
  if (s == INVALID_SOCKET) {
    if (err) *err = WSAGetLastError();
    return kNoSocket;
  }
  return static_cast<Socket>(s);
}

int sock_connect(Socket s, const SockAddress &a, int timeoutSec, int *err) {
  SOCKET raw = raw_of(s);
  u_long nonblocking = 1;
  if (ioctlsocket(raw, FIONBIO, &nonblocking) != 0) {
    if (err) *err = WSAGetLastError();
    return -1;
  }
  int rc = connect(raw, reinterpret_cast<const sockaddr *>(a.raw.data()),
                   static_cast<int>(a.raw.size()));
  if (rc != 0) {
    int e = WSAGetLastError();
    if (e != WSAEWOULDBLOCK && e != WSAEINPROGRESS) {
      if (err) *err = e;
      return -1;
    }
    fd_set wr, ex;
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    FD_SET(raw, &wr);
    FD_SET(raw, &ex);
    timeval tv;
    int ms = to_ms(timeoutSec);
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    int ready = select(0, nullptr, &wr, &ex, &tv);
    if (ready == 0) {
      if (err) *err = WSAETIMEDOUT;
      return -1;
    }
    if (ready == SOCKET_ERROR) {
      if (err) *err = WSAGetLastError();
      return -1;
    }
    int soerr = 0;
    int len = sizeof soerr;
    if (getsockopt(raw, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&soerr), &len) != 0)
      soerr = WSAGetLastError();
    if (soerr == 0 && FD_ISSET(raw, &ex)) soerr = WSAECONNREFUSED;
    if (soerr != 0) {
      if (err) *err = soerr;
      return -1;
    }
  }
  u_long blocking = 0;
  if (ioctlsocket(raw, FIONBIO, &blocking) != 0) {
    if (err) *err = WSAGetLastError();
    return -1;
  }
  return 0;
}

int sock_set_nodelay(Socket s) {
  BOOL one = TRUE;
  return setsockopt(raw_of(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one),
                    sizeof one) == 0
             ? 0
             : -1;
}

int sock_wait(Socket s, int direction, int timeoutSec, int *err) {
  SOCKET raw = raw_of(s);
  fd_set set;
  FD_ZERO(&set);
  FD_SET(raw, &set);
  timeval tv;
  int ms = to_ms(timeoutSec);
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  int rc = direction == 1 ? select(0, &set, nullptr, nullptr, &tv)
                          : select(0, nullptr, &set, nullptr, &tv);
  if (rc == SOCKET_ERROR) {
    if (err) *err = WSAGetLastError();
    return -1;
  }
  return rc > 0 ? 1 : 0;
}

long sock_send(Socket s, const void *data, std::size_t len, int *err) {
  int chunk = len > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(len);
  for (;;) {
    int n = send(raw_of(s), static_cast<const char *>(data), chunk, 0);
    if (n == SOCKET_ERROR) {
      int e = WSAGetLastError();
      if (e == WSAEINTR) continue;
      if (err) *err = e;
      return -1;
    }
    return n;
  }
}

long sock_recv(Socket s, void *buf, std::size_t cap, int *err) {
  int chunk = cap > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(cap);
  for (;;) {
    int n = recv(raw_of(s), static_cast<char *>(buf), chunk, 0);
    if (n == SOCKET_ERROR) {
      int e = WSAGetLastError();
      if (e == WSAEINTR) continue;
      if (err) *err = e;
      return -1;
    }
    return n;
  }
}

int sock_close(Socket s) { return closesocket(raw_of(s)) == 0 ? 0 : -1; }

int sock_last_error() { return WSAGetLastError(); }

std::string sock_error_text(int err) {
  char text[512] = {0};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(err), 0, text, sizeof text - 1, nullptr);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ')) text[--n] = '\0';
  return n ? std::string(text) : std::string("Unknown error");
}

bool sock_is_timeout(int err) { return err == WSAETIMEDOUT; }

bool sock_is_interrupted(int err) { return err == WSAEINTR; }

int sock_hostname(char *out, std::size_t cap, int *err) {
  if (cap == 0) return -1;
  char name[256] = {0};
  if (gethostname(name, sizeof name - 1) != 0) {
    if (err) *err = WSAGetLastError();
    return -1;
  }
  std::size_t n = std::strlen(name);
  if (n >= cap) n = cap - 1;
  std::memcpy(out, name, n);
  out[n] = '\0';
  return 0;
}

}  // namespace platform
