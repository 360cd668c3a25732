// files.cpp - the POSIX side of the file seam.
#include "files.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

int open_retry(const char *path, int flags, mode_t perms) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, perms);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void close_keep_errno(int fd) {
  int e = errno;
  ::close(fd);
  errno = e;
}

// Clears O_NONBLOCK once the file is known to be regular: reads and writes
// of a regular file never block anyway, but the flag must not leak into
// later use.
bool clear_nonblock(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0;
}

}  // namespace

bool File::open(const char *path, Mode mode) {
  close();
  if (!path) {
    errno = EINVAL;
    return false;
  }
  int fd;
  if (mode == kCreateNew) {
    // O_EXCL with O_CREAT never follows a link at the name: a link there,
    // dangling or not, makes the open fail.
    fd = open_retry(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
  } else {
    // Non-blocking so that a FIFO without a writer or a device that waits
    // cannot hold the caller; only a regular file is kept.
    // For writing, a symbolic link at the name fails (ELOOP) instead of
    // leading the write to whatever it points at.
    int access = mode == kRead ? O_RDONLY : O_RDWR | O_NOFOLLOW;
    fd = open_retry(path, access | O_NONBLOCK | O_NOCTTY, 0);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      close_keep_errno(fd);
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      return false;
    }
    if (!clear_nonblock(fd)) {
      close_keep_errno(fd);
      return false;
    }
  }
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

bool File::sync() {
  if (handle_ == kInvalid) return false;
  int rc;
  do rc = ::fsync(static_cast<int>(handle_));
  while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool File::identity(FileIdentity *out) {
  struct stat st;
  if (handle_ == kInvalid || ::fstat(static_cast<int>(handle_), &st) != 0) return false;
  out->volume = static_cast<std::uint64_t>(st.st_dev);
  out->index = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

bool File::stamp(FileStamp *out) {
  struct stat st;
  if (handle_ == kInvalid || ::fstat(static_cast<int>(handle_), &st) != 0) return false;
  out->size = static_cast<std::int64_t>(st.st_size);
  out->mtime_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  out->mtime_nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  out->ctime_sec = static_cast<std::int64_t>(st.st_ctim.tv_sec);
  out->ctime_nsec = static_cast<std::int64_t>(st.st_ctim.tv_nsec);
  return true;
}

bool File::copy_permissions(File &other) {
  struct stat from;
  return handle_ != kInvalid && other.handle_ != kInvalid &&
         ::fstat(static_cast<int>(other.handle_), &from) == 0 &&
         ::fchmod(static_cast<int>(handle_), from.st_mode & 07777) == 0;
}

std::FILE *open_log_append(const char *path) {
  if (!path) return nullptr;
  // A link at the name is refused (O_NOFOLLOW), a FIFO without a reader
  // fails at once (O_NONBLOCK); once open, the file must be a regular file
  // of this user with no second name, so that nobody else's file, and no
  // file of ours reached through a planted hard link, receives the lines.
  int fd = open_retry(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY,
                      0600);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_nlink != 1 || !clear_nonblock(fd)) {
    ::close(fd);
    return nullptr;
  }
  std::FILE *f = ::fdopen(fd, "a");
  if (!f) ::close(fd);
  return f;
}

bool remove_file(const char *path) { return path && ::unlink(path) == 0; }

bool name_exists_error(int err) { return err == EEXIST; }

bool random_bytes(void *buf, std::size_t n) {
  unsigned char *p = static_cast<unsigned char *>(buf);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// rename(2) replaces an existing target atomically; a link at the target is
// replaced, not followed.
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

bool same_file(const char *path, File &f) {
  FileIdentity a, b;
  return file_identity(path, &a) && f.identity(&b) && a == b;
}

}  // namespace platform
