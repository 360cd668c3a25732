// win32.cpp - sys.h over Win32 and Winsock. The child process is a host
// (Linux) program: Wine starts a Unix executable named by a Unix path, but
// gives it neither a process handle nor the redirected standard handles, so
// it is run through /bin/sh with its output in a file and its pid written
// beside it, and stopped with kill.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/sys.h"

namespace testsys {

namespace {

// The Unix path of a Windows path, through Wine's kernel32; empty when not
// running under Wine.
std::string unix_path(const std::string &windowsPath) {
  using Fn = char *(__cdecl *)(const WCHAR *);
  // kernel32 is loaded in every Win32 process, so its handle is enough and no reference has to be
  // released.
  HMODULE k = ::GetModuleHandleA("kernel32.dll");
  // Looked up at run time, because only Wine's kernel32 exports this name. On Windows itself fn
  // stays null and the function returns an empty string, which callers read as "not under Wine".
  Fn fn = k ? reinterpret_cast<Fn>(
                  reinterpret_cast<void *>(::GetProcAddress(k, "wine_get_unix_file_name")))
            : nullptr;
  if (!fn) return std::string();
  wchar_t wide[MAX_PATH * 2];
  // The length -1 converts the terminator too, so even an empty path gives 1 and 0 means failure,
  // such as a path that does not fit in the 520 characters.
  if (::MultiByteToWideChar(CP_ACP, 0, windowsPath.c_str(), -1, wide, MAX_PATH * 2) == 0)
    return std::string();
  char *u = fn(wide);
  if (!u) return std::string();
  // Copied first, because the buffer comes from the process heap and is ours to free.
  std::string out(u);
  ::HeapFree(::GetProcessHeap(), 0, u);
  return out;
}

// Within single quotes the shell takes everything literally except the quote itself, so each one
// closes the quoting, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An empty
// string gives '', which still counts as an argument.
std::string sh_quote(const std::string &s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// Starts a host command line through /bin/sh without waiting for it.
bool run_host_shell(const std::string &script) {
  // One argument in the quoting rules of the Windows command line: a run of
  // backslashes is doubled only where a quote follows it.
  std::string cmd = "/bin/sh -c \"";
  // Backslashes are held back here until the next character shows whether they must be doubled.
  std::size_t slashes = 0;
  for (char c : script) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // A run of n before a quote becomes 2n + 1, the last one escaping the quote: one backslash and
    // a quote become three backslashes and a quote. Before another character the run is copied
    // unchanged.
    if (c == '"') cmd.append(2 * slashes + 1, '\\');
    else cmd.append(slashes, '\\');
    slashes = 0;
    cmd += c;
  }
  // The closing quote comes next, so a run at the end is doubled or it would escape that quote.
  cmd.append(2 * slashes, '\\');
  cmd += "\"";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::vector<char> line(cmd.begin(), cmd.end());
  line.push_back('\0');
  if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi))
    return false;
  // Either handle may be null although the call succeeded. True means only that the shell was
  // launched; callers learn the outcome from files their script writes.
  if (pi.hProcess) ::CloseHandle(pi.hProcess);
  if (pi.hThread) ::CloseHandle(pi.hThread);
  return true;
}

// A file that is missing or still empty gives an empty string, which the polling loops below take
// as "not there yet".
std::string read_all(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The static runs WSAStartup once, on the first call from any thread. Its result is not reported
// here: after a failed startup socket() fails, and the callers check that.
void winsock() {
  static const bool ok = [] {
    WSADATA d;
    return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)ok;
}

}  // namespace

std::string temp_base() {
  // Under Wine the host's /tmp (drive Z:): short Unix names for the ODBC
  // driver, which sees host paths only.
  if (!unix_path("C:\\").empty()) {
    DWORD a = ::GetFileAttributesA("Z:\\tmp");
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return "Z:\\tmp";
  }
  // With ec a failure is reported as an empty string and not as an exception.
  std::error_code ec;
  std::string p = std::filesystem::temp_directory_path(ec).string();
  return ec ? std::string() : p;
}

