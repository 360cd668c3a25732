// sys.h - the few operating-system services the tests need beyond the
// standard library: environment variables, temporary directories, file
// modes, a native helper program as a child process, processes of the test
// program's own for faults (forked children, a helper killed hard), and a
// loopback listening socket for the scripted peers. posix.cpp and win32.cpp
// implement it; what one platform lacks is reported, so that a case that
// needs it can skip itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testsys {

// Sets an environment variable, or removes it when value is null.
void set_env(const char *name, const char *value);

// A fresh directory under the system's temporary directory (under Wine the
// host's /tmp, so that its Unix name stays short); its path uses the
// platform's separator.
std::string make_temp_dir(const char *prefix);
// The directory make_temp_dir creates its directories in.
std::string temp_base();
// Removes a directory tree; errors are ignored.
void remove_tree(const std::string &path);
// Directory and name joined with the platform's separator.
std::string join(const std::string &dir, const std::string &name);

unsigned long pid();

// The key database of the tests: the SQLite ODBC driver as a connection
// string names it, the name under which that driver opens a file (under
// Wine the host's Unix path: odbc32 hands the connection to the host's
// unixODBC), and a ready database (schema and error texts) made in file:
// by scripts/mkdb.sh on POSIX, as a copy of the one the build made with it
// on Windows.
const char *sqlite_driver();
std::string driver_path(const std::string &file);
bool make_key_db(const std::string &file);

// True when chmod 0 does not keep this process from reading a file (POSIX:
// the superuser; Windows: always, chmod only sets the read-only attribute).
bool reads_unreadable_files();

// True when this process holds the file open (POSIX: a descriptor in
// /proc/self/fd; Windows: an exclusive open fails with a sharing violation).
bool held_open(const std::string &path);

// Makes a file readable by its owner only (POSIX mode 0600; nothing on
// Windows, where the directory's ACL decides).
void restrict_to_owner(const std::string &path);

// POSIX permission bits of a file (mode & 07777), or -1 when it has none:
// always on Windows, where a file takes its directory's access list.
int file_mode(const std::string &path);
// Sets them; true on success, and on Windows, where it does nothing.
bool set_mode(const std::string &path, unsigned mode);
// True where files have POSIX permission bits that file_mode reads.
bool has_file_modes();

// The name of a file as programs of the host see it (under Wine its Unix
// path; elsewhere unchanged).
std::string host_path(const std::string &file);

// Runs a command line of the host's shell (/bin/sh; under Wine the host's
// own, not cmd.exe) and waits for it. Its standard output goes to *out, its
// exit status to *status (-1 when it did not run or end). True on status 0.
bool run_host(const std::string &cmd, std::string *out, int *status = nullptr);

// True when nothing listens on the loopback port and it can be bound.
bool port_free(int port);

// A shared library opened at run time (dlopen / LoadLibrary).
class SharedLib {
 public:
  explicit SharedLib(const char *path);
  SharedLib(const SharedLib &) = delete;
  SharedLib &operator=(const SharedLib &) = delete;
  ~SharedLib() { close(); }
  bool ok() const { return handle_ != nullptr; }
  void *symbol(const char *name) const;
  // Unloads the library; true on success (also when it was not open).
  bool close();

 private:
  void *handle_ = nullptr;
};

// Runs body where the test program's own state cannot be touched by it and
// returns body's result: in a child process on POSIX, which ends with a
// normal exit so that its exit handlers run too; in this process on
// Windows, where a DLL keeps its own copy of everything.
int isolated(int (*body)());

// Faults that need a process of their own: a forked child (dropped
// privileges, resource limits, a mount namespace) that hands results back
// through memory shared with the parent. Windows has no fork: has_fork() is
// false there and in_child() returns -1 without running body.
bool has_fork();
// Runs body in a child process and returns its exit status, or 128 + the
// signal that ended it (with timeoutSec > 0 the child gets SIGALRM then);
// -1 when no child ran.
int in_child(const std::function<int()> &body, int timeoutSec = 0);
// Integers shared by the parent and its forked children, -1 to begin with
// (ordinary memory on Windows).
class SharedInts {
 public:
  explicit SharedInts(std::size_t n);
  SharedInts(const SharedInts &) = delete;
  SharedInts &operator=(const SharedInts &) = delete;
  ~SharedInts();
  bool ok() const { return v_ != nullptr; }
  int &operator[](std::size_t i) { return v_[i]; }

