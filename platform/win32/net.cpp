// net.cpp - the socket seam over Winsock 2.2.
#include "net.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>
#include <mutex>
#include <new>

#include "shared/side.h"

namespace platform {

namespace {

// Written only inside the call_once lambda. call_once makes those writes visible to every caller
// that returns from it, so the two plain variables below need no lock or atomic.
std::once_flag g_once;
int g_startupError = 0;
bool g_badVersion = false;

SOCKET raw_of(Socket s) { return static_cast<SOCKET>(s); }

// A length as the int the Winsock calls take.
int chunk_of(std::size_t n) { return n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n); }

// A time-out in milliseconds as the timeval select takes.
timeval timeval_of(int timeoutMs) {
  // Clamped first, so tv_sec is never negative. 2500 ms gives 2 s and 500000 us; 0 makes select
  // poll once and return at once.
  int ms = side::clamp_ms(timeoutMs);
  timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return tv;
}

}  // namespace

// The outcome of the first call is kept: the lambda returns normally even on failure, so later
// calls report the same error and do not try again.
int sock_startup(bool *badVersion) {
  // WSAStartup once for the whole process; the library stays up until unload.
  std::call_once(g_once, [] {
    WSADATA data;
    int rc = WSAStartup(MAKEWORD(2, 2), &data);
    if (rc != 0) {
      g_startupError = rc;
      return;
    }
    // WSAStartup can succeed with an older version than the one asked for. That success still
    // counts as a start-up, so it is balanced with WSACleanup; g_startupError stays 0 and the
    // return below supplies the code.
    if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2) {
      g_badVersion = true;
      WSACleanup();
    }
  });
  if (badVersion) *badVersion = g_badVersion;
  if (g_startupError) return g_startupError;
  return g_badVersion ? WSAVERNOTSUPPORTED : 0;
}

namespace {

// The stream addresses of host and port that getaddrinfo gives with flags.
int lookup(const char *host, const char *port, int flags, std::vector<SockAddress> *out) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo *res = nullptr;
  int rc = getaddrinfo(host, port, &hints, &res);
  if (rc != 0) return rc;
  side::copy_addresses(res, out);
  freeaddrinfo(res);
  return out->empty() ? WSAHOST_NOT_FOUND : 0;
}

}  // namespace

// Replaces what out held, whereas resolve_numeric leaves existing entries and appends to them.
int sock_resolve(const char *host, const char *port, std::vector<SockAddress> *out) {
  out->clear();
  return lookup(host, port, 0, out);
}

int side::resolve_numeric(const char *host, const char *port, std::vector<SockAddress> *out) {
  return lookup(host, port, AI_NUMERICHOST, out);
}

namespace {

// Heap block that start_pinned hands to the new thread; the thread owns it once CreateThread
// succeeds.
struct PinnedStart {
  bool (*body)(void *);
  void *arg;
  HMODULE pin;
};

DWORD WINAPI pinned_entry(LPVOID p) {
  // Copied and freed before body runs, because FreeLibraryAndExitThread does not return and
  // nothing after it could free the block.
  PinnedStart start = *static_cast<PinnedStart *>(p);
  delete static_cast<PinnedStart *>(p);
  // Given up on: nobody joins this thread, so it drops its hold on the DLL
  // itself, in the one call that may unload the code it runs.
  if (start.body(start.arg) && start.pin) FreeLibraryAndExitThread(start.pin, 0);
  return 0;
}

}  // namespace

bool side::start_pinned(bool (*body)(void *), void *arg, PinnedThread *out) {
  *out = PinnedThread();
  // A reference to the module that holds this code (the DLL; none is needed
  // for a program, which is never unloaded), so that a FreeLibrary
  // meanwhile cannot unload it.
  HMODULE mod = nullptr;
  // The lookup by address adds a reference to the module. When that module is the program itself,
  // the reference is given back and pin stays null.
  if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                         reinterpret_cast<LPCSTR>(&pinned_entry), &mod) &&
      mod == GetModuleHandleA(nullptr)) {
    FreeLibrary(mod);
    mod = nullptr;
  }
  auto *start = new (std::nothrow) PinnedStart{body, arg, mod};
  HANDLE h = start ? CreateThread(nullptr, 0, pinned_entry, start, 0, nullptr) : nullptr;
  // Reached when either the allocation or CreateThread failed. No thread took over the block or
  // the module reference, so both are released here; deleting a null start does nothing.
  if (!h) {
    delete start;
    if (mod) FreeLibrary(mod);
    return false;
  }
  out->thread = h;
  out->pin = mod;
  return true;
}

