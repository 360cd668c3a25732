// tolvex_passwd - operator command for the DBPassword setting of tolvex.ini.
//
//   tolvex_passwd --new-key FILE             create a random password key file
//   tolvex_passwd --key-file FILE [PASSWORD] print the enciphered text of
//                                            PASSWORD (read from the first
//                                            line of stdin when not given)
//
// The key file holds the 16-byte key as 32 hexadecimal characters; it is
// created with mode 0600 and never overwritten.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "TolvexWin32/Config.h"
#include "platform.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: tolvex_passwd --new-key FILE\n"
               "       tolvex_passwd --key-file FILE [PASSWORD]   (else read from stdin)\n");
  return 2;
}

bool random_bytes(unsigned char *out, std::size_t n) {
  int fd = ::open("/dev/urandom", O_RDONLY);
  if (fd < 0) return false;
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out + got, n - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  return got == n;
}

int new_key(const char *path) {
  unsigned char key[16];
  if (!random_bytes(key, sizeof key)) {
    std::fprintf(stderr, "tolvex_passwd: cannot read random bytes\n");
    return 1;
  }
  char text[34];
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < 16; ++i) {
    text[2 * i] = kDigits[key[i] >> 4];
    text[2 * i + 1] = kDigits[key[i] & 0x0F];
  }
  text[32] = '\n';
  text[33] = '\0';
  platform::secure_zero(key, sizeof key);
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "tolvex_passwd: cannot create %s: %s\n", path, std::strerror(errno));
    platform::secure_zero(text, sizeof text);
    return 1;
  }
  bool ok = ::write(fd, text, 33) == 33;
  ok = (::close(fd) == 0) && ok;
  platform::secure_zero(text, sizeof text);
  if (!ok) {
    std::fprintf(stderr, "tolvex_passwd: cannot write %s\n", path);
    ::unlink(path);
    return 1;
  }
  return 0;
}

int encipher(const char *keyPath, std::string password) {
  unsigned char key[16];
  if (!load_password_key(keyPath, key)) {
    std::fprintf(stderr, "tolvex_passwd: %s is not a key file (16 bytes or 32 hex digits)\n",
                 keyPath);
    return 1;
  }
  char hex[1024];
  int rc = encipher_db_password(password.c_str(), key, hex, sizeof hex);
  platform::secure_zero(key, sizeof key);
  platform::secure_zero(&password[0], password.size());
  if (rc != 0) {
    std::fprintf(stderr,
                 "tolvex_passwd: the password is empty or too long for a DBPassword value\n");
    return 1;
  }
  std::printf("%s\n", hex);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "--new-key") == 0) return new_key(argv[2]);
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--key-file") == 0) {
    std::string password;
    if (argc == 4) {
      password = argv[3];
    } else {
      char line[1024];
      if (!std::fgets(line, sizeof line, stdin)) return usage();
      std::size_t n = std::strcspn(line, "\r\n");
      password.assign(line, n);
      platform::secure_zero(line, sizeof line);
    }
    return encipher(argv[2], password);
  }
  return usage();
}
