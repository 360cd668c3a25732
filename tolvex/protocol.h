// protocol.h - the service's operations, one row each: the request code the
// API sends, the answer code the service returns, the set of statuses the
// operation reports as they are (filter_error_code), and the tag of its
// audit text. The API's exchange, the service's dispatcher and its handlers
// read their codes here.
#pragma once

#include <cstddef>

namespace tolvex {

// The status sets of filter_error_code, each named by the request whose set
// it is; the pass-through operations ("16", "18", "24") use that of "01".
enum StatusSet : int {
  kSetSignature = 1,         // "01"
  kSetVerify = 3,            // "03"
  kSetAuthGenerate = 5,      // "05"
  kSetAuthValidate = 7,      // "07"
  kSetEncipher = 13,         // "13", "20"
  kSetDecipher = 15,         // "15", "22"
};

enum class Op : int {
  kSign,              // "01"
  kVerify,            // "03"
  kAuthGenerate,      // "05"
  kAuthValidate,      // "07"
  kRsaEncipher,       // "13"
  kRsaDecipher,       // "15"
  kRsaKeys,           // "16"
  kRandomKey,         // "18"
  kDekEncipher,       // "20"
  kDekDecipher,       // "22"
  kLoadPrivateKey,    // "24"
  kCount
};

struct OpRow {
  Op op;
  const char *request;  // function code of the request
  const char *answer;   // function code of the answer
  int statusSet;        // filter_error_code's type
  const char *auditTag; // first word of the audit text
};

// In the order of Op (and of the codes).
constexpr OpRow kOps[] = {
    {Op::kSign, "01", "02", kSetSignature, "GENFIR"},
    {Op::kVerify, "03", "04", kSetVerify, "VALFIR"},
    {Op::kAuthGenerate, "05", "06", kSetAuthGenerate, "GENAUT"},
    {Op::kAuthValidate, "07", "08", kSetAuthValidate, "VALAUT"},
    {Op::kRsaEncipher, "13", "14", kSetEncipher, "CIFMEN"},
    {Op::kRsaDecipher, "15", "16", kSetDecipher, "DESMEN"},
    {Op::kRsaKeys, "16", "17", kSetSignature, "GENKEY"},
    {Op::kRandomKey, "18", "19", kSetSignature, "GENRAN"},
    {Op::kDekEncipher, "20", "21", kSetEncipher, "CIFM3D"},
    {Op::kDekDecipher, "22", "23", kSetDecipher, "DESM3D"},
    {Op::kLoadPrivateKey, "24", "25", kSetSignature, "LOAKEY"},
};

constexpr bool one_row_per_op_in_order() {
  if (sizeof kOps / sizeof kOps[0] != static_cast<std::size_t>(Op::kCount)) return false;
  for (std::size_t i = 0; i < sizeof kOps / sizeof kOps[0]; ++i)
    if (static_cast<std::size_t>(kOps[i].op) != i) return false;
  return true;
}
static_assert(one_row_per_op_in_order(), "kOps: one row per operation, in the order of Op");

constexpr const OpRow &op_row(Op op) { return kOps[static_cast<int>(op)]; }

}  // namespace tolvex