// The name the host's unixODBC registers; a Windows installation of the
// SQLite ODBC driver is given by the same name in tolvex.ini.
const char *sqlite_driver() { return "SQLite3"; }

// Where there is no Unix path, as outside Wine, the name is returned unchanged.
std::string host_path(const std::string &file) {
  std::string u = unix_path(file);
  return u.empty() ? file : u;
}

// Runs cmd in a subshell, so that an exit or cd in it cannot end the script before the status is
// written. Standard output goes to a file in a temporary directory and the status to another,
// which is polled for. The result is true only for exit status 0; a status of -1 means that the
// command was not started or did not end in time.
bool run_host(const std::string &cmd, std::string *out, int *status) {
  if (status) *status = -1;
  if (out) out->clear();
  std::string dir = make_temp_dir("tvsh");
  std::string udir = dir.empty() ? std::string() : unix_path(dir);
  // Outside Wine there is no Unix path, so nothing is run there.
  if (udir.empty()) {
    remove_tree(dir);
    return false;
  }
  // The exit status is written last, under its final name at once.
  std::string script = "(" + cmd + ") >" + sh_quote(udir + "/out") + " </dev/null; echo $? >" +
                       sh_quote(udir + "/rc.tmp") + "; mv " + sh_quote(udir + "/rc.tmp") + " " +
                       sh_quote(udir + "/rc");
  int code = -1;
  if (run_host_shell(script)) {
    // At most 30000 sleeps of 10 ms, about five minutes; the time spent reading is not counted.
    for (int waited = 0; waited < 300000; waited += 10) {
      std::string rc = read_all(join(dir, "rc"));
      // Only the mv makes this name appear, after the subshell has ended, so both the status and
      // the output are complete by then.
      if (!rc.empty()) {
        code = std::atoi(rc.c_str());
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Read after a timeout as well, when it may hold only part of the output.
  if (out) *out = read_all(join(dir, "out"));
  remove_tree(dir);
  if (status) *status = code;
  return code == 0;
}

// Tries a bind on the IPv4 loopback address and gives the port back at once, so the answer holds
// only for that moment.
bool port_free(int port) {
  winsock();
  SOCKET fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd == INVALID_SOCKET) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Exclusive: Winsock would otherwise let a bind share a port in use.
  BOOL one = TRUE;
  ::setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&one),
               sizeof one);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  ::closesocket(fd);
  return ok;
}

std::string driver_path(const std::string &file) { return host_path(file); }

// Puts a copy of the prepared database at file, replacing one that is there; an error gives false
// and no exception.
bool make_key_db(const std::string &file) {
  std::error_code ec;
  return std::filesystem::copy_file(TOLVEX_TEST_DB_TEMPLATE, file,
                                    std::filesystem::copy_options::overwrite_existing, ec) &&
         !ec;
}

void set_env(const char *name, const char *value) {
  // _putenv_s with an empty value removes the variable.
  ::_putenv_s(name, value ? value : "");
}

unsigned long pid() { return ::GetCurrentProcessId(); }

bool reads_unreadable_files() { return true; }

void restrict_to_owner(const std::string &) {}

// File modes are not modelled here: has_file_modes() is false, this gives -1, and set_mode()
// reports success without changing anything.
int file_mode(const std::string &) { return -1; }

bool set_mode(const std::string &, unsigned) { return true; }

bool has_file_modes() { return false; }

bool has_fork() { return false; }

// Without fork the body is not run at all, and -1 is the whole answer.
int in_child(const std::function<int()> &, int) { return -1; }

// An ordinary heap array, visible to this process only. Each element starts as -1, so an entry
// never written can be told from a stored 0.
SharedInts::SharedInts(std::size_t n) : v_(new int[n]), n_(n) {
  for (std::size_t i = 0; i < n; ++i) v_[i] = -1;
}

SharedInts::~SharedInts() { delete[] v_; }

bool drop_privileges() { return false; }