void side::join_pinned(PinnedThread *t) {
  if (!t->thread) return;
  // The module reference is dropped only after this wait, since the thread may run the module's
  // code until it ends. A null thread field makes a second call do nothing.
  WaitForSingleObject(static_cast<HANDLE>(t->thread), INFINITE);
  CloseHandle(static_cast<HANDLE>(t->thread));
  t->thread = nullptr;
  if (t->pin) FreeLibrary(static_cast<HMODULE>(t->pin));
  t->pin = nullptr;
}

void side::detach_pinned(PinnedThread *t) {
  if (!t->thread) return;
  // Closing the handle does not stop the thread; it only gives up the means to wait for it.
  CloseHandle(static_cast<HANDLE>(t->thread));
  t->thread = nullptr;
  t->pin = nullptr;  // dropped by the thread on its way out
}

std::string sock_address_text(const SockAddress &a) {
  char text[64] = {0};
  DWORD len = sizeof text;
  // The Winsock call takes a non-const pointer, so it gets a copy.
  std::vector<unsigned char> copy = a.raw;
  if (copy.empty()) return std::string();
  if (WSAAddressToStringA(reinterpret_cast<sockaddr *>(copy.data()),
                          static_cast<DWORD>(copy.size()), nullptr, text, &len) != 0)
    return std::string();
  // The text carries the port (":n" or "[..]:n"); keep the address only.
  std::string s(text);
  if (!s.empty() && s[0] == '[') {
    // "[::1]:80" has its bracket at 4, so substr(1, 3) yields "::1".
    std::size_t end = s.find(']');
    return end == std::string::npos ? s : s.substr(1, end - 1);
  }
  // Only IPv4 text is cut at a colon; in IPv6 text without brackets the colons belong to the
  // address.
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
  return sock_connect_ms(s, a, side::to_ms(timeoutSec), err);
}

// Connects in non-blocking mode so that select can bound the wait, then restores blocking mode.
// The failure returns do not close the socket, which stays the caller's.
int sock_connect_ms(Socket s, const SockAddress &a, int timeoutMs, int *err) {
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
    // Winsock reports a failed connect in the exception set, not the write set; without it a
    // refusal would look like a time-out.
    FD_SET(raw, &ex);
    timeval tv = timeval_of(timeoutMs);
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
    // The exception set alone means failure, so a code is supplied when SO_ERROR gives none.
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
  return sock_wait_ms(s, direction, side::to_ms(timeoutSec), err);
}

// Returns 1 when ready, 0 on time-out and -1 on error. Direction 1 waits for readable; any other
// value waits for writable.
int sock_wait_ms(Socket s, int direction, int timeoutMs, int *err) {
  SOCKET raw = raw_of(s);
  fd_set set;
  FD_ZERO(&set);
  FD_SET(raw, &set);
  timeval tv = timeval_of(timeoutMs);
  int rc = direction == 1 ? select(0, &set, nullptr, nullptr, &tv)
                          : select(0, nullptr, &set, nullptr, &tv);
  if (rc == SOCKET_ERROR) {
    if (err) *err = WSAGetLastError();
    return -1;
  }
  return rc > 0 ? 1 : 0;
}

// May send fewer than len bytes; the result is the count taken, so the caller must continue from
// there.
long sock_send(Socket s, const void *data, std::size_t len, int *err) {
  return side::retry_interrupted(
      [&] {
        return static_cast<long>(
            send(raw_of(s), static_cast<const char *>(data), chunk_of(len), 0));
      },
      err);
}

// A result of 0 for a non-zero cap means the peer closed its side; it is passed on as a result,
// not an error.
long sock_recv(Socket s, void *buf, std::size_t cap, int *err) {
  return side::retry_interrupted(
      [&] {
        return static_cast<long>(recv(raw_of(s), static_cast<char *>(buf), chunk_of(cap), 0));
      },
      err);
}

int sock_close(Socket s) { return closesocket(raw_of(s)) == 0 ? 0 : -1; }

// Read it straight after the failing call, as another Winsock call may change the value.
int sock_last_error() { return WSAGetLastError(); }

bool sock_is_timeout(int err) { return err == WSAETIMEDOUT; }

bool sock_is_interrupted(int err) { return err == WSAEINTR; }

// Needs a successful sock_startup first, as Winsock's gethostname fails without it.
int side::host_name(char *name, std::size_t size) {
  return gethostname(name, static_cast<int>(size));
}

}  // namespace platform
