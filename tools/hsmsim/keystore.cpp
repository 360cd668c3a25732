// keystore.cpp - LMK file and key-index state file.
#include "keystore.h"

#include "log.h"
#include "secret_file.h"

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace hsmsim {
namespace {

// First line of an LMK file. After it come twenty lines of a pair name and 32 hex digits; loading
// compares this line exactly and refuses the file if it differs.
const char kLmkMagic[] = "hsmsim-lmk 1";
const char kStateMagic[] = "hsmsim-state 1";

// A file that cannot be opened sets *error even when it is merely absent, so callers must go by
// *missing and the return value, not by whether *error holds text.
bool read_file(const std::string &path, std::string *text, bool *missing, std::string *error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *missing = errno == ENOENT;
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  *text = ss.str();
  return true;
}

std::string dir_of(const std::string &path) {
  std::size_t slash = path.rfind('/');
  // A bare file name such as "lmk" lies in the current folder; "/lmk" lies in the root, where
  // cutting at the slash would leave an empty string.
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// sync_dir_warning logs a folder that could not be synced after a rename or
// link: the name is in place already, so it is a warning, not a failure.
void sync_dir_warning(const std::string &path, bool synced) {
  if (!synced) logf(Level::Warning, "cannot sync the folder of %s", path.c_str());
}

// create_file_once writes text to path, which must not exist: the synced
// temporary file is linked into place, which fails when another process
// created path meanwhile.
bool create_file_once(const std::string &path, const std::string &text, std::string *error) {
  bool synced = false;
  if (!secret_file::write(path, text, secret_file::Mode::kCreate, error, &synced)) return false;
  sync_dir_warning(path, synced);
  return true;
}

}  // namespace

bool write_file_atomically(const std::string &path, const std::string &text,
                           std::string *error) {
  bool synced = false;
  if (!secret_file::write(path, text, secret_file::Mode::kReplace, error, &synced)) return false;
  sync_dir_warning(path, synced);
  return true;
}

int remove_stale_temporaries(const std::string &path) {
  if (path.empty()) return 0;
  DIR *dir = ::opendir(dir_of(path).c_str());
  if (!dir) return 0;
  const std::string prefix = secret_file::temporary_prefix(path);
  int removed = 0;
  while (dirent *e = ::readdir(dir)) {
    std::string name = e->d_name;
    // A name no longer than the prefix has no room for a process number, so the target file itself
    // is passed over here.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    // <pid>.<n>, digits only.
    std::string rest = name.substr(prefix.size());
    std::size_t dot = rest.find('.');
    // Taking "123.4" as the rest, dot is 3 and both sides hold digits, so it passes; ".4", "123."
    // and "1.2.3" do not. The limit of nine digits before the dot keeps stol from throwing and the
    // cast to pid_t from overflowing.
    if (dot == 0 || dot == std::string::npos || dot > 9 || dot + 1 == rest.size() ||
        rest.find_first_not_of("0123456789.") != std::string::npos ||
        rest.find('.', dot + 1) != std::string::npos) {
      continue;
    }
    pid_t pid = static_cast<pid_t>(std::stol(rest.substr(0, dot)));
    // A file of a live process may be a write in progress; it is left alone.
    bool dead = pid == getpid() || (::kill(pid, 0) != 0 && errno == ESRCH);
    if (!dead) continue;
    std::string full = dir_of(path) + "/" + name;
    if (::unlink(full.c_str()) == 0) {
      logf(Level::Info, "removed stale temporary file %s", full.c_str());
      ++removed;
    }
  }
  ::closedir(dir);
  return removed;
}

Lmk::~Lmk() {
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
  // go away.
  for (auto &k : keys_) OPENSSL_cleanse(k.data(), k.size());
}

bool Lmk::load_or_create(const std::string &path, std::string *error) {
  remove_stale_temporaries(path);
  std::string text;
  bool missing = false;
  if (path.empty() || !read_file(path, &text, &missing, error)) {
    // Fresh keys are made only for an empty path or an absent file. Any other read failure stops
    // here, so an unreadable LMK is not taken for a missing one.
    if (!path.empty() && !missing) return false;
    for (auto &k : keys_) {
      random_bytes(k.data(), k.size());
      set_odd_parity(k.data(), k.size());
    }
    if (path.empty()) return true;
    std::string out = std::string(kLmkMagic) + "\n";
    for (int i = 0; i < kPairs; ++i) {
      // Pair 15 gives "30-31 ", six characters and the NUL, which fits. With the 32 digits a line
      // has 38 characters, the exact length the loader demands.
      char name[8];
      std::snprintf(name, sizeof name, "%02d-%02d ", 2 * i, 2 * i + 1);
      out += name + to_hex(keys_[i].data(), 16) + "\n";
    }
    // The LMK must not replace one that another process wrote meanwhile.
    bool ok = create_file_once(path, out, error);
    // The text holds every key in hex, so it is wiped whether or not the file was created.
    OPENSSL_cleanse(&out[0], out.size());
    return ok;
  }
  std::istringstream in(text);
  std::string line;
  bool seen[kPairs] = {};
  bool ok = std::getline(in, line) && line == kLmkMagic;
  while (ok && std::getline(in, line)) {
    if (line.empty()) continue;
    int a = -1, b = -1;
    char hex[33] = {0};
    // The order of the tests matters: a must be even and in range before a / 2 indexes seen and
    // keys_. For "30-31", a / 2 is 15; "40-41" gives 20 and is refused. A repeated pair is refused
    // before it can overwrite the first.
    if (line.size() != 6 + 32 || std::sscanf(line.c_str(), "%2d-%2d %32s", &a, &b, hex) != 3 ||
        a % 2 != 0 || b != a + 1 || a < 0 || a / 2 >= kPairs || seen[a / 2] ||
        !from_hex(hex, 32, keys_[a / 2].data())) {
      ok = false;
    } else {
      seen[a / 2] = true;
    }
    OPENSSL_cleanse(hex, sizeof hex);
  }
  OPENSSL_cleanse(&text[0], text.size());
  OPENSSL_cleanse(&line[0], line.size());
  // Each pair must have appeared, as a missing one would otherwise stay all zero and be used as a
  // key.
  for (int i = 0; ok && i < kPairs; ++i) ok = seen[i];
  if (!ok) *error = path + ": not a valid LMK file";
  return ok;
}

std::string Lmk::check() const { return check_value(pair(0), 16, 16); }

bool KeyStore::load(const std::string &path, std::string *error) {
  // The path is kept for later writes by put; when it is empty, keys live in memory only. No lock
  // is taken, so load must finish before other threads use the store.
  path_ = path;
  if (path.empty()) return true;
  remove_stale_temporaries(path);
  std::string text;
  bool missing = false;
  // An absent file is success with no keys; any other read failure is an error.
  if (!read_file(path, &text, &missing, error)) return missing;
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kStateMagic) {
    *error = path + ": not a state file";
    return false;
  }
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    int index = -1;
    // A line is a two-digit index, a blank and whole bytes in hex: "05 A1B2" has 7 characters, so
    // 4 digits and 2 bytes. The length test comes first so that line[2] exists.
    if (line.size() < 4 || line[2] != ' ' || std::sscanf(line.c_str(), "%2d", &index) != 1 ||
        index < 0 || index >= kIndexes || (line.size() - 3) % 2 != 0) {
      *error = path + ": damaged line";
      return false;
    }
    Bytes blob((line.size() - 3) / 2);
    if (!from_hex(line.data() + 3, line.size() - 3, blob.data())) {
      *error = path + ": damaged line";
      return false;
    }
    Pkey key = open_private_key(lmk_.pair(kLmkRsa), blob.data(), blob.size());
    if (!key) {
      *error = path + ": the key at index " + line.substr(0, 2) +
               " does not open under this LMK";
      return false;
    }
    // The blob is kept beside the opened key because each write rebuilds the whole file from the
    // blobs.
    blobs_[index] = blob;
    keys_[index] = key;
  }
  return true;
}

