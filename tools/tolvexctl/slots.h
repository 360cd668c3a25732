// slots.h - the HSM key indexes recorded in TP_PKI. One index holds one
// private key: a second active row on it signs with the key loaded last,
// so a load onto an index recorded for another key is refused.
#pragma once

#include <string>
#include <vector>

#include "keydb.h"

namespace tvx {

constexpr int kHsmIndexMin = 0;
constexpr int kHsmIndexMax = 20;  // the lookups take larger results for failures

// An active TP_PKI row recorded on an HSM index.
struct SlotHolder {
  int index = 0;
  std::string institution;  // trailing blanks removed
  int keyNumber = 0;
  std::string keyHex;  // PKI_CLAVE: the private key under the LMK, hexadecimal
};

// The active rows with an HSM index, by index, institution and key number.
bool read_slots(KeyDb &db, std::vector<SlotHolder> *out, std::string *error);

// The active TP_PKI rows of institution, whatever their index: the keys
// this database records for it (index and keyNumber of each filled).
bool institution_keys(KeyDb &db, const std::string &institution, std::vector<SlotHolder> *out,
                      std::string *error);

// The holders of index other than the keys (institution, one of numbers)
// about to be recorded there: each of them would sign with the new key.
std::vector<SlotHolder> slot_conflicts(const std::vector<SlotHolder> &holders, int index,
                                       const std::string &institution,
                                       const std::vector<int> &numbers);

// "HSM index 5 is recorded for private key 2 of BANK01" (and further
// holders), for a refusal.
std::string describe_conflicts(const std::vector<SlotHolder> &conflicts);

// The listing of tolvexctl slots: one line per holder, warnings for an
// index held twice or outside 0-20, then the free indexes.
std::string slots_report(const std::vector<SlotHolder> &holders);

}  // namespace tvx
