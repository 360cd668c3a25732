/* keep_outputs.c - a preload library for the secrets scan: before a process
 * of the test run removes a file of a test directory under /tmp, a copy
 * goes to $TOLVEX_SECRETS_DIR, so that the scan sees the outputs the tests
 * wrote and cleaned up: log files (the simulator's is named "log"), key
 * databases with their journals and the simulator's state files go to
 * files/. Key files (the simulator's LMK files, the password key files) go
 * to keys/, since they hold the secrets to look for. The tests' other
 * inputs are not kept.
 *
 *   cc -shared -fPIC -O2 -o keep_outputs.so keep_outputs.c -ldl
 *   LD_PRELOAD=keep_outputs.so TOLVEX_SECRETS_DIR=/some/dir ctest ...
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Files larger than this are not kept (none of the tests writes one). */
#define KEEP_MAX_BYTES (16L * 1024 * 1024)

static atomic_uint counter;

static const char *base_name(const char *path) {
  const char *b = strrchr(path, '/');
  return b ? b + 1 : path;
}

static int ends_with(const char *s, const char *tail) {
  size_t n = strlen(s), t = strlen(tail);
  return n >= t && strcmp(s + n - t, tail) == 0;
}

static int is_key_file(const char *name) {
  return strcmp(name, "lmk") == 0 || strncmp(name, "lmk.", 4) == 0 || ends_with(name, ".key") ||
         ends_with(name, ".lmk") || ends_with(name, ".lmk.new");
}

static int is_output(const char *name) {
  return ends_with(name, "log") || strstr(name, ".db") != NULL || strstr(name, "state") != NULL;
}

static void copy_file(int from, const char *to) {
  int out = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) return;
  char buf[65536];
  ssize_t n;
  while ((n = read(from, buf, sizeof buf)) > 0) {
    if (write(out, buf, (size_t)n) != n) break;
  }
  close(out);
}

/* Copies the file at path (relative to dirfd) when it is a regular file of
 * a test directory under /tmp. Leaves errno as it was. */
static void keep(int dirfd, const char *path) {
  const char *dir = getenv("TOLVEX_SECRETS_DIR");
  if (!dir || !*dir || !path) return;
  int saved = errno;
  int fd = openat(dirfd, path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd >= 0) {
    struct stat st;
    char real[4096], link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, real, sizeof real - 1);
    if (n > 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= KEEP_MAX_BYTES) {
      real[n] = '\0';
      const char *name = base_name(real);
      if (strncmp(real, "/tmp/", 5) == 0 && strncmp(real, dir, strlen(dir)) != 0 &&
          (is_key_file(name) || is_output(name))) {
        char to[4096];
        snprintf(to, sizeof to, "%s/%s/%ld.%u.%s", dir, is_key_file(name) ? "keys" : "files",
                 (long)getpid(), atomic_fetch_add(&counter, 1), name);
        copy_file(fd, to);
      }
    }
    close(fd);
  }
  errno = saved;
}

int unlink(const char *path) {
  static int (*real)(const char *);
  if (!real) real = (int (*)(const char *))dlsym(RTLD_NEXT, "unlink");
  keep(AT_FDCWD, path);
  return real(path);
}

int unlinkat(int dirfd, const char *path, int flags) {
  static int (*real)(int, const char *, int);
  if (!real) real = (int (*)(int, const char *, int))dlsym(RTLD_NEXT, "unlinkat");
  if (!(flags & AT_REMOVEDIR)) keep(dirfd, path);
  return real(dirfd, path, flags);
}

int remove(const char *path) {
  static int (*real)(const char *);
  if (!real) real = (int (*)(const char *))dlsym(RTLD_NEXT, "remove");
  keep(AT_FDCWD, path);
  return real(path);
}
