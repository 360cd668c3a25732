// posix.cpp - sys.h over POSIX.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <dlfcn.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "support/sys.h"

namespace testsys {

// Wraps POSIX and Linux calls so that tests can control processes, files, sockets and mounts
// through plain return values. Process control rests on fork: in_child, isolated and Child::stop
// share one bounded wait, while Helper does its own reaping and keeps the result. The functions
// that drop rights, limit file sizes or mount over paths change the calling process for good, so
// they belong inside a body run by in_child. The socket functions hand out plain descriptors that
// the caller closes with close_sock.
void set_env(const char *name, const char *value) {
  if (value) ::setenv(name, value, 1);
  else ::unsetenv(name);
}

// /tmp rather than TMPDIR: database file names must stay within DBName's
// 31 characters.
std::string temp_base() { return "/tmp"; }

const char *sqlite_driver() { return "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so"; }

std::string host_path(const std::string &file) { return file; }

bool run_host(const std::string &cmd, std::string *out, int *status) {
  // Set first, so that a failed popen leaves -1 rather than the caller's old value.
  if (status) *status = -1;
  FILE *p = ::popen(cmd.c_str(), "r");
  if (!p) return false;
  std::string s;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) s.append(buf, n);
  int st = ::pclose(p);
  if (out) *out = s;
  // A shell ended by a signal has no exit code and reports -1, which also makes the result false.
  int code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  if (status) *status = code;
  return code == 0;
}

