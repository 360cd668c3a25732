// zelmo_keyfile - creates the key file of libzelmo_base: an 8-byte master
// key enciphered under the key-file key of this build (the same build-time
// setting as the library, so the file opens only in a library built with
// it).
//
//   zelmo_keyfile [--key HEX16|-] [--force] [--show] FILE
//
// Without --key the master key is 8 random bytes; "--key -" reads the 16
// digits from the first line of stdin, which keeps them out of the process
// list. The file is created with
// mode 0600; an existing file is replaced only with --force. The master key
// is printed (16 hexadecimal digits on stdout) only with --show.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "handle.h"
#include "platform.h"

namespace {

const char kUsage[] =
    "usage: zelmo_keyfile [--key HEX16|-] [--force] [--show] FILE\n"
    "\n"
    "Creates a key file for libzelmo_base: the master key enciphered under\n"
    "this build's key-file key (ZELMO_KEYFILE_KEY_ORDER).\n"
    "\n"
    "  --key HEX16  the master key as 16 hexadecimal digits (default: random);\n"
    "               --key - reads them from the first line of stdin\n"
    "  --force      replace FILE if it exists\n"
    "  --show       print the master key on stdout\n"
    "  --help       this text\n";

int bad_usage(const char *what, const char *arg) {
  if (arg)
    std::fprintf(stderr, "zelmo_keyfile: %s: %s\n", what, arg);
  else
    std::fprintf(stderr, "zelmo_keyfile: %s\n", what);
  std::fprintf(stderr, "%s", kUsage);
  return 2;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool parse_key(const char *text, unsigned char key[8]) {
  if (std::strlen(text) != 16) return false;
  for (int i = 0; i < 8; ++i) {
    int h = hex_value(text[2 * i]), l = hex_value(text[2 * i + 1]);
    if (h < 0 || l < 0) return false;
    key[i] = static_cast<unsigned char>(h << 4 | l);
  }
  return true;
}

// Writes the 8 bytes to path with mode 0600: a new file, or with force a
// replacement written beside it and renamed over it.
int write_file(const std::string &path, const unsigned char bytes[8], bool force) {
  std::string target = path;
  if (force) target += ".tmp";
  int flags = O_WRONLY | O_CREAT | O_EXCL;
  if (force) ::unlink(target.c_str());
  int fd = ::open(target.c_str(), flags, 0600);
  if (fd < 0) {
    if (errno == EEXIST && !force)
      std::fprintf(stderr, "zelmo_keyfile: %s exists (use --force to replace it)\n", path.c_str());
    else
      std::fprintf(stderr, "zelmo_keyfile: cannot create %s: %s\n", target.c_str(),
                   std::strerror(errno));
    return 1;
  }
  bool ok = ::write(fd, bytes, 8) == 8;
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok && force) ok = ::rename(target.c_str(), path.c_str()) == 0;
  if (!ok) {
    std::fprintf(stderr, "zelmo_keyfile: cannot write %s: %s\n", path.c_str(),
                 std::strerror(errno));
    ::unlink(target.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const char *key_text = nullptr;
  const char *path = nullptr;
  bool force = false, show = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::printf("%s", kUsage);
      return 0;
    } else if (a == "--force") {
      force = true;
    } else if (a == "--show") {
      show = true;
    } else if (a == "--key") {
      if (++i >= argc) return bad_usage("--key needs 16 hexadecimal digits", nullptr);
      key_text = argv[i];
    } else if (a.size() > 1 && a[0] == '-') {
      return bad_usage("unknown option", argv[i]);
    } else if (path) {
      return bad_usage("more than one file given", argv[i]);
    } else {
      path = argv[i];
    }
  }
  if (!path) return bad_usage("no key file given", nullptr);

  unsigned char master[8];
  if (key_text) {
    char line[64] = {0};
    if (std::strcmp(key_text, "-") == 0) {
      if (!std::fgets(line, sizeof line, stdin)) line[0] = '\0';
      line[std::strcspn(line, "\r\n")] = '\0';
      key_text = line;
    }
    bool ok = parse_key(key_text, master);
    platform::secure_zero(line, sizeof line);
    if (!ok) return bad_usage("--key needs 16 hexadecimal digits", nullptr);
  } else if (RAND_bytes(master, sizeof master) != 1) {
    std::fprintf(stderr, "zelmo_keyfile: no random bytes available\n");
    return 1;
  }
  unsigned char file_bytes[8];
  zelmo::encipher_master_key(master, file_bytes);
  int rc = write_file(path, file_bytes, force);
  if (rc == 0 && show) {
    for (unsigned char b : master) std::printf("%02X", b);
    std::printf("\n");
  }
  platform::secure_zero(master, sizeof master);
  platform::secure_zero(file_bytes, sizeof file_bytes);
  return rc;
}