 private:
  int *v_ = nullptr;
  std::size_t n_ = 0;
};
// In a forked child: gives up the superuser's rights (an unprivileged user
// and group, no supplementary groups) so that file modes bind; true when
// not the superuser anyway. False on Windows.
bool drop_privileges();
// In a forked child: writes past bytes fail (RLIMIT_FSIZE, SIGXFSZ
// ignored). False where there is no such limit (Windows).
bool limit_file_size(long bytes);
// In a forked child: a private mount namespace with a tmpfs of kib KiB on
// dir. False when not allowed here (and on Windows).
bool mount_small_fs(const std::string &dir, int kib);
// In a forked child: a private mount namespace whose /etc/resolv.conf names
// one name server, on an address of 127/8 picked per process, that takes
// every query and never answers (a UDP socket on port 53 that nobody
// reads), with the resolver's own time-outs at timeoutSec x attempts.
// False when not allowed here (and on Windows).
bool silent_name_server(int timeoutSec, int attempts);
// A FIFO at path; false on failure and on Windows (no FIFOs in the file
// system).
bool make_fifo(const std::string &path);
// A symbolic link at path to target (CreateSymbolicLink on Windows, where
// the system may refuse it: false then), and a second name for a file.
bool make_symlink(const std::string &target, const std::string &path);
bool make_hardlink(const std::string &existing, const std::string &path);
// The user that owns path itself (links not followed); -1 where files have
// no numeric owner (Windows) or on failure.
long file_owner(const std::string &path);
// True when the tests run as the superuser, so that a forked child can
// become a second user (drop_privileges) and leave files of that user.
bool can_be_second_user();
// The name of a device that reads endless bytes and its directory ("/dev"
// and "zero"; on Windows the directory given and "NUL").
void device_name(const std::string &dir, std::string *in_dir, std::string *name);

// A helper of the test program run as a process of its own and killed
// hard in the middle of its work (POSIX: a forked child and SIGKILL;
// Windows: the test program started again and TerminateProcess). The body
// is registered by name when the program starts, with TESTSYS_HELPER, and
// gets one text argument; its result is the process's exit code.
using HelperBody = int (*)(const std::string &arg);
// Registers body under name; in a process started for that helper it runs
// body at once and exits. Returns true (for a static initializer).
bool register_helper(const char *name, HelperBody body);
#define TESTSYS_HELPER(name, fn) \
  static const bool testsys_helper_##name = ::testsys::register_helper(#name, fn)

class Helper {
 public:
  Helper() = default;
  Helper(const Helper &) = delete;
  Helper &operator=(const Helper &) = delete;
  ~Helper();
  // Starts the helper registered under name with arg; false on failure.
  bool start(const char *name, const std::string &arg);
  // True once it has ended by itself, its exit code in *code; does not wait.
  bool ended(int *code);
  // Ends it hard (SIGKILL, TerminateProcess) unless it ended already and
  // waits for it; true when it was killed, false when it had ended.
  bool kill();

 private:
  long pid_ = -1;           // POSIX
  void *handle_ = nullptr;  // Windows
  bool done_ = false;
  bool killed_ = false;
  int code_ = -1;
};

// A program of the host run as a child process (the HSM simulator). On
// Windows under Wine the program is a native Linux executable started
// through /bin/sh; on a Windows without Wine start() fails.
class Child {
 public:
  Child() = default;
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child() { stop(); }
  // Starts args (the program first) and waits up to timeoutMs for the first
  // line of its standard output, returned in *firstLine. False when the
  // program did not start or printed no line in time.
  bool start(const std::vector<std::string> &args, std::string *firstLine, int timeoutMs);
  // Sends the child signal sig (kTerm) and waits for it to end, at most
  // graceMs: one still running then is killed (SIGKILL) and a line on
  // standard error says so. A child paused with kStop is let go on first;
  // no other signal follows sig (a SIGCONT after it would cancel the stop
  // that a tracer in the child, such as LeakSanitizer's at exit, is waiting
  // for). Harmless when none runs.
  void stop(int sig = 15, int graceMs = kStopGraceMs);
  // Waits up to timeoutMs for the child to end by itself, then stops it.
  void wait(int timeoutMs = 30000);
  // Sends the child signal sig and returns at once (kStop pauses it, kCont
  // lets it go on).
  void signal(int sig);
  // The signals stop() sends, by their POSIX numbers (also under Wine,
  // where the child is a host process).
  static constexpr int kTerm = 15;
  static constexpr int kKill = 9;
  static constexpr int kStop = 19;
  static constexpr int kCont = 18;
  // How long stop() waits for the child before it kills it: more than the
  // 30 s the simulator gives the commands in progress at a stop.
  static constexpr int kStopGraceMs = 40000;

 private:
  long pid_ = -1;
  bool paused_ = false;  // last signalled with kStop
  std::string dir_;  // Windows: where the child's output goes
};

// A listening TCP socket on the loopback address and the connections it
// accepts. Handles are -1 when none.
using Sock = std::intptr_t;
constexpr Sock kNoSock = -1;

Sock listen_loopback(bool ipv6, int *port);
// Listens on 127.0.0.1 at the given port; kNoSock when it is taken.
Sock listen_on(int port);
// A connection to 127.0.0.1 at port; kNoSock on failure.
Sock connect_loopback(int port);
Sock accept_conn(Sock listener);
// True when s is readable within ms milliseconds.
bool wait_readable(Sock s, int ms);
// One recv (peek leaves the bytes queued): bytes, 0 when closed, -1.
long recv_some(Sock s, char *buf, std::size_t cap, bool peek = false);
// One send: bytes, -1 (never raises SIGPIPE).
long send_some(Sock s, const char *data, std::size_t len);
void close_sock(Sock s);

}  // namespace testsys
