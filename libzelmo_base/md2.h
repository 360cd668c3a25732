// md2.h - MD2 of RFC 1319 with the substitution table supplied by the
// caller: the module's keyed MD2 passes a table derived from key blocks;
// the RFC's own table reproduces the standard digest.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelmo {

// The RFC 1319 substitution table (digits of pi).
extern const unsigned char kMd2StandardTable[256];

// The substitution table of the keyed MD2: the permutation of 0-255 that
// gives each entry of field its stable rank (by value, then by position).
// A field that already is a permutation comes out unchanged (RFC 1319's
// table stays RFC 1319's); any other field, whose repeated values would
// make MD2 lose what its input says, still gives a permutation.
void md2_rank_table(const unsigned char field[256], unsigned char table[256]);

// One MD2 computation. The table is copied into the state; wipe() (also run
// by the destructor) clears table, state and checksum.
class Md2 {
 public:
  explicit Md2(const unsigned char table[256]);
  ~Md2() { wipe(); }
  Md2(const Md2 &) = delete;
  Md2 &operator=(const Md2 &) = delete;

  void update(const unsigned char *data, std::size_t n);
  // Pads, appends the checksum and writes the 16-byte digest.
  void final(unsigned char digest[16]);
  void wipe();

 private:
  void block(const unsigned char *m);

  // Table and state held as words: the 864 dependent look-ups of a block
  // then need no byte extension between them.
  std::uint32_t s_[256];
  std::uint32_t x_[48];
  unsigned char c_[16];
  unsigned char buf_[16];
  std::size_t used_ = 0;
};

}  // namespace zelmo
