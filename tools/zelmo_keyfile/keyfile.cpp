// keyfile.cpp - master keys and key files of libzelmo_base (POSIX).
#include "keyfile.h"

#include <openssl/rand.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "handle.h"
#include "platform.h"
#include "secret_file.h"

namespace zkf {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// On false, key may be partly written: a bad digit in the third pair leaves key[0] and key[1]
// already set. Use it only after true.
bool parse_master_key(const std::string &text, unsigned char key[8]) {
  if (text.size() != 16) return false;
  for (int i = 0; i < 8; ++i) {
    int h = hex_value(text[2 * i]), l = hex_value(text[2 * i + 1]);
    if (h < 0 || l < 0) return false;
    // The first digit is the high half: "4F" gives 4 << 4 | 15, which is 0x4F.
    key[i] = static_cast<unsigned char>(h << 4 | l);
  }
  return true;
}

bool read_master_key_stdin(unsigned char key[8], std::string *error) {
  char line[64] = {0};
  // End of input or a read error becomes an empty line, which then fails the length check like any
  // other wrong text.
  if (!std::fgets(line, sizeof line, stdin)) line[0] = '\0';
  // Cutting at either character lets a line ending in CR LF pass. A line too long for the buffer
  // arrives cut to 63 characters, still not 16, and is refused.
  line[std::strcspn(line, "\r\n")] = '\0';
  bool ok = parse_master_key(line, key);
  platform::secure_zero(line, sizeof line);
  if (!ok) *error = "the first line of standard input is not 16 hexadecimal digits";
  return ok;
}

bool random_master_key(unsigned char key[8], std::string *error) {
  // RAND_bytes reports success only as 1; its failures are 0 or -1, so testing for nonzero would
  // accept a failed call.
  if (RAND_bytes(key, 8) == 1) return true;
  *error = "no random bytes available";
  return false;
}

bool write_key_file(const std::string &path, const unsigned char master[8], bool force,
                    std::string *error) {
  unsigned char bytes[8];
  zelmo::encipher_master_key(master, bytes);
  std::string data(reinterpret_cast<const char *>(bytes), sizeof bytes);
  platform::secure_zero(bytes, sizeof bytes);
  const bool ok = secret_file::write(
      path, data, force ? secret_file::Mode::kReplace : secret_file::Mode::kCreate, error);
  // Reads the errno left by the write, so no other call may come between the two. Any other
  // failure keeps the message the writer gave.
  if (!ok && errno == EEXIST && !force) *error = path + " exists (use --force to replace it)";
  platform::secure_zero(&data[0], data.size());
  return ok;
}

// An empty result also covers a path that is missing or not a regular file. stat follows a
// symbolic link, so size and mode are those of its target.
std::vector<std::string> key_file_warnings(const std::string &path) {
  std::vector<std::string> out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  // The zelmo_keyfile program picks out this warning by the text " bytes; ", so the wording must
  // keep it.
  if (st.st_size != 8)
    out.push_back(path + " has " + std::to_string(static_cast<long long>(st.st_size)) +
                  " bytes; a key file has 8 (the library reads the first 8 and pads a shorter "
                  "file with zero bytes)");
  // Any permission bit of group or others counts. Mode 0640 gives "its group may read it"; 0666
  // gives "its group and others may read it, its group and others may write it".
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    // Who besides the owner may do what: group and others told apart.
    auto who = [&](unsigned groupBit, unsigned otherBit) {
      const bool g = (st.st_mode & groupBit) != 0, o = (st.st_mode & otherBit) != 0;
      return g && o ? std::string("its group and others") : g ? "its group" : o ? "others" : "";
    };
    std::string open;
    const std::string readers = who(040, 004), writers = who(020, 002);
    if (!readers.empty()) open = readers + " may read it";
    if (!writers.empty()) open += (open.empty() ? "" : ", ") + writers + " may write it";
    // Reached with open empty only when neither read nor write bits are set, so the bit that
    // brought us here must be an execute bit, as in 0710.
    if (open.empty()) open = who(010, 001) + " may execute it";
    out.push_back(path + " has mode " + mode + ": " + open +
                  "; a key file is the owner's alone (chmod 600)");
  }
  return out;
}

}  // namespace zkf
