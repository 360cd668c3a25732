// files.cpp - the POSIX side of the file seam.
#include "files.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

int open_flags(File::Mode mode) {
  switch (mode) {
    case File::kRead:
      return O_RDONLY;
    case File::kReadWrite:
      return O_RDWR;
    case File::kCreateNew:
      return O_WRONLY | O_CREAT | O_EXCL;
    default:
      return O_WRONLY | O_CREAT | O_TRUNC;
  }
}

int open_retry(const char *path, int flags, mode_t perms) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, perms);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// An existing regular file keeps its mode on open: narrow it to the owner.
// Anything else (a device such as /dev/full reached through a link) is never
// changed, nor is a file system without modes (fchmod refused).
void narrow_to_owner(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
    (void)::fchmod(fd, st.st_mode & 0700);
}

}  // namespace

bool File::open(const char *path, Mode mode) {
  close();
  if (!path) return false;
  bool is_private = mode == kCreatePrivate || mode == kCreateNew;
  int fd = open_retry(path, open_flags(mode), is_private ? 0600 : 0666);
  if (fd < 0) return false;
  if (mode == kCreatePrivate) narrow_to_owner(fd);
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

// Only a regular file is changed: never a device reached through a link.
bool File::sync() {
  if (handle_ == kInvalid) return false;
  int rc;
  do rc = ::fsync(static_cast<int>(handle_));
  while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool File::copy_permissions(File &other) {
  struct stat from, to;
  return handle_ != kInvalid && other.handle_ != kInvalid &&
         ::fstat(static_cast<int>(other.handle_), &from) == 0 &&
         ::fstat(static_cast<int>(handle_), &to) == 0 && S_ISREG(to.st_mode) &&
         ::fchmod(static_cast<int>(handle_), from.st_mode & 07777) == 0;
}

std::FILE *open_log_append(const char *path) {
  if (!path) return nullptr;
  // Non-blocking, so a FIFO without a reader fails at once instead of
  // holding the caller; anything but a regular file is refused.
  int fd = open_retry(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0600);
  if (fd < 0) return nullptr;
  struct stat st;
  int fl = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fl < 0 ||
      ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::FILE *f = ::fdopen(fd, "a");
  if (!f) ::close(fd);
  return f;
}

bool remove_file(const char *path) { return path && ::unlink(path) == 0; }

// rename(2) replaces an existing target atomically.
bool replace_file(const char *from, const char *to) {
  return from && to && std::rename(from, to) == 0;
}

bool file_identity(const char *path, FileIdentity *out) {
  struct stat st;
  if (!path || ::stat(path, &st) != 0) return false;
  out->volume = static_cast<std::uint64_t>(st.st_dev);
  out->index = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

}  // namespace platform