bool limit_file_size(long) { return false; }

bool mount_small_fs(const std::string &, int) { return false; }

bool silent_name_server(int, int) { return false; }

bool make_fifo(const std::string &) { return false; }

bool make_symlink(const std::string &target, const std::string &path) {
  // Unprivileged creation where the system allows it (developer mode).
  // Some systems (Wine) answer success without making a link: it must be
  // there afterwards.
  if (::CreateSymbolicLinkA(path.c_str(), target.c_str(), 0x2) == 0 &&
      ::CreateSymbolicLinkA(path.c_str(), target.c_str(), 0) == 0)
    return false;
  DWORD a = ::GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool make_hardlink(const std::string &existing, const std::string &path) {
  return ::CreateHardLinkA(path.c_str(), existing.c_str(), nullptr) != 0;
}

long file_owner(const std::string &) { return -1; }

bool can_be_second_user() { return false; }

void device_name(const std::string &dir, std::string *in_dir, std::string *name) {
  *in_dir = dir;
  *name = "NUL";
}

// A helper runs in the test program started again with the helper's name
// and argument in its environment; register_helper, called while the
// program starts, runs the body there and ends the process.
namespace {
// start() sets these two names around the launch, and register_helper() reads them in the new
// process.
const char kHelperName[] = "TESTSYS_HELPER";
const char kHelperArg[] = "TESTSYS_HELPER_ARG";

// When the buffer is too small the call returns the size it needs, so a value longer than 4095
// characters reads as empty, like a variable that is not set.
std::string env_text(const char *name) {
  char buf[4096];
  DWORD n = ::GetEnvironmentVariableA(name, buf, sizeof buf);
  return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}
}  // namespace

bool register_helper(const char *name, HelperBody body) {
  // ExitProcess does not return, so the child goes no further than this. The body's result becomes
  // the exit code that ended() reports in the parent.
  if (env_text(kHelperName) == name) ::ExitProcess(static_cast<UINT>(body(env_text(kHelperArg))));
  return true;
}

Helper::~Helper() { kill(); }

// Ends an earlier helper first, since the object keeps one handle. The child gets its copy of the
// environment when it is created, so the names are cleared straight after, on failure too;
// otherwise the next program started from here would take itself for a helper.
bool Helper::start(const char *name, const std::string &arg) {
  kill();
  done_ = killed_ = false;
  code_ = -1;
  char exe[MAX_PATH];
  DWORD n = ::GetModuleFileNameA(nullptr, exe, sizeof exe);
  // A path that was cut short is reported as the full buffer size.
  if (n == 0 || n >= sizeof exe) return false;
  std::string cmd = std::string("\"") + exe + "\"";
  std::vector<char> line(cmd.begin(), cmd.end());
  line.push_back('\0');
  // The child takes this process's environment, the helper's name in it.
  ::SetEnvironmentVariableA(kHelperName, name);
  ::SetEnvironmentVariableA(kHelperArg, arg.c_str());
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  BOOL ok = ::CreateProcessA(exe, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                             &pi);
  ::SetEnvironmentVariableA(kHelperName, nullptr);
  ::SetEnvironmentVariableA(kHelperArg, nullptr);
  if (!ok) return false;
  ::CloseHandle(pi.hThread);
  handle_ = pi.hProcess;
  return true;
}

// Polls without waiting. The first sight of the end is kept in done_ and code_, so the answer
// stays available after kill() has closed the handle. While the helper runs, *code is left
// untouched.
bool Helper::ended(int *code) {
  if (handle_ && !done_ && ::WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0) {
    DWORD c = 0;
    ::GetExitCodeProcess(handle_, &c);
    done_ = true;
    code_ = static_cast<int>(c);
  }
  if (done_ && code) *code = code_;
  return done_;
}

// True only when this call terminated a running helper. One that was never started, ended by
// itself or was already killed gives false.
bool Helper::kill() {
  if (!handle_) return false;
  // Asked first, so that a helper that has already ended keeps its own exit code.
  if (!ended(nullptr)) {
    killed_ = ::TerminateProcess(handle_, 137) != 0;
    ::WaitForSingleObject(handle_, INFINITE);
    DWORD c = 0;
    ::GetExitCodeProcess(handle_, &c);
    done_ = true;
    code_ = static_cast<int>(c);
  }
  ::CloseHandle(handle_);
  handle_ = nullptr;
  return killed_;
}

// Share mode 0 asks for the file alone, so a handle open elsewhere makes the call fail with a
// sharing violation. Other failures, such as a missing file, give false.
bool held_open(const std::string &path) {
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return false;
  }
  return ::GetLastError() == ERROR_SHARING_VIOLATION;
}

