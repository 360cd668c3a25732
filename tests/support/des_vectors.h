// des_vectors.h - published DES known answers, for the tests of the DES core
// and of the module that runs on it.
#pragma once

namespace testutil {

struct DesKat {
  const char *key, *plain, *cipher;
};

// FIPS 46-3 worked example, FIPS 81's "Now is t", NIST SP 800-20 / SP 800-17
// variable plaintext / variable key / permutation / substitution-table
// entries.
inline constexpr DesKat kDesKats[] = {
    {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
    {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},  // variable plaintext
    {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
    {"0101010101010101", "0000000000000001", "166B40B44ABA4BD6"},
    {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},  // variable key
    {"4001010101010101", "0000000000000000", "0EEC1487DD8C26D5"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
    // The parity bits are ignored: same key as above with each low bit flipped.
    {"7DA011444B1B6F56", "01A1D6D039776742", "690F5B0D9A26939B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "7A389D10354BD271"},
};

}  // namespace testutil
