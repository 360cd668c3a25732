// key_assembly.cpp - slot assembly: for each slot, the pieces of its set
// produced one at a time into a zeroed 80-byte buffer and the configured
// byte ranges copied into the slot.
#include "key_assembly.h"

#include <cstdio>
#include <cstring>

#include "files.h"
#include "intstd_settings.h"
#include "platform.h"

namespace zelmo_intstd {

namespace {

// Where the domain record of a function starts in the request, or 0 when
// the function has none.
std::size_t domain_record_offset(int function) {
  if (function >= 1 && function <= 3) return rq::kPassSrc;
  if (function == 4 || function == 5) return rq::kRecord;
  if (function == 14 || function == 15) return rq::kMeSrc;
  return 0;
}

// The source of domain fields: the domain record in the request or the
// file's head; bytes past either read as zero.
// A record's own MAC slot reads as zero bytes too, so the keys of a MAC
// do not depend on the MAC written into the record.
struct FieldSource {
  const unsigned char *bytes = nullptr;
  std::size_t len = 0;
  std::size_t hole = 0, hole_len = 0;
  unsigned char at(std::size_t i) const {
    if (i >= len || (i >= hole && i - hole < hole_len)) return 0;
    return bytes[i];
  }
};

struct FileHead {
  unsigned char v[kFileHead];
  FileHead() { std::memset(v, 0, sizeof v); }
  ~FileHead() { platform::secure_zero(v, sizeof v); }
};

// The file's first kFileHead bytes, read through the platform's file seam:
// a FIFO, a device or a directory is no file of key pieces (210), and the
// open never waits. The MAC slot of a file MAC reads as zero bytes where
// it lies in the head, as a record's slot does, so that writing the MAC
// does not change the key that checks it.
int read_file_head(const Request &r, FileHead *head) {
  char path[rq::kPathLen + 1 + rq::kNameLen + 1];
  if (!request_file_path(r, path, sizeof path)) return ZELMO_ERR_KEY_PIECES_FILE;
  platform::File f;
  if (!f.open(path, platform::File::kRead)) return ZELMO_ERR_KEY_PIECES_FILE;
  long long got = f.read(head->v, sizeof head->v);
  if (got < 0) return ZELMO_ERR_KEY_PIECES_FILE;  // a shorter file leaves zero bytes
  long pos = r.decimal(rq::kFilePosition, 5);
  if (pos >= 0 && static_cast<std::size_t>(pos) < sizeof head->v) {
    std::size_t n = sizeof head->v - static_cast<std::size_t>(pos);
    std::memset(head->v + pos, 0, n < 8 ? n : 8);
  }
  return ZELMO_OK;
}

// Produces piece def into buf (80 zeroed bytes).
void produce_piece(const PieceDef &def, int function, int domain, const FieldSource &src,
                   unsigned char *buf) {
  namespace s = settings;
  switch (def.kind) {
    case PieceKind::kEmpty:
      break;
    case PieceKind::kBaseConstant:
      std::memcpy(buf, s::kBasePieces[def.index % 4], sizeof s::kBasePieces[0]);
      break;
    case PieceKind::kDomain0Constant:
      std::memcpy(buf, s::kDomain0Pieces[def.index % 4], sizeof s::kDomain0Pieces[0]);
      break;
    case PieceKind::kDomainConstant:
      std::memcpy(buf, s::kDomainPiece[0], sizeof s::kDomainPiece[0]);
      break;
    case PieceKind::kFiller:
      std::memcpy(buf, s::kFiller, sizeof s::kFiller);
      break;
    case PieceKind::kField: {
      int count = 0;
      const Field *fields = domain_fields(domain, &count);
      if (def.index >= fields_used(function, domain) || def.index >= count) break;
      const Field &f = fields[def.index];
      for (std::size_t i = 0; i < f.width; ++i) buf[i] = src.at(f.offset + i);
      break;
    }
  }
}

// Fills one slot from a set and a code; false when the code has no layout
// in the set or an entry does not fit.
bool fill_slot(const PieceSet &set, int code, int function, int domain, const FieldSource &src,
               unsigned char *slot) {
  std::memset(slot, 0, kSlotSize);
  if (code == 0) return true;
  if (code < 0 || code > kMaxSlotCode) return false;
  const PieceEntry *entries = set.entries[code];
  bool any = false;
  unsigned char buf[kPieceSize];
  for (int j = 0; j < kPiecesPerSet; ++j) {
    const PieceEntry &e = entries[j];
    if (e.first == 0) continue;
    if (e.last < e.first || e.last > kPieceSize || e.dest == 0 ||
        e.dest - 1 + (e.last - e.first + 1) > kSlotSize) {
      platform::secure_zero(buf, sizeof buf);
      return false;
    }
    std::memset(buf, 0, sizeof buf);
    produce_piece(set.pieces[j], function, domain, src, buf);
    std::memcpy(slot + e.dest - 1, buf + e.first - 1, e.last - e.first + 1);
    any = true;
  }
  platform::secure_zero(buf, sizeof buf);
  return any;
}

}  // namespace

Slots::Slots() { std::memset(v, 0, sizeof v); }
Slots::~Slots() { platform::secure_zero(v, sizeof v); }

int request_domain(const Request &r) {
  int function = r.function();
  std::size_t off;
  if (function >= 1 && function <= 3)
    off = rq::kPassDomain;
  else if (function >= 4 && function <= 7)
    off = rq::kRecDomain;
  else
    return 0;
  return static_cast<int>(r.decimal(off, 1));
}

bool request_file_path(const Request &r, char *out, std::size_t cap) {
  int function = r.function();
  if (function != 6 && function != 7) return false;
  const unsigned char *path = r.view(rq::kFilePath, rq::kPathLen);
  const unsigned char *name = r.view(rq::kFileName, rq::kNameLen);
  std::size_t pl = rq::kPathLen, nl = rq::kNameLen;
  while (pl > 0 && (path[pl - 1] == ' ' || path[pl - 1] == '\0')) --pl;
  while (nl > 0 && (name[nl - 1] == ' ' || name[nl - 1] == '\0')) --nl;
  if (nl == 0 || pl + 1 + nl + 1 > cap) return false;
  // A NUL inside either field would cut the name short: no such file.
  if (std::memchr(path, '\0', pl) || std::memchr(name, '\0', nl)) return false;
  std::size_t n = 0;
  if (pl) {
    std::memcpy(out, path, pl);
    n = pl;
    out[n++] = '/';
  }
  std::memcpy(out + n, name, nl);
  out[n + nl] = '\0';
  return true;
}

int assemble_slots(const Request &r, Slots *out) {
  int function = r.function();
  int ext = static_cast<int>(r.decimal(rq::kExt, 2));
  int domain = request_domain(r);
  const SlotRow *row = find_slot_row(function, ext, domain);
  if (!row) return ZELMO_ERR_NO_KEY;

  FieldSource src;
  FileHead head;
  if (domain == 3 || domain == 4) {
    int rc = read_file_head(r, &head);
    if (rc) return rc;
    src.bytes = head.v;
    src.len = sizeof head.v;
  } else if (std::size_t off = domain_record_offset(function)) {
    int count = 0;
    const Field *fields = domain_fields(domain, &count);
    std::size_t extent = 0;  // the end of the last field
    for (int i = 0; i < count; ++i)
      if (fields[i].offset + fields[i].width > extent) extent = fields[i].offset + fields[i].width;
    src.len = extent < Request::size() - off ? extent : Request::size() - off;
    src.bytes = r.view(off, src.len);
    long pos = function == 4 || function == 5 ? r.decimal(rq::kRecPosition, 5) : -1;
    if (pos >= 0) {
      src.hole = static_cast<std::size_t>(pos);
      src.hole_len = 8;
    }
  }

  for (int i = 0; i < kSlots; ++i) {
    const PieceSet &set = i < 4 ? base_set() : domain_set(domain);
    if (!fill_slot(set, row->codes[i], function, domain, src, out->v[i])) {
      std::memset(out->v, 0, sizeof out->v);
      return ZELMO_ERR_NO_KEY;
    }
  }
  return ZELMO_OK;
}

}  // namespace zelmo_intstd
