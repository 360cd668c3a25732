// slots.cpp - HSM key indexes of TP_PKI: who holds each, and the refusal
// of a load onto an index held by another key.
#include "slots.h"

#include <cstdio>
#include <map>
#include <set>

namespace tvx {
namespace {

// Every dialect runs it as it is.
const char kListSlots[] =
    "SELECT PKI_INDICE_CLAVE_HSM, PKI_COD_INSTITUCION, PKI_NUMERO_CLAVE, PKI_CLAVE FROM TP_PKI "
    "WHERE PKI_INDICE_CLAVE_HSM IS NOT NULL AND PKI_ESTADO='A' ORDER BY PKI_INDICE_CLAVE_HSM, "
    "PKI_COD_INSTITUCION, PKI_NUMERO_CLAVE";
// COALESCE gives a row without an HSM index the value -1. That is below kHsmIndexMin, so a key not
// yet on the HSM is still listed and cannot be taken for one at a usable index.
const char kInstitutionKeys[] =
    "SELECT COALESCE(PKI_INDICE_CLAVE_HSM, -1), PKI_NUMERO_CLAVE, PKI_CLAVE FROM TP_PKI WHERE "
    "PKI_COD_INSTITUCION=? AND PKI_ESTADO='A' ORDER BY PKI_NUMERO_CLAVE";

// Strips blanks at the end only: "BANK01   " becomes "BANK01", and a text of blanks alone becomes
// empty. Institution codes are compared with ==, so both sides must have gone through here.
std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string holder_text(const SlotHolder &h) {
  return "private key " + std::to_string(h.keyNumber) + " of " + h.institution;
}

// "0-3, 5, 7-20"
std::string ranges(const std::vector<int> &v) {
  std::string out;
  // Needs v ascending and free of duplicates. For 0, 1, 2, 3, 5 the inner loop takes j from 0 to 3
  // and "0-3" is written; i then moves to 4, where 5 stands alone and gets no dash.
  for (std::size_t i = 0; i < v.size();) {
    std::size_t j = i;
    while (j + 1 < v.size() && v[j + 1] == v[j] + 1) ++j;
    if (!out.empty()) out += ", ";
    out += std::to_string(v[i]);
    if (j > i) out += "-" + std::to_string(v[j]);
    i = j + 1;
  }
  return out.empty() ? "none" : out;
}

}  // namespace

bool read_slots(KeyDb &db, std::vector<SlotHolder> *out, std::string *error) {
  using tolvex::db::ColumnSpec;
  std::vector<std::vector<tolvex::db::ColumnValue>> rows;
  // 12: the 11 characters of the code column and the terminator.
  // 2049: PKI_CLAVE holds 2048 characters.
  if (!db.rows(kListSlots, {},
               {ColumnSpec::Int(), ColumnSpec::Text(12), ColumnSpec::Int(), ColumnSpec::Text(2049)},
               &rows, error)) {
    *error = "reading the HSM indexes of TP_PKI: " + *error;
    return false;
  }
  // Cleared only after the query has succeeded: on failure the caller's list keeps what it held,
  // so the return value must be checked before the list is used.
  out->clear();
  for (const auto &r : rows)
    out->push_back({r[0].number, trimmed(r[1].text), r[2].number, r[3].text});
  return true;
}

bool institution_keys(KeyDb &db, const std::string &institution, std::vector<SlotHolder> *out,
                      std::string *error) {
  using tolvex::db::ColumnSpec;
  std::vector<std::vector<tolvex::db::ColumnValue>> rows;
  if (!db.rows(kInstitutionKeys, {tolvex::db::Param::Text(trimmed(institution))},
               {ColumnSpec::Int(), ColumnSpec::Int(), ColumnSpec::Text(2049)}, &rows, error)) {
    *error = "reading the keys of " + institution + " in TP_PKI: " + *error;
    return false;
  }
  // The query does not select the institution, so each holder gets the trimmed argument, the same
  // form read_slots stores.
  out->clear();
  for (const auto &r : rows)
    out->push_back({r[0].number, trimmed(institution), r[1].number, r[2].text});
  return true;
}

// Expects holders as read_slots fills them, with trimmed institutions; only the argument is
// trimmed here. With numbers empty, every holder of index counts as a conflict.
std::vector<SlotHolder> slot_conflicts(const std::vector<SlotHolder> &holders, int index,
                                       const std::string &institution,
                                       const std::vector<int> &numbers) {
  std::vector<SlotHolder> out;
  const std::string inst = trimmed(institution);
  for (const SlotHolder &h : holders) {
    if (h.index != index) continue;
    bool own = false;
    // For BANK01 with numbers {2, 3}, a row of BANK01 key 2 is the caller's own, while BANK01 key
    // 4 and BANK02 key 2 are both conflicts: institution and number must match together.
    for (int n : numbers) own = own || (h.institution == inst && h.keyNumber == n);
    if (!own) out.push_back(h);
  }
  return out;
}

std::string describe_conflicts(const std::vector<SlotHolder> &conflicts) {
  if (conflicts.empty()) return "";
  // The index is taken from the first entry alone, so all entries must share one index, as the
  // lists from slot_conflicts and slots_report do.
  std::string out = "HSM index " + std::to_string(conflicts[0].index) + " is recorded for ";
  for (std::size_t i = 0; i < conflicts.size(); ++i) {
    // The last holder is joined with " and ", those before it with ", ": three read as "a, b and
    // c", two as "a and b".
    if (i > 0) out += i + 1 == conflicts.size() ? " and " : ", ";
    out += holder_text(conflicts[i]);
  }
  return out;
}

std::string slots_report(const std::vector<SlotHolder> &holders) {
  // Pointers into holders, which must stay unchanged while the report is built. The map's order
  // sorts the listing by index even if holders came unsorted.
  std::map<int, std::vector<const SlotHolder *>> byIndex;
  for (const SlotHolder &h : holders) byIndex[h.index].push_back(&h);
  std::string out = "index  institution  key number\n";
  char line[128];
  std::string warnings;
  for (const auto &kv : byIndex) {
    for (const SlotHolder *h : kv.second) {
      std::snprintf(line, sizeof line, "%5d  %-11s  %d\n", h->index, h->institution.c_str(),
                    h->keyNumber);
      out += line;
    }
    if (kv.first < kHsmIndexMin || kv.first > kHsmIndexMax)
      warnings += "warning: HSM index " + std::to_string(kv.first) + " is outside " +
                  std::to_string(kHsmIndexMin) + "-" + std::to_string(kHsmIndexMax) +
                  ": the lookups cannot use it\n";
    // Two rows on one index are reported even when they belong to the same institution, since the
    // HSM keeps a single key there.
    if (kv.second.size() > 1) {
      std::vector<SlotHolder> all;
      for (const SlotHolder *h : kv.second) all.push_back(*h);
      warnings += "warning: " + describe_conflicts(all) +
                  ": the HSM holds one key there, and the others sign with it\n";
    }
  }
  std::vector<int> freeIndexes;
  // Only the usable range is walked, so a row recorded at 25, say, gets its warning above but has
  // no effect on the free list. With every index held, ranges gives "none".
  for (int i = kHsmIndexMin; i <= kHsmIndexMax; ++i) {
    if (!byIndex.count(i)) freeIndexes.push_back(i);
  }
  out += warnings;
  out += "free: " + ranges(freeIndexes) + "\n";
  return out;
}

}  // namespace tvx
