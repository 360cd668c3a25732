// files.cpp - the POSIX side of the file seam.
#include "files.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool File::open(const char *path, Mode mode) {
  close();
  if (!path) return false;
  int flags = mode == kRead ? O_RDONLY : mode == kReadWrite ? O_RDWR : O_WRONLY | O_CREAT | O_TRUNC;
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  handle_ = fd;
  return true;
}

void File::close() {
  if (handle_ != kInvalid) ::close(static_cast<int>(handle_));
  handle_ = kInvalid;
}

long long File::read(void *buf, std::size_t n) {
  if (handle_ == kInvalid) return -1;
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(static_cast<int>(handle_), static_cast<char *>(buf) + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<long long>(got);
}

long long File::write(const void *buf, std::size_t n) {
  if (handle_ == kInvalid) return -1;
  std::size_t put = 0;
  while (put < n) {
    ssize_t w = ::write(static_cast<int>(handle_), static_cast<const char *>(buf) + put, n - put);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    put += static_cast<std::size_t>(w);
  }
  return static_cast<long long>(put);
}

bool File::seek(std::int64_t offset) {
  return handle_ != kInvalid &&
         ::lseek(static_cast<int>(handle_), static_cast<off_t>(offset), SEEK_SET) ==
             static_cast<off_t>(offset);
}

std::int64_t File::size() {
  struct stat st;
  if (handle_ == kInvalid || ::fstat(static_cast<int>(handle_), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

bool remove_file(const char *path) { return path && ::unlink(path) == 0; }

// rename(2) replaces an existing target atomically.
bool replace_file(const char *from, const char *to) {
  return from && to && std::rename(from, to) == 0;
}

}  // namespace platform
