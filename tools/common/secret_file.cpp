// secret_file.cpp - exclusive create, sync and rename of secret files (POSIX).
#include "secret_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace secret_file {
namespace {

std::string dir_of(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool write_all(int fd, const std::string &data) {
  const char *p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

std::string temporary_prefix(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp.";
}

bool write(const std::string &path, const std::string &data, Mode mode, std::string *error,
           bool *dirSynced) {
  static std::atomic<unsigned> counter{0};
  if (dirSynced) *dirSynced = false;
  const std::string tmp =
      path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++counter);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int saved = errno;
    *error = "cannot create " + tmp + ": " + std::strerror(saved);
    errno = saved;
    return false;
  }
  bool ok = write_all(fd, data) && ::fsync(fd) == 0;
  int saved = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    *error = "cannot write " + tmp + ": " + std::strerror(saved);
    ::unlink(tmp.c_str());
    errno = saved;
    return false;
  }
  // A link fails when the name exists; a rename replaces it in one step.
  ok = mode == Mode::kCreate ? ::link(tmp.c_str(), path.c_str()) == 0
                             : ::rename(tmp.c_str(), path.c_str()) == 0;
  saved = errno;
  if (mode == Mode::kCreate || !ok) ::unlink(tmp.c_str());
  if (!ok) {
    *error = saved == EEXIST ? path + " exists" : "cannot create " + path + ": " + std::strerror(saved);
    errno = saved;
    return false;
  }
  const int dfd = ::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool synced = dfd >= 0 && ::fsync(dfd) == 0;
  if (dfd >= 0) ::close(dfd);
  if (dirSynced) *dirSynced = synced;
  return true;
}

}  // namespace secret_file
