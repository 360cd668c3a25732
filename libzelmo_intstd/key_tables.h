// key_tables.h - the key-assembly configuration: which slot codes each
// (function, extension, domain) uses, how each piece set fills a slot of a
// given code, and the fields of the caller's data that feed domain keys.
// The tables themselves are data in key_tables.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelmo_intstd {

constexpr int kSlots = 8;
constexpr int kSlotSize = 16;
constexpr int kPiecesPerSet = 10;
constexpr int kPieceSize = 80;
constexpr int kMaxSlotCode = 16;

// One (function, extension, domain) combination and its eight slot codes
// (0 leaves a slot zero). Slots 0 to 3 draw on the base set, slots 4 to 7 on
// the set of the request's domain.
struct SlotRow {
  std::uint8_t function, ext, domain;
  std::uint8_t codes[kSlots];
};

// Piece j's bytes first to last (from 1) go to the slot from dest (from 1);
// first 0 leaves the entry empty.
struct PieceEntry {
  std::uint8_t first, last, dest;
};

enum class PieceKind : std::uint8_t {
  kEmpty,
  kBaseConstant,     // 16 digits, index 0 to 3
  kDomain0Constant,  // 16 digits, index 0 to 3
  kDomainConstant,   // 8 digits
  kFiller,           // 20 characters
  kField,            // field index of the domain record or the file head
};

struct PieceDef {
  PieceKind kind;
  std::uint8_t index;
};

struct PieceSet {
  PieceDef pieces[kPiecesPerSet];
  // Entries by slot code (row 0 unused); a code whose row is all empty has
  // no layout in this set.
  const PieceEntry (*entries)[kPiecesPerSet];
};

struct Field {
  std::uint16_t offset;
  std::uint8_t width;
};
constexpr int kMaxFields = 6;

// The set that fills slots 0 to 3.
const PieceSet &base_set();
// The set of a domain 0 to 6 for slots 4 to 7.
const PieceSet &domain_set(int domain);
// The fields of a domain (1, 2, 5, 6: in the domain record; 3, 4: in the
// first kFileHead bytes of the file); *count gets how many.
const Field *domain_fields(int domain, int *count);
// How many fields of a domain a function takes from the domain record; the
// others come out as zero bytes.
int fields_used(int function, int domain);
constexpr std::size_t kFileHead = 55;

// The row for a combination, or nullptr (error 299).
const SlotRow *find_slot_row(int function, int ext, int domain);
// The whole table, for checks of its consistency.
const SlotRow *slot_rows(std::size_t *count);

}  // namespace zelmo_intstd
