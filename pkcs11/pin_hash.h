// pin_hash.h - the stored form of a token's user PIN: PBKDF2-HMAC-SHA256
// with a random salt, as one text "pbkdf2-sha256$<iterations>$<salt>$<hash>"
// (salt and hash in hexadecimal). The clear PIN is never stored.
#pragma once

#include <cstddef>
#include <string>

namespace p11 {

constexpr int kPinIterationsDefault = 600000;
constexpr int kPinIterationsMin = 10000;
constexpr std::size_t kPinMinLen = 4;
constexpr std::size_t kPinMaxLen = 64;

// make_pin_record hashes pin with a fresh 16-byte salt. False when the
// random generator or the hash fails.
bool make_pin_record(const std::string &pin, int iterations, std::string *record);

enum class PinCheck { kMatch, kMismatch, kBadRecord };

// check_pin compares pin with a record of make_pin_record in constant
// time; kBadRecord when the record is not in that form.
PinCheck check_pin(const std::string &record, const unsigned char *pin, std::size_t len);

}  // namespace p11