SharedLib::SharedLib(const char *path) : handle_(::LoadLibraryA(path)) {}

void *SharedLib::symbol(const char *name) const {
  return handle_ ? reinterpret_cast<void *>(
                       ::GetProcAddress(static_cast<HMODULE>(handle_), name))
                 : nullptr;
}

// With nothing loaded this is true, so a second close does no harm. Pointers taken from symbol()
// must not be used afterwards.
bool SharedLib::close() {
  if (!handle_) return true;
  bool ok = ::FreeLibrary(static_cast<HMODULE>(handle_)) != 0;
  handle_ = nullptr;
  return ok;
}

int isolated(int (*body)()) { return body(); }

// Starts args as a background job of a host shell and returns true once both its pid and its first
// full line of output have come. After a timeout the directory and any pid are kept for stop() to
// clean up.
bool Child::start(const std::vector<std::string> &args, std::string *firstLine, int timeoutMs) {
  stop();
  firstLine->clear();
  dir_ = make_temp_dir("tvchild");
  std::string udir = dir_.empty() ? std::string() : unix_path(dir_);
  if (udir.empty() || args.empty()) {
    remove_tree(dir_);
    dir_.clear();
    return false;
  }
  // The shell redirects itself and the job inherits that. The arguments are quoted one by one, so
  // a blank or a quote in one of them does not split it.
  std::string script = "exec >" + sh_quote(udir + "/out") + " 2>/dev/null </dev/null; ";
  for (const std::string &a : args) script += sh_quote(a) + " ";
  script += "& echo $! >" + sh_quote(udir + "/pid.tmp") + " && mv " +
            sh_quote(udir + "/pid.tmp") + " " + sh_quote(udir + "/pid");
  if (!run_host_shell(script)) return false;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < until) {
    if (pid_ <= 0) {
      std::string p = read_all(join(dir_, "pid"));
      if (!p.empty()) pid_ = std::atol(p.c_str());
    }
    std::string out = read_all(join(dir_, "out"));
    std::size_t nl = out.find('\n');
    // Without the pid stop() could not end the child, and without the newline the line might be
    // only half written.
    if (pid_ > 0 && nl != std::string::npos) {
      *firstLine = out.substr(0, nl);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Too late: take the pid if it came, so that stop() ends the child.
  std::string p = read_all(join(dir_, "pid"));
  if (!p.empty()) pid_ = std::atol(p.c_str());
  return false;
}

// Gives the child timeoutMs to end by itself. A host shell watches the pid and creates a marker
// file when it is gone, as there is no process handle to wait on.
void Child::wait(int timeoutMs) {
  if (pid_ > 0) {
    std::string done = unix_path(join(dir_, "ended"));
    run_host_shell("while kill -0 " + std::to_string(pid_) +
                   " 2>/dev/null; do sleep 0.02; done; : >" + sh_quote(done));
    for (int waited = 0; waited < timeoutMs; waited += 10) {
      if (::GetFileAttributesA(join(dir_, "ended").c_str()) != INVALID_FILE_ATTRIBUTES) {
        // Makes stop() below skip the signal. After a timeout the pid is still set, and stop()
        // ends the child.
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  stop();
}

void Child::signal(int sig) {
  if (pid_ <= 0) return;
  run_host_shell("kill -" + std::to_string(sig) + " " + std::to_string(pid_));
  if (sig == kStop) paused_ = true;
  if (sig == kCont) paused_ = false;
}

void Child::stop(int sig, int graceMs) {
  if (pid_ > 0) {
    // A paused child goes on before the signal, never after it; after
    // graceMs one still running is killed with SIGKILL, which the
    // shell reports on this program's standard error.
    const std::string pid = std::to_string(pid_);
    const int ticks = graceMs / 50 > 0 ? graceMs / 50 : 1;
    std::string done = unix_path(join(dir_, "gone"));
    run_host_shell(std::string(paused_ ? "kill -" + std::to_string(kCont) + " " + pid + "; " : "") +
                   "kill -" + std::to_string(sig) + " " + pid + "; n=0; while kill -0 " + pid +
                   " 2>/dev/null; do n=$((n+1)); if [ $n -eq " + std::to_string(ticks) +
                   " ]; then echo \"testsys: child " + pid + " still running after " +
                   std::to_string(graceMs / 1000) + " s: killed with SIGKILL\" >&2; kill -9 " +
                   pid + "; fi; sleep 0.05; done; : >" + sh_quote(done));
    for (int waited = 0; waited < 2 * graceMs + 5000; waited += 25) {
      if (::GetFileAttributesA(join(dir_, "gone").c_str()) != INVALID_FILE_ATTRIBUTES) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  pid_ = -1;
  paused_ = false;
  if (!dir_.empty()) remove_tree(dir_);
  dir_.clear();
}

// The address is zeroed, so port 0 is bound and the system picks a free one, which getsockname
// then reports. On failure *port is left as it was.
Sock listen_loopback(bool ipv6, int *port) {
  winsock();
  SOCKET fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd == INVALID_SOCKET) return kNoSock;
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
  sockaddr_storage ss{};
  int len = sizeof ss;
  ok = ok && ::listen(fd, 4) == 0 &&
       ::getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) == 0;
  if (!ok) {
    ::closesocket(fd);
    return kNoSock;
  }
  *port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                     : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
  return static_cast<Sock>(fd);
}

namespace {
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}
}  // namespace

// Listens on the given IPv4 loopback port, or gives kNoSock when it is taken.
Sock listen_on(int port) {
  winsock();
  SOCKET fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd == INVALID_SOCKET) return kNoSock;
  BOOL one = TRUE;  // no sharing of a port in use
  ::setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&one),
               sizeof one);
  sockaddr_in a = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::closesocket(fd);
    return kNoSock;
  }
  return static_cast<Sock>(fd);
}

