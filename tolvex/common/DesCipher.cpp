// DesCipher.cpp - CDesCipher over the DES block core.
#include "common/DesCipher.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "common/des_core.h"
#include "platform.h"

namespace {

// Both key schedules of one process() call. The type is local to this file, which is why the
// header declares runPasses with a const void *.
struct Schedules {
  des_core::Subkeys k1;
  des_core::Subkeys k2;
};

void xor8(unsigned char *dst, const unsigned char *a) {
  for (int i = 0; i < 8; ++i) dst[i] = static_cast<unsigned char>(dst[i] ^ a[i]);
}

// Initial value of a chain: it travels enciphered, so it only needs to be
// unpredictable, and drawing it here leaves the shared rand() sequence alone.
void random_block(unsigned char out[8]) {
  std::random_device rd;
  for (int i = 0; i < 8; i += 4) {
    unsigned v = rd();
    for (int j = 0; j < 4; ++j) out[i + j] = static_cast<unsigned char>(v >> (8 * j));
  }
}

}  // namespace

CDesCipher::CDesCipher(const unsigned char *key1, const unsigned char *key2, unsigned passes,
                       bool chaining, bool padding, bool mayAllocate, unsigned char *buffer,
                       std::uint32_t capacity)
    : out_(buffer),
      cap_(buffer ? capacity : 0),
      mayAllocate_(mayAllocate),
      padding_(padding),
      chaining_(chaining),
      passes_(passes == 3 ? 3 : 1) {
  // Zeroed first because process() schedules both keys even for one pass, when key2 may be null.
  std::memset(key1_, 0, sizeof key1_);
  std::memset(key2_, 0, sizeof key2_);
  if (key1) std::memcpy(key1_, key1, 8);
  if (key2) std::memcpy(key2_, key2, 8);
}

CDesCipher::~CDesCipher() {
  // Wiping comes before the release, while the memory is still owned. It also clears a
  // caller-supplied buffer, so the result must be copied out before this object is destroyed.
  wipeOutput();
  if (owned_) delete[] out_;
  platform::secure_zero(key1_, sizeof key1_);
  platform::secure_zero(key2_, sizeof key2_);
}

void CDesCipher::wipeOutput() {
  if (out_ && cap_) platform::secure_zero(out_, cap_);
}

// Makes out_ hold at least needed bytes. The old buffer is wiped and released only once the new
// one exists, so a failed allocation leaves the previous result intact.
bool CDesCipher::reserve(std::uint32_t needed) {
  if (needed == 0 || (needed <= cap_ && out_)) return true;
  if (!mayAllocate_) return false;
  unsigned char *fresh = new (std::nothrow) unsigned char[static_cast<std::size_t>(needed) + 1];
  if (!fresh) return false;
  std::memset(fresh, 0, static_cast<std::size_t>(needed) + 1);
  wipeOutput();
  if (owned_) delete[] out_;
  out_ = fresh;
  // Cannot wrap, because process() refuses lengths of UINT32_MAX or more.
  cap_ = needed + 1;
  owned_ = true;
  return true;
}

// Alternates direction and key on each pass. Three passes encipher as E(K1), D(K2), E(K1) and
// decipher as D(K1), E(K2), D(K1), an exact inverse because K1 is on both ends.
void CDesCipher::runPasses(const void *schedules, const unsigned char in[8], unsigned char out[8],
                           int mode) const {
  const Schedules &s = *static_cast<const Schedules *>(schedules);
  std::memcpy(out, in, 8);
  bool encipher = mode == kEncipher;
  for (std::uint32_t i = 0; i < passes_; ++i) {
    const des_core::Subkeys &k = (i % 2 == 0) ? s.k1 : s.k2;
    if (encipher)
      des_core::encrypt_block(k, out, out);
    else
      des_core::decrypt_block(k, out, out);
    encipher = !encipher;
  }
}

// Length of the result, computed in 64 bits so that it cannot wrap.
std::uint64_t CDesCipher::resultLength(std::uint32_t length, bool encipher) const {
  std::uint64_t need;
  if (encipher) {
    need = (static_cast<std::uint64_t>(length) + 7) / 8 * 8;
    if (padding_ && length % 8 == 0) need += 8;
    if (chaining_) need += 8;
  } else {
    need = length / 8 * 8;
    if (chaining_) need = need >= 8 ? need - 8 : 0;
  }
  return need;
}