bool KeyStore::write(const std::array<Bytes, kIndexes> &blobs, std::string *error) const {
  if (path_.empty()) return true;
  std::string out = std::string(kStateMagic) + "\n";
  for (int i = 0; i < kIndexes; ++i) {
    if (blobs[i].empty()) continue;
    char idx[4];
    std::snprintf(idx, sizeof idx, "%02d ", i);
    out += idx + to_hex(blobs[i].data(), blobs[i].size()) + "\n";
  }
  return write_file_atomically(path_, out, error);
}

bool KeyStore::put(int index, const Bytes &blob, Pkey key, std::string *error) {
  std::lock_guard<std::mutex> lock(mu_);
  // The change is made on a copy and written out first, so a failed write leaves memory and file
  // in agreement. The lock is held across the write; otherwise two calls could each write a file
  // lacking the other's key.
  std::array<Bytes, kIndexes> next = blobs_;
  next[index] = blob;
  if (!write(next, error)) return false;
  blobs_[index] = blob;
  keys_[index] = std::move(key);
  return true;
}

// The caller must have checked that index is from 0 to 20. The Pkey is returned by value, so the
// lock is not held while the key is in use.
Pkey KeyStore::get(int index) const {
  std::lock_guard<std::mutex> lock(mu_);
  return keys_[index];
}

}  // namespace hsmsim