Sock connect_loopback(int port) {
  winsock();
  SOCKET fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd == INVALID_SOCKET) return kNoSock;
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ::closesocket(fd);
    return kNoSock;
  }
  return static_cast<Sock>(fd);
}

// Blocks until a connection comes; wait_readable() on the listener first puts a limit on that.
Sock accept_conn(Sock listener) {
  SOCKET c = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  return c == INVALID_SOCKET ? kNoSock : static_cast<Sock>(c);
}

bool wait_readable(Sock s, int ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(static_cast<SOCKET>(s), &set);
  // Split into seconds and microseconds: 1500 ms gives 1 and 500000. Winsock ignores select's
  // first argument, and a timeout and an error both give false.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return ::select(0, &set, nullptr, nullptr, &tv) > 0;
}

// 0 means that the peer has closed and a negative value is an error. With peek the bytes stay
// queued for the next call.
long recv_some(Sock s, char *buf, std::size_t cap, bool peek) {
  return ::recv(static_cast<SOCKET>(s), buf, static_cast<int>(cap), peek ? MSG_PEEK : 0);
}

long send_some(Sock s, const char *data, std::size_t len) {
  return ::send(static_cast<SOCKET>(s), data, static_cast<int>(len), 0);
}

void close_sock(Sock s) {
  if (s != kNoSock) ::closesocket(static_cast<SOCKET>(s));
}

}  // namespace testsys
