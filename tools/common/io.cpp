// io.cpp - secrets, bounded input and results of the operator tools (POSIX).
#include "io.h"
#include "secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <string.h>  // explicit_bzero

namespace cli {
namespace {

// The terminal settings to restore when a signal ends the prompt.
struct termios g_saved;
// Raised after g_saved is filled and lowered after the settings are put back, so the handler never
// applies settings that were not read. sig_atomic_t makes the flag readable from a signal handler.
volatile sig_atomic_t g_echoOff = 0;

// Terminal settings outlive the process, so dying with echo off would leave the user's shell
// silent. The default action is put back before the signal is raised again, so the process still
// ends by that signal and its parent sees the real cause.
void restore_and_reraise(int sig) {
  if (g_echoOff) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
  signal(sig, SIG_DFL);
  raise(sig);
}

// One line from fd into out (without the line end); false at end of input
// before any character or when the line exceeds maxLen.
bool read_line(int fd, std::size_t maxLen, std::string *out, bool *tooLong) {
  out->clear();
  *tooLong = false;
  // Tells an empty line from the end of input: a lone "\n" gives true with out empty, while end of
  // input before any character gives false. A last line without a line end still counts as a line.
  bool any = false;
  char c;
  for (;;) {
    // One byte at a time, so nothing after the line end is consumed and the next read starts at
    // the next line.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = true;
    if (c == '\n') break;
    // With maxLen 4, "abcde" sets tooLong at the 'e'; reading goes on to the line end so that the
    // rest is not taken for the next entry.
    if (out->size() >= maxLen) {
      *tooLong = true;
      continue;  // drain the rest of the line
    }
    out->push_back(c);
  }
  if (!out->empty() && out->back() == '\r') out->pop_back();
  c = 0;
  return any && !*tooLong;
}

bool prompt_no_echo(const char *prompt, std::size_t maxLen, std::string *out, bool *tooLong) {
  struct termios t;
  if (tcgetattr(STDIN_FILENO, &t) != 0) return read_line(STDIN_FILENO, maxLen, out, tooLong);
  g_saved = t;
  struct sigaction sa {}, oldInt {}, oldTerm {}, oldHup {};
  sa.sa_handler = restore_and_reraise;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &oldInt);
  sigaction(SIGTERM, &sa, &oldTerm);
  sigaction(SIGHUP, &sa, &oldHup);
  t.c_lflag &= static_cast<tcflag_t>(~ECHO);
  t.c_lflag |= ECHONL;
  g_echoOff = 1;
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &t);
  // A prompt that cannot be written does not stop the read.
  if (::write(STDERR_FILENO, prompt, std::strlen(prompt)) < 0) {
  }
  bool ok = read_line(STDIN_FILENO, maxLen, out, tooLong);
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
  g_echoOff = 0;
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  sigaction(SIGHUP, &oldHup, nullptr);
  return ok;
}

}  // namespace

bool read_secret(const char *prompt, bool confirm, std::size_t maxLen, std::string *out,
                 std::string *error) {
  bool tooLong = false;
  if (!isatty(STDIN_FILENO)) {
    // An empty line is refused like missing input. There is no second reading here: confirm
    // matters only on a terminal.
    if (!read_line(STDIN_FILENO, maxLen, out, &tooLong) || out->empty()) {
      *error = tooLong ? "the line on standard input is longer than " + std::to_string(maxLen) +
                             " characters"
                       : "nothing on standard input";
      wipe(out);
      return false;
    }
    return true;
  }
  if (!prompt_no_echo(prompt, maxLen, out, &tooLong) || out->empty()) {
    *error = tooLong ? "longer than " + std::to_string(maxLen) + " characters" : "nothing entered";
    wipe(out);
    return false;
  }
  if (confirm) {
    std::string again;
    // A second entry that is too long or missing is reported as a difference too, because the
    // comparison is reached only after a successful read.
    bool same = prompt_no_echo("Again: ", maxLen, &again, &tooLong) && again == *out;
    wipe(&again);
    if (!same) {
      *error = "the two entries differ";
      wipe(out);
      return false;
    }
  }
  return true;
}

bool read_input(const std::string &path, std::size_t maxLen, std::string *out,
                std::string *error) {
  const bool useStdin = path == "-";
  int fd = useStdin ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const std::string name = useStdin ? std::string("standard input") : path;
  if (fd < 0) {
    *error = name + ": " + std::strerror(errno);
    return false;
  }
  out->clear();
  char buf[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = name + ": " + std::strerror(errno);
      ok = false;
      break;
    }
    if (n == 0) break;
    // Tested before appending, so out never grows past maxLen. With maxLen 5000, a first read of
    // 4096 bytes and a second of 904 are accepted; one byte more is refused.
    if (out->size() + static_cast<std::size_t>(n) > maxLen) {
      *error = name + ": more than " + std::to_string(maxLen) + " bytes";
      ok = false;
      break;
    }
    out->append(buf, static_cast<std::size_t>(n));
  }
  // The buffer may hold part of a secret; explicit_bzero is used because an ordinary memset before
  // the return could be optimised away.
  explicit_bzero(buf, sizeof buf);
  if (!useStdin) ::close(fd);
  // A failed read leaves the caller with an empty string, not with the part read so far.
  if (!ok) wipe(out);
  return ok;
}

bool regular_file(const std::string &path, std::string *error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file";
    return false;
  }
  return true;
}

bool write_output(const std::string &path, const std::string &data, std::string *error) {
  const bool useStdout = path == "-";
  struct stat st {};
  const bool exists = !useStdout && ::stat(path.c_str(), &st) == 0;
  // Results (clear data, keys under the LMK) go to a file of their own.
  if (!useStdout && (!exists || S_ISREG(st.st_mode)))
    return secret_file::write(path, data, secret_file::Mode::kReplace, error);
  int fd = useStdout ? STDOUT_FILENO : ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  std::size_t done = 0;
  bool ok = true;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = (useStdout ? std::string("standard output") : path) + ": " + std::strerror(errno);
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (!useStdout && ::close(fd) != 0 && ok) {
    *error = path + ": " + std::strerror(errno);
    ok = false;
  }
  return ok;
}

bool random_bytes(unsigned char *out, std::size_t n) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t got = 0;
  // A read may return less than asked for; the result is true only when all n bytes arrived.
  while (got < n) {
    ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  return got == n;
}

bool create_key_file(const std::string &path, std::string *error) {
  unsigned char key[16];
  if (!random_bytes(key, sizeof key)) {
    *error = "cannot read random bytes";
    return false;
  }
  static const char kDigits[] = "0123456789ABCDEF";
  char text[33];
  for (int i = 0; i < 16; ++i) {
    text[2 * i] = kDigits[key[i] >> 4];
    text[2 * i + 1] = kDigits[key[i] & 0x0F];
  }
  text[32] = '\n';
  explicit_bzero(key, sizeof key);
  std::string data(text, sizeof text);
  explicit_bzero(text, sizeof text);
  const bool ok = secret_file::write(path, data, secret_file::Mode::kCreate, error);
  wipe(&data);
  return ok;
}

std::string to_hex(const std::string &bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Taken as unsigned, so a byte such as 0xE9 gives the indexes 14 and 9, not a negative one.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

void wipe(std::string *s) {
  if (!s->empty()) explicit_bzero(&(*s)[0], s->size());
  s->clear();
}

}  // namespace cli