bool CDesCipher::overlapsOutput(const unsigned char *in, std::uint32_t length) const {
  std::uintptr_t a = reinterpret_cast<std::uintptr_t>(in);
  std::uintptr_t b = reinterpret_cast<std::uintptr_t>(out_);
  return in && out_ && length && a < b + cap_ && b < a + length;
}

// need bytes out: with chaining first the enciphered initial value, then
// each block of the input, the last one completed.
void CDesCipher::encipherAll(const void *schedules, const unsigned char *in, std::uint32_t length,
                             std::uint32_t need) {
  unsigned char *out = out_;
  std::uint32_t pos = 0;
  unsigned char prev[8];
  unsigned char block[8];
  if (chaining_) {
    random_block(block);
    runPasses(schedules, block, out, kEncipher);
    std::memcpy(prev, out, 8);
    pos = 8;
  }
  std::uint32_t done = 0;
  while (pos < need) {
    std::uint32_t take = length - done < 8 ? length - done : 8;
    if (take) std::memcpy(block, in + done, take);
    // A short (or, with padding, an empty final) block is completed
    // with bytes holding the number of bytes added.
    std::memset(block + take, static_cast<int>(8 - take), 8 - take);
    done += take;
    if (chaining_) xor8(block, prev);
    runPasses(schedules, block, out + pos, kEncipher);
    if (chaining_) std::memcpy(prev, out + pos, 8);
    pos += 8;
  }
  outLen_ = pos;
  valid_ = true;
  platform::secure_zero(prev, sizeof prev);
  platform::secure_zero(block, sizeof block);
}

// The whole blocks of the input; with chaining the first is the initial
// value. A ragged length or a missing initial block marks the input damaged.
void CDesCipher::decipherAll(const void *schedules, const unsigned char *in, std::uint32_t length) {
  unsigned char *out = out_;
  std::uint32_t pos = 0;
  unsigned char prev[8];
  std::uint32_t blocks = length / 8;
  std::uint32_t first = 0;
  valid_ = length % 8 == 0;
  if (chaining_) {
    if (blocks == 0) {
      valid_ = false;
    } else {
      std::memcpy(prev, in, 8);
      first = 1;
    }
  }
  for (std::uint32_t b = first; b < blocks; ++b) {
    runPasses(schedules, in + 8 * b, out + pos, kDecipher);
    if (chaining_) {
      xor8(out + pos, prev);
      std::memcpy(prev, in + 8 * b, 8);
    }
    pos += 8;
  }
  outLen_ = pos;
  if (padding_) stripPadding();
  platform::secure_zero(prev, sizeof prev);
}

// Valid padding is wiped and cut off; anything else stays, the input marked
// damaged.
void CDesCipher::stripPadding() {
  const std::uint32_t pos = outLen_;
  unsigned n = pos ? out_[pos - 1] : 0;
  bool good = n >= 1 && n <= 8 && n <= pos;
  for (unsigned i = 0; good && i < n; ++i) good = out_[pos - 1 - i] == n;
  if (good) {
    std::memset(out_ + pos - n, 0, n);
    outLen_ = pos - n;
  } else {
    valid_ = false;
  }
}

bool CDesCipher::process(const void *data, std::uint32_t length, int mode) {
  const unsigned char *in = static_cast<const unsigned char *>(data);
  if (!in) length = 0;
  const bool encipher = mode == kEncipher;
  const std::uint64_t need = resultLength(length, encipher);
  if (need >= UINT32_MAX) return false;

  // The input may be this object's own last result: work on a copy then.
  std::vector<unsigned char> copy;
  if (overlapsOutput(in, length)) {
    copy.assign(in, in + length);
    in = copy.data();
  }

  bool ok = reserve(static_cast<std::uint32_t>(need));
  if (ok) {
    Schedules ks;
    des_core::key_schedule(key1_, &ks.k1);
    des_core::key_schedule(key2_, &ks.k2);
    if (encipher)
      encipherAll(&ks, in, length, static_cast<std::uint32_t>(need));
    else
      decipherAll(&ks, in, length);
    platform::secure_zero(&ks, sizeof ks);
  }
  if (!copy.empty()) platform::secure_zero(copy.data(), copy.size());
  return ok;
}