bool port_free(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // SO_REUSEADDR is not set, so a port still held by a recently closed connection may count as
  // taken. The port is released again before returning, so another process can still grab it
  // before the caller does.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string driver_path(const std::string &file) { return host_path(file); }

bool make_key_db(const std::string &file) {
  // The single quotes let the path contain spaces; a single quote within file would end the
  // quoting early.
  std::string cmd = "'" TOLVEX_SOURCE_DIR "/scripts/mkdb.sh' '" + file + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

unsigned long pid() { return static_cast<unsigned long>(::getpid()); }

// The effective user counts here, since that is what the kernel checks when a file is opened.
bool reads_unreadable_files() { return ::geteuid() == 0; }

void restrict_to_owner(const std::string &path) { ::chmod(path.c_str(), 0600); }

int file_mode(const std::string &path) {
  // stat follows symbolic links, so the mode is that of the target; file_owner uses lstat and
  // reports on the link itself.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

bool set_mode(const std::string &path, unsigned mode) {
  return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

bool has_file_modes() { return true; }

bool has_fork() { return true; }

namespace {
// The status of pid (exit code, or 128 + the signal that ended it) once it
// has ended, waiting up to ms; -1 when it is not there. One still running
// then is killed with SIGKILL, and a line on standard error says so.
int wait_bounded(pid_t pid, int ms, const char *what) {
  // Polls every 10 ms and counts sleeps, not clock time. With ms = 25 it checks at 0, 10, 20 and
  // 30, then gives up. The child is checked before the bound, so even ms = 0 collects one that has
  // already ended.
  for (int waited = 0;; waited += 10) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    // Exit code 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137.
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // An interrupted call is retried on the next round; another error, such as no such child, ends
    // the wait.
    if (r < 0 && errno != EINTR) return -1;
    if (waited >= ms) break;
    ::usleep(10 * 1000);
  }
  std::fprintf(stderr, "testsys: %s %ld still running after %d s: killed with SIGKILL\n", what,
               static_cast<long>(pid), ms / 1000);
  std::fflush(stderr);
  ::kill(pid, SIGKILL);
  int st = 0;
  // This wait has no bound, as SIGKILL cannot be caught or ignored. It also reaps the child, so no
  // zombie is left.
  if (::waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// How long a forked body may run when the caller sets no bound of its own.
constexpr int kChildBoundMs = 240000;
}  // namespace

int in_child(const std::function<int()> &body, int timeoutSec) {
  // Empties the stdio buffers before the fork; otherwise the child would inherit pending output
  // and could print it a second time.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (timeoutSec > 0) ::alarm(static_cast<unsigned>(timeoutSec));
    // Reported when body throws. Only the low 8 bits of the result survive as an exit status, so a
    // body returning 256 reads as 0 and one returning -1 as 255.
    int rc = 100;
    try {
      rc = body();
    } catch (...) {
    }
    ::_exit(rc);
  }
  if (pid < 0) return -1;
  // The alarm ends the child in timeoutSec; the wait allows some more.
  return wait_bounded(pid, timeoutSec > 0 ? timeoutSec * 1000 + Child::kStopGraceMs : kChildBoundMs,
                      "forked child");
}

SharedInts::SharedInts(std::size_t n) : n_(n) {
  // MAP_SHARED keeps the pages common to parent and child after a fork; a private mapping would
  // hide the child's writes. The object must therefore exist before the fork.
  void *p = ::mmap(nullptr, n * sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                   -1, 0);
  v_ = static_cast<int *>(p == MAP_FAILED ? nullptr : p);
  // Bytes of 0xFF make each int -1, so a slot no child has written can be told from a result of 0.
  if (v_) std::memset(v_, 0xFF, n * sizeof(int));
}

SharedInts::~SharedInts() {
  if (v_) ::munmap(v_, n_ * sizeof(int));
}

bool drop_privileges() {
  if (::geteuid() != 0) return true;
  // The order matters: groups first, user last. Once setuid has given up the superuser, the
  // process may no longer change its groups.
  return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

bool limit_file_size(long bytes) {
  // By default SIGXFSZ would end the process at the limit; ignored, it lets the write fail with an
  // error the code under test can handle.
  std::signal(SIGXFSZ, SIG_IGN);
  // The hard limit is lowered too, so an unprivileged process cannot raise it again.
  struct rlimit lim = {static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  return ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
}

bool mount_small_fs(const std::string &dir, int kib) {
  std::string opts = "size=" + std::to_string(kib) + "k";
  // The new namespace comes first, then the mounts are made private, so that the tmpfs does not
  // propagate back to the host. A failure stops the chain before the next step.
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
}

bool silent_name_server(int timeoutSec, int attempts) {
  // Port 53 of an address of 127/8 that this process picks, so that tests
  // running side by side (and other programs' 127.0.0.1:53) do not collide.
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (udp < 0) return false;
  char server[INET_ADDRSTRLEN] = {0};
  bool bound = false;
  for (unsigned i = 0; i < 16 && !bound; ++i) {
    // Spreads processes over addresses: pid 1000 at i = 0 gives n = 1000, so the last two bytes
    // are 1000 / 254 = 3 and 1000 % 254 + 1 = 239. As n stays below 65000, the quotient fits a
    // byte, and the last byte runs from 1 to 254. A taken address moves the next try on by 7919.
    unsigned n = (static_cast<unsigned>(::getpid()) + i * 7919u) % 65000u;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl((127u << 24) | (53u << 16) | (n / 254u % 256u) << 8 | (n % 254u + 1u));
    bound = ::bind(udp, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            ::inet_ntop(AF_INET, &a.sin_addr, server, sizeof server) != nullptr;
  }
  if (!bound) {
    ::close(udp);
    return false;
  }
  // Left open for the child's life: queries queue on it unanswered.
  char conf[] = "/tmp/tvx-resolv-XXXXXX";
  int fd = ::mkstemp(conf);
  if (fd < 0) return false;
  std::string text = std::string("nameserver ") + server + "\noptions timeout:" +
                     std::to_string(timeoutSec) + " attempts:" + std::to_string(attempts) + "\n";
  bool wrote = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  // The bind mount covers /etc/resolv.conf in this namespace only. It keeps the file's contents
  // reachable after the name in /tmp is unlinked.
  bool ok = wrote && ::unshare(CLONE_NEWNS) == 0 &&
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  ::unlink(conf);
  return ok;
}

bool make_fifo(const std::string &path) { return ::mkfifo(path.c_str(), 0666) == 0; }

bool make_symlink(const std::string &target, const std::string &path) {
  return ::symlink(target.c_str(), path.c_str()) == 0;
}

bool make_hardlink(const std::string &existing, const std::string &path) {
  return ::link(existing.c_str(), path.c_str()) == 0;
}

long file_owner(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_uid) : -1;
}

bool can_be_second_user() { return ::geteuid() == 0; }

void device_name(const std::string &, std::string *in_dir, std::string *name) {
  *in_dir = "/dev";
  *name = "zero";
}

namespace {
std::map<std::string, HelperBody> &helpers() {
  // Created on first use, because registrations run from static initializers whose order across
  // source files is not fixed. It is never destroyed, so it stays usable during exit.
  static auto *m = new std::map<std::string, HelperBody>;
  return *m;
}
}  // namespace

bool register_helper(const char *name, HelperBody body) {
  // Registering a name again replaces the earlier body.
  helpers()[name] = body;
  return true;
}

Helper::~Helper() { kill(); }

bool Helper::start(const char *name, const std::string &arg) {
  // A helper still running from an earlier start is ended and reaped first, or its pid would be
  // lost.
  kill();
  auto it = helpers().find(name);
  if (it == helpers().end()) return false;
  HelperBody body = it->second;
  done_ = killed_ = false;
  code_ = -1;
  std::fflush(nullptr);
  pid_t pid = ::fork();
  // _exit skips the exit handlers and stdio flushing inherited from the test program, so a body
  // must flush what it writes through stdio.
  if (pid == 0) ::_exit(body(arg));
  pid_ = pid;
  return pid > 0;
}

bool Helper::ended(int *code) {
  // A process can be reaped only once, so the outcome is stored and later calls answer from done_
  // and code_.
  if (pid_ > 0 && !done_) {
    int st = 0;
    if (::waitpid(static_cast<pid_t>(pid_), &st, WNOHANG) == static_cast<pid_t>(pid_)) {
      done_ = true;
      killed_ = WIFSIGNALED(st);
      code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
  }
  if (done_ && code) *code = code_;
  return done_;
}

bool Helper::kill() {
  if (pid_ <= 0) return false;
  // Checks first whether it has ended, so that an exit code already available is kept. If the
  // helper exits just before SIGKILL arrives, the status shows a normal exit and the result is
  // false.
  if (!ended(nullptr)) {
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    int st = 0;
    ::waitpid(static_cast<pid_t>(pid_), &st, 0);
    done_ = true;
    killed_ = WIFSIGNALED(st);
    code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  // Makes a second kill() return false without signalling a pid the system may have reused;
  // ended() still reports the stored code.
  pid_ = -1;
  return killed_;
}

bool held_open(const std::string &path) {
  DIR *d = ::opendir("/proc/self/fd");
  if (!d) return false;
  bool found = false;
  while (struct dirent *e = ::readdir(d)) {
    char link[1024];
    std::string fd = std::string("/proc/self/fd/") + e->d_name;
    // readlink adds no terminator, hence the string built from n. The comparison is on exact text,
    // so path must be absolute and free of symbolic links.
    ssize_t n = ::readlink(fd.c_str(), link, sizeof link - 1);
    if (n > 0 && std::string(link, static_cast<std::size_t>(n)) == path) found = true;
  }
  ::closedir(d);
  return found;
}

// RTLD_NOW makes unresolved functions fail here rather than at a first call, and RTLD_LOCAL keeps
// the library's symbols from serving libraries loaded later.
SharedLib::SharedLib(const char *path) : handle_(::dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}

void *SharedLib::symbol(const char *name) const {
  return handle_ ? ::dlsym(handle_, name) : nullptr;
}

bool SharedLib::close() {
  if (!handle_) return true;
  bool ok = ::dlclose(handle_) == 0;
  // Cleared even when dlclose fails, so the destructor does not close the same handle twice.
  handle_ = nullptr;
  return ok;
}

int isolated(int (*body)()) {
  pid_t pid = ::fork();
  // std::exit, unlike the _exit in in_child, runs the exit handlers and static destructors, which
  // belong to what is tested here.
  if (pid == 0) std::exit(body());
  if (pid < 0) return -1;
  return wait_bounded(pid, kChildBoundMs, "isolated child");
}

bool Child::start(const std::vector<std::string> &args, std::string *firstLine, int timeoutMs) {
  stop();
  firstLine->clear();
  std::vector<char *> argv;
  // The pointers refer to the strings in args, which outlive the exec; execv needs the null entry
  // as the end mark.
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return false;
  pid_t child = ::fork();
  if (child < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return false;
  }
  if (child == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // Stored before the first line is read, so when start() returns false for a silent child, stop()
  // can still end it.
  pid_ = child;
  ::close(out[1]);
  char c;
  bool ended = false;
  pollfd p{out[0], POLLIN, 0};
  // Ends at a newline, a silence of timeoutMs, or end of file. The last needs the parent's copy of
  // the write end closed above. A failed exec exits with 127 and so gives false with an empty
  // line.
  while (::poll(&p, 1, timeoutMs) == 1 && ::read(out[0], &c, 1) == 1) {
    if (c == '\n') {
      ended = true;
      break;
    }
    *firstLine += c;
  }
  ::close(out[0]);
  return ended;
}

void Child::wait(int timeoutMs) {
  for (int waited = 0; pid_ > 0 && waited < timeoutMs; waited += 10) {
    int st = 0;
    if (::waitpid(static_cast<pid_t>(pid_), &st, WNOHANG) == static_cast<pid_t>(pid_)) {
      // Already reaped, so the pid is forgotten and a later stop() signals nothing.
      pid_ = -1;
      return;
    }
    ::usleep(10 * 1000);
  }
  stop();
}

void Child::signal(int sig) {
  if (pid_ <= 0) return;
  ::kill(static_cast<pid_t>(pid_), sig);
  // Remembered for stop(): a paused process would not act on SIGTERM until it is continued.
  if (sig == kStop) paused_ = true;
  if (sig == kCont) paused_ = false;
}

void Child::stop(int sig, int graceMs) {
  if (pid_ > 0) {
    const pid_t pid = static_cast<pid_t>(pid_);
    // A paused child goes on before the signal, never after it.
    if (paused_) ::kill(pid, kCont);
    ::kill(pid, sig);
    const std::string what = "child sent signal " + std::to_string(sig) + ",";
    wait_bounded(pid, graceMs, what.c_str());
  }
  pid_ = -1;
  paused_ = false;
}

Sock listen_loopback(bool ipv6, int *port) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return kNoSock;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool ok;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    ok = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  }
  // The port was left at 0 in bind, so the kernel picked a free one; getsockname reads it back.
  // sockaddr_storage has room for either address family.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ok = ok && ::listen(fd, 4) == 0 &&
       ::getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) == 0;
  if (!ok) {
    ::close(fd);
    return kNoSock;
  }
  *port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                     : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
  return fd;
}

namespace {
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}
}  // namespace

Sock listen_on(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return kNoSock;
  sockaddr_in a = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return kNoSock;
  }
  return fd;
}

Sock connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return kNoSock;
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ::close(fd);
    return kNoSock;
  }
  return fd;
}

Sock accept_conn(Sock listener) {
  int c = ::accept(static_cast<int>(listener), nullptr, nullptr);
  return c < 0 ? kNoSock : c;
}

bool wait_readable(Sock s, int ms) {
  pollfd p{static_cast<int>(s), POLLIN, 0};
  // A hang-up or error counts as readable too; the following recv then tells them apart by 0 or
  // -1.
  return ::poll(&p, 1, ms) > 0;
}

long recv_some(Sock s, char *buf, std::size_t cap, bool peek) {
  return static_cast<long>(::recv(static_cast<int>(s), buf, cap, peek ? MSG_PEEK : 0));
}

long send_some(Sock s, const char *data, std::size_t len) {
  // Without MSG_NOSIGNAL, writing to a connection the peer has closed would end the test program
  // with SIGPIPE. Fewer bytes than len may be sent.
  return static_cast<long>(::send(static_cast<int>(s), data, len, MSG_NOSIGNAL));
}

void close_sock(Sock s) {
  if (s != kNoSock) ::close(static_cast<int>(s));
}

}  // namespace testsys
