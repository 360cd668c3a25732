// key_tables.cpp - the key-assembly configuration as data. Slot codes group
// the functions that must agree on their keys: passwords (1 to 3) use codes
// 1 to 4, MACs (4 to 7) codes 5 to 8, data (8 to 10, 14, 15) codes 9 to 12,
// so the groups never share key blocks; codes 13 to 16 are the blocks that
// function 10 re-enciphers data to and function 9 with extension 2
// deciphers it under.
//
// MAC blocks (codes 5 to 8, in every set) cover all 16 bytes of each slot,
// and at every offset their four blocks carry four different bytes when the
// caller's fields are blank or zero: at most one block takes a field byte at
// an offset, the others constants or filler that differ there. So the
// keyed MD2's mixed blocks (one block XOR another) have no zero byte by
// configuration. Selector bytes of the base module
// (block bytes 3, 18 and 32 to 35, and 26 to 29 for the file MACs, whose
// local key is selected over the frame's first 64 bytes) always come from
// constants or the filler, never from caller data or a file.
#include "key_tables.h"

namespace zelmo_intstd {

namespace {

using K = PieceKind;

// Codes of slots 4 to 7 per group; X marks slots the frame never carries.
#define PASS_BASE 1, 2, 3, 4
#define MAC_BASE 5, 6, 7, 8
#define DATA_BASE 9, 10, 11, 12
#define DATA_NEW 13, 14, 15, 16
#define UNUSED 0, 0, 0, 0

constexpr SlotRow kSlotRows[] = {
    // Passwords: function 1 uses slots 4-7 under extension 2, functions 2
    // and 3 always carry them as the new blocks.
    {1, 1, 0, {PASS_BASE, UNUSED}},
    {1, 2, 0, {PASS_BASE, PASS_BASE}},
    {1, 2, 1, {PASS_BASE, PASS_BASE}},
    {1, 2, 5, {PASS_BASE, PASS_BASE}},
    {1, 2, 6, {PASS_BASE, PASS_BASE}},
    {2, 1, 0, {PASS_BASE, PASS_BASE}},
    {2, 2, 0, {PASS_BASE, PASS_BASE}},
    {2, 2, 1, {PASS_BASE, PASS_BASE}},
    {2, 2, 5, {PASS_BASE, PASS_BASE}},
    {2, 2, 6, {PASS_BASE, PASS_BASE}},
    {3, 1, 1, {PASS_BASE, PASS_BASE}},
    {3, 1, 5, {PASS_BASE, PASS_BASE}},
    {3, 1, 6, {PASS_BASE, PASS_BASE}},
    {3, 2, 1, {PASS_BASE, PASS_BASE}},
    {3, 2, 5, {PASS_BASE, PASS_BASE}},
    {3, 2, 6, {PASS_BASE, PASS_BASE}},
    // Record MACs: extension 1 uses slots 0-3 only.
    {4, 1, 0, {MAC_BASE, UNUSED}},
    {4, 1, 5, {MAC_BASE, UNUSED}},
    {4, 1, 6, {MAC_BASE, UNUSED}},
    {4, 2, 0, {MAC_BASE, MAC_BASE}},
    {4, 2, 1, {MAC_BASE, MAC_BASE}},
    {4, 2, 2, {MAC_BASE, MAC_BASE}},
    {4, 2, 3, {MAC_BASE, MAC_BASE}},
    {4, 2, 5, {MAC_BASE, MAC_BASE}},
    {4, 2, 6, {MAC_BASE, MAC_BASE}},
    {5, 1, 0, {MAC_BASE, UNUSED}},
    {5, 1, 5, {MAC_BASE, UNUSED}},
    {5, 1, 6, {MAC_BASE, UNUSED}},
    {5, 2, 0, {MAC_BASE, MAC_BASE}},
    {5, 2, 1, {MAC_BASE, MAC_BASE}},
    {5, 2, 2, {MAC_BASE, MAC_BASE}},
    {5, 2, 3, {MAC_BASE, MAC_BASE}},
    {5, 2, 5, {MAC_BASE, MAC_BASE}},
    {5, 2, 6, {MAC_BASE, MAC_BASE}},
    // File MACs.
    {6, 1, 0, {MAC_BASE, UNUSED}},
    {6, 2, 0, {MAC_BASE, MAC_BASE}},
    {6, 2, 1, {MAC_BASE, MAC_BASE}},
    {6, 2, 2, {MAC_BASE, MAC_BASE}},
    {6, 2, 3, {MAC_BASE, MAC_BASE}},
    {6, 2, 4, {MAC_BASE, MAC_BASE}},
    {7, 1, 0, {MAC_BASE, UNUSED}},
    {7, 2, 0, {MAC_BASE, MAC_BASE}},
    {7, 2, 1, {MAC_BASE, MAC_BASE}},
    {7, 2, 2, {MAC_BASE, MAC_BASE}},
    {7, 2, 3, {MAC_BASE, MAC_BASE}},
    {7, 2, 4, {MAC_BASE, MAC_BASE}},
    // Data: function 10 carries slots 4-7 as the new blocks. Their codes
    // take only filler bytes, which the base set (slots 0-3) and the
    // domain-0 set (4-7) share, so function 9 with extension 2 gets the
    // same blocks as its header blocks and deciphers what function 10 with
    // extension 1 re-enciphered.
    {8, 1, 0, {DATA_BASE, UNUSED}},
    {9, 1, 0, {DATA_BASE, UNUSED}},
    {9, 2, 0, {DATA_NEW, UNUSED}},
    {10, 1, 0, {DATA_BASE, DATA_NEW}},
    {10, 2, 0, {DATA_BASE, DATA_NEW}},
    {14, 1, 0, {DATA_BASE, UNUSED}},
    {15, 1, 0, {DATA_BASE, UNUSED}},
};

#undef PASS_BASE
#undef MAC_BASE
#undef DATA_BASE
#undef DATA_NEW
#undef UNUSED

// Entries of the constant sets (base and domain 0): pieces 0-3 are the
// four 16-digit constants, 4-7 the filler. The MAC codes hold for both
// sets' constants (the test of the tables checks it for the build's
// pieces).
constexpr PieceEntry kConstantEntries[kMaxSlotCode + 1][kPiecesPerSet] = {
    {},
    {{1, 16, 1}},
    {{0, 0, 0}, {1, 16, 1}},
    {{0, 0, 0}, {0, 0, 0}, {1, 16, 1}},
    {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {1, 16, 1}},
    {{5, 8, 13}, {0, 0, 0}, {0, 0, 0}, {1, 8, 1}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {1, 4, 9}},
    {{11, 12, 15}, {0, 0, 0}, {0, 0, 0}, {3, 8, 1}, {8, 15, 7}},
    {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {2, 13, 1}, {0, 0, 0}, {19, 19, 16}, {0, 0, 0}, {8, 10, 13}},
    {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {5, 14, 1}, {20, 20, 16}, {1, 1, 12}, {5, 7, 13}, {4, 4, 11}},
    {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {1, 12, 1}, {1, 4, 13}},
    {{0, 0, 0}, {0, 0, 0}, {5, 16, 1}, {0, 0, 0}, {0, 0, 0}, {5, 8, 13}},
    {{0, 0, 0}, {1, 12, 5}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {9, 12, 1}},
    {{5, 16, 5}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {13, 16, 1}},
    // Filler only: the same bytes in the base and the domain-0 set.
    {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {1, 16, 1}},
    {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {5, 20, 1}},
    {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {3, 18, 1}},
    {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {13, 20, 1}, {0, 0, 0}, {0, 0, 0}, {1, 8, 9}},
};

// Entries of the domain-record sets (domains 1, 2, 5, 6): piece 0 the
// 8-digit constant, 1-6 the fields (widths 8, 6, 8, 6, 12, 7), 7 the
// filler. Codes 1-4 (passwords) take every field byte; the MAC codes 5-8
// take 16 field bytes, one per offset (block 0 offsets 1-3, block 1 4-7,
// block 2 8-11, block 3 12-16, counted from 1), the rest from the
// constant and the filler. The three file sets below use the same layout.
constexpr PieceEntry kRecordEntries[kMaxSlotCode + 1][kPiecesPerSet] = {
    {},
    {{1, 8, 1}, {1, 8, 9}},
    {{0, 0, 0}, {0, 0, 0}, {1, 6, 5}, {1, 6, 11}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {1, 4, 1}},
    {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {7, 8, 5}, {1, 6, 7}, {0, 0, 0}, {1, 4, 13}, {5, 8, 1}},
    {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {1, 12, 1}, {5, 7, 13}, {9, 9, 16}},
    {{1, 1, 4}, {7, 8, 1}, {6, 6, 3}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {1, 12, 5}},
    {{1, 3, 1}, {0, 0, 0}, {0, 0, 0}, {7, 8, 4}, {5, 6, 6}, {0, 0, 0}, {0, 0, 0}, {1, 9, 8}},
    {{2, 8, 1}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {9, 12, 8}, {0, 0, 0}, {1, 5, 12}},
    {{3, 3, 1}, {5, 6, 15}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {5, 7, 12}, {1, 10, 2}},
};

// Domain 3 (file): piece 0 the constant, 1-5 the file fields (widths 7, 4,
// 6, 8, 8), 6-7 the filler. Only the MAC codes exist.
constexpr PieceEntry kFile3Entries[kMaxSlotCode + 1][kPiecesPerSet] = {
    {}, {}, {}, {}, {},
    {{1, 1, 4}, {6, 7, 1}, {4, 4, 3}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {1, 12, 5}},
    {{1, 3, 1}, {0, 0, 0}, {0, 0, 0}, {5, 6, 4}, {7, 8, 6}, {0, 0, 0}, {1, 9, 8}},
    {{2, 8, 1}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {5, 8, 8}, {1, 5, 12}},
    {{3, 3, 1}, {3, 5, 12}, {2, 3, 15}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {1, 10, 2}},
};

// Domain 4 (file): piece 0 the constant, 1-6 the file fields (widths 8, 4,
// 4, 6, 8, 8), 7 the filler.
constexpr PieceEntry kFile4Entries[kMaxSlotCode + 1][kPiecesPerSet] = {
    {}, {}, {}, {}, {},
    {{1, 1, 4}, {7, 8, 1}, {4, 4, 3}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {1, 12, 5}},
    {{1, 3, 1}, {0, 0, 0}, {0, 0, 0}, {3, 4, 4}, {5, 6, 6}, {0, 0, 0}, {0, 0, 0}, {1, 9, 8}},
    {{2, 8, 1}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {5, 8, 8}, {0, 0, 0}, {1, 5, 12}},
    {{3, 3, 1}, {5, 6, 15}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {6, 8, 12}, {1, 10, 2}},
};

constexpr PieceSet kBaseSet = {
    {{K::kBaseConstant, 0}, {K::kBaseConstant, 1}, {K::kBaseConstant, 2}, {K::kBaseConstant, 3},
     {K::kFiller, 0}, {K::kFiller, 0}, {K::kFiller, 0}, {K::kFiller, 0}, {K::kEmpty, 0},
     {K::kEmpty, 0}},
    kConstantEntries};

constexpr PieceSet kDomain0Set = {
    {{K::kDomain0Constant, 0}, {K::kDomain0Constant, 1}, {K::kDomain0Constant, 2},
     {K::kDomain0Constant, 3}, {K::kFiller, 0}, {K::kFiller, 0}, {K::kFiller, 0},
     {K::kFiller, 0}, {K::kEmpty, 0}, {K::kEmpty, 0}},
    kConstantEntries};

constexpr PieceSet kRecordSet = {
    {{K::kDomainConstant, 0}, {K::kField, 0}, {K::kField, 1}, {K::kField, 2}, {K::kField, 3},
     {K::kField, 4}, {K::kField, 5}, {K::kFiller, 0}, {K::kEmpty, 0}, {K::kEmpty, 0}},
    kRecordEntries};

constexpr PieceSet kFile3Set = {
    {{K::kDomainConstant, 0}, {K::kField, 0}, {K::kField, 1}, {K::kField, 2}, {K::kField, 3},
     {K::kField, 4}, {K::kFiller, 0}, {K::kFiller, 0}, {K::kEmpty, 0}, {K::kEmpty, 0}},
    kFile3Entries};

constexpr PieceSet kFile4Set = {
    {{K::kDomainConstant, 0}, {K::kField, 0}, {K::kField, 1}, {K::kField, 2}, {K::kField, 3},
     {K::kField, 4}, {K::kField, 5}, {K::kFiller, 0}, {K::kEmpty, 0}, {K::kEmpty, 0}},
    kFile4Entries};

// Fields by domain: offsets and widths in the domain record (1, 2, 5, 6) or
// in the file's head (3, 4).
constexpr Field kFields[7][kMaxFields] = {
    {},
    {{4, 8}, {12, 6}, {22, 8}, {94, 6}, {100, 12}, {169, 7}},
    {{4, 8}, {12, 6}, {22, 8}, {62, 6}, {68, 12}, {157, 7}},
    {{9, 7}, {20, 4}, {24, 6}, {30, 8}, {38, 8}},
    {{9, 8}, {17, 4}, {21, 4}, {25, 6}, {31, 8}, {39, 8}},
    {{10, 8}, {96, 6}, {114, 8}, {122, 6}, {220, 12}, {18, 7}},
    {{10, 8}, {73, 6}, {91, 8}, {99, 6}, {193, 12}, {300, 7}},
};
constexpr int kFieldCount[7] = {0, 6, 6, 5, 6, 6, 6};

// Functions that take fewer fields of a domain (the rest read as zero).
struct FieldLimit {
  std::uint8_t function, domain, used;
};
constexpr FieldLimit kFieldLimits[] = {
    {3, 2, 1}, {3, 6, 1}, {14, 2, 5}, {14, 6, 5}, {15, 2, 5}, {15, 6, 5},
};

}  // namespace

const PieceSet &base_set() { return kBaseSet; }

const PieceSet &domain_set(int domain) {
  switch (domain) {
    case 3: return kFile3Set;
    case 4: return kFile4Set;
    case 1: case 2: case 5: case 6: return kRecordSet;
    default: return kDomain0Set;
  }
}

const Field *domain_fields(int domain, int *count) {
  if (domain < 0 || domain > 6) {
    *count = 0;
    return kFields[0];
  }
  *count = kFieldCount[domain];
  return kFields[domain];
}

int fields_used(int function, int domain) {
  int count = 0;
  domain_fields(domain, &count);
  for (const FieldLimit &l : kFieldLimits)
    if (l.function == function && l.domain == domain) return l.used;
  return count;
}

const SlotRow *find_slot_row(int function, int ext, int domain) {
  for (const SlotRow &r : kSlotRows)
    if (r.function == function && r.ext == ext && r.domain == domain) return &r;
  return nullptr;
}

const SlotRow *slot_rows(std::size_t *count) {
  *count = sizeof kSlotRows / sizeof kSlotRows[0];
  return kSlotRows;
}

}  // namespace zelmo_intstd
