// keystore.h - the local master keys (LMK file) and the RSA private keys
// loaded into indexes 00-20 (state file).
#pragma once

#include "crypto.h"

#include <array>
#include <mutex>
#include <string>

namespace hsmsim {

// Twenty double-length LMK pairs, 00-01 to 38-39. Pair 30-31 enciphers keys
// of type 00A (3000), 32-33 type 00B (3200), 34-35 RSA private keys, 36-37
// is the public-key MAC key.
class Lmk {
 public:
  static constexpr int kPairs = 20;
  // load_or_create reads the file, or when it does not exist creates it
  // (mode 0600) with fresh random keys; an empty path gives keys for this run
  // only. False with *error set on a damaged or unreadable file.
  bool load_or_create(const std::string &path, std::string *error);
  // pair(30) is the key of pair 30-31.
  const unsigned char *pair(int first) const { return keys_[first / 2].data(); }
  // check returns the check value of pair 00-01 (identifies the LMK set).
  std::string check() const;
  ~Lmk();

 private:
  std::array<std::array<unsigned char, 16>, kPairs> keys_{};
};

constexpr int kLmkDataKeyA = 30;  // key type 00A / 3000
constexpr int kLmkDataKeyB = 32;  // key type 00B / 3200
constexpr int kLmkRsa = 34;
constexpr int kLmkMac = 36;

// The key indexes 00 to 20; thread-safe.
class KeyStore {
 public:
  static constexpr int kIndexes = 21;
  explicit KeyStore(const Lmk &lmk) : lmk_(lmk) {}
  // load reads the state file (absent: no keys). False with *error when the
  // file is damaged or holds a key this LMK cannot open.
  bool load(const std::string &path, std::string *error);
  // put stores a key blob at an index and writes the state file atomically;
  // false (nothing changed) when the file cannot be written.
  bool put(int index, const Bytes &blob, Pkey key, std::string *error);
  // get returns the key at an index, nullptr when the index is empty.
  Pkey get(int index) const;

 private:
  bool write(const std::array<Bytes, kIndexes> &blobs, std::string *error) const;

  const Lmk &lmk_;
  std::string path_;
  mutable std::mutex mu_;
  std::array<Bytes, kIndexes> blobs_;
  std::array<Pkey, kIndexes> keys_;
};

// write_file_atomically writes text to path through a temporary file in the
// same folder (path.tmp.<pid>.<n>, mode 0600), synced, renamed over the old
// one, and the folder synced: after a crash at any moment path holds the old
// text or the new, whole.
bool write_file_atomically(const std::string &path, const std::string &text,
                           std::string *error);

// remove_stale_temporaries deletes the temporary files of path left by a
// process that no longer runs (killed in the middle of a write); returns how
// many. Called at start for the LMK and the state file.
int remove_stale_temporaries(const std::string &path);

}  // namespace hsmsim
