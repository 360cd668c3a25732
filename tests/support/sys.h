// sys.h - the few operating-system services the tests need beyond the
// standard library: environment variables, temporary directories, a native
// helper program as a child process, and a loopback listening socket for the
// scripted peers. posix.cpp and win32.cpp implement it.
#pragma once

#include <cstddef>
#include <cstdint>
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
  // Sends the child signal sig (15: SIGTERM) and waits for it to end;
  // harmless when none runs.
  void stop(int sig = 15);

 private:
  long pid_ = -1;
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
