// DesCipher.h - single DES and two-key triple DES (E-D-E) over a byte
// string, with cipher-block chaining whose initial value travels enciphered
// as the first block, and PKCS #5 padding.
#pragma once

#include <cstdint>

class CDesCipher {
 public:
  static constexpr int kDecipher = 0;
  static constexpr int kEncipher = 1;

  // key1 (8 bytes) and key2 (8 bytes, used only with 3 passes; may be null
  // for 1 pass). passes is 1 (single DES) or 3 (K1, K2, K1); any other value
  // counts as 1. buffer/capacity optionally give a caller-owned output buffer,
  // which the object never frees.
  CDesCipher(const unsigned char *key1, const unsigned char *key2, unsigned passes, bool chaining,
             bool padding, bool mayAllocate, unsigned char *buffer = nullptr,
             std::uint32_t capacity = 0);
  virtual ~CDesCipher();
  CDesCipher(const CDesCipher &) = delete;
  CDesCipher &operator=(const CDesCipher &) = delete;

  // process: mode 1 enciphers, mode 0 deciphers. True on success with the
  // result in output()/outputLength(); false when the result does not fit
  // the buffer and may-allocate is clear, when its length would exceed
  // 32 bits, or when memory runs out.
  bool process(const void *data, std::uint32_t length, int mode);

  const unsigned char *output() const { return out_; }
  std::uint32_t outputLength() const { return outLen_; }

  // After a decipher: true when the input was whole blocks (with the initial
  // block when chaining) and, with padding, ended in valid padding. A false
  // here means the text was damaged or the key is wrong; process() still
  // returns the output as it came out.
  bool inputWasValid() const { return valid_; }

 private:
  bool reserve(std::uint32_t needed);
  void runPasses(const void *schedules, const unsigned char in[8], unsigned char out[8],
                 int mode) const;
  void wipeOutput();
  // The steps of process().
  std::uint64_t resultLength(std::uint32_t length, bool encipher) const;
  bool overlapsOutput(const unsigned char *in, std::uint32_t length) const;
  void encipherAll(const void *schedules, const unsigned char *in, std::uint32_t length,
                   std::uint32_t need);
  void decipherAll(const void *schedules, const unsigned char *in, std::uint32_t length);
  void stripPadding();

  unsigned char key1_[8];
  unsigned char key2_[8];
  unsigned char *out_ = nullptr;
  std::uint32_t cap_ = 0;
  std::uint32_t outLen_ = 0;
  bool mayAllocate_;
  bool padding_;
  bool chaining_;
  std::uint32_t passes_;
  bool owned_ = false;  // out_ was allocated by the object
  bool valid_ = true;
};
