// service_requests.cpp - the parsers of the service's requests (fields
// read through a bounds-checked reader, pointers into the request) and the
// field helpers the other parts share.
#include "Reroved/service_helpers.h"

#include <cstring>

#include "codes.h"
#include "common/log.h"

using tolvex::ByteReader;

namespace reroved {

const char kZeroIV[17] = "0000000000000000";
const char kBlankBin[12] = "           ";

char key_length_type(const char *key) {
  if (key[0] == 'T') return '2';
  if (key[0] == 'U') return '1';
  return '0';
}

int status_value(const char *two) {
  unsigned char a = static_cast<unsigned char>(two[0]);
  unsigned char b = static_cast<unsigned char>(two[1]);
  if (a < '0' || a > '9' || b < '0' || b > '9') return tolvex::kGenericFailure;
  return (a - '0') * 10 + (b - '0');
}

namespace {

// Date flag "1" followed by 14 characters, or anything else for none.
bool read_date(ByteReader &r, bool *hasDate, char *date) {
  std::uint8_t flag = 0;
  if (!r.u8(&flag)) return false;
  *hasDate = flag == '1';
  date[0] = '\0';
  if (*hasDate) return r.take_text(kDateWidth, date, kDateWidth + 1);
  return true;
}

bool take_code(ByteReader &r, char *out) { return r.take_text(kCodeWidth, out, kCodeWidth + 1); }

int bad(const char *what) {
  LOG('E', "Error, trama de entrada incompleta o invalida [%s]", what);
  return tolvex::kBadRequest;
}

// The fields after the request's code and sequence (8 bytes); none when
// the request is shorter, so that reading the first field fails.
ByteReader fields_of(const char *req, int len) {
  if (len < 8) return ByteReader(req, 0);
  ByteReader r(req, static_cast<std::size_t>(len));
  r.skip(8);
  return r;
}

}  // namespace

int parse_req_01(const char *req, int len, SigGenRequest *out) {
  ByteReader r = fields_of(req, len);
  *out = SigGenRequest{};
  if (!r.decimal(2, &out->hash) || !r.decimal(4, &out->dataLen) ||
      !r.take(static_cast<std::size_t>(out->dataLen), &out->data) ||
      !r.take_text(2, out->selector, sizeof out->selector))
    return bad("01");
  if (std::strcmp(out->selector, "99") == 0) {
    if (!r.decimal(4, &out->keyLen) || !r.take(static_cast<std::size_t>(out->keyLen), &out->key))
      return bad("01");
  }
  return 0;
}

int parse_req_03(const char *req, int len, SigValRequest *out) {
  ByteReader r = fields_of(req, len);
  *out = SigValRequest{};
  if (!r.decimal(2, &out->hash)) return bad("03");
  // The signature length may carry a minus sign ("-002"): an odd or
  // negative length is refused by the handler before anything else is read.
  const char *sign = r.ptr();
  if (r.remaining() >= 4 && sign[0] == '-') {
    int magnitude = 0;
    if (!r.skip(1) || !r.decimal(3, &magnitude)) return bad("03");
    out->sigLen = -magnitude;
    return 0;
  }
  if (!r.decimal(4, &out->sigLen)) return bad("03");
  if (out->sigLen % 2 != 0) return 0;
  if (!r.take(static_cast<std::size_t>(out->sigLen), &out->sig) ||
      !r.decimal(4, &out->dataLen) ||
      !r.take(static_cast<std::size_t>(out->dataLen), &out->data) ||
      !r.decimal(4, &out->pubLen) || !r.take(static_cast<std::size_t>(out->pubLen), &out->pub))
    return bad("03");
  return 0;
}

int parse_req_05(const char *req, int len, AuthGenRequest *out) {
  ByteReader r = fields_of(req, len);
  *out = AuthGenRequest{};
  if (!take_code(r, out->source) || !take_code(r, out->sourceKey) ||
      !take_code(r, out->institution) || !r.decimal(2, &out->keyNumber) ||
      !read_date(r, &out->hasDate, out->date))
    return bad("05");
  return 0;
}

int parse_req_07(const char *req, int len, AuthValRequest *out) {
  ByteReader r = fields_of(req, len);
  *out = AuthValRequest{};
  if (!r.decimal(4, &out->msgLen) ||
      !r.take(static_cast<std::size_t>(out->msgLen), &out->msg) || !r.decimal(4, &out->keyLen) ||
      !r.take(static_cast<std::size_t>(out->keyLen), &out->encKey) ||
      !take_code(r, out->desKeyCode) || !take_code(r, out->institution) ||
      !r.decimal(2, &out->keyNumber) || !take_code(r, out->source) ||
      !read_date(r, &out->hasDate, out->date))
    return bad("07");
  return 0;
}

int parse_req_13(const char *req, int len, RsaEncRequest *out) {
  ByteReader r = fields_of(req, len);
  *out = RsaEncRequest{};
  if (!r.decimal(4, &out->msgLen) ||
      !r.take(static_cast<std::size_t>(out->msgLen), &out->msg) || !r.decimal(4, &out->pubLen) ||
      !r.take(static_cast<std::size_t>(out->pubLen), &out->pub))
    return bad("13");
  return 0;
}

int parse_req_15(const char *req, int len, RsaDecRequest *out) {
  ByteReader r = fields_of(req, len);
  *out = RsaDecRequest{};
  if (!r.decimal(4, &out->msgLen) ||
      !r.take(static_cast<std::size_t>(out->msgLen), &out->msg) || !r.decimal(4, &out->keyLen) ||
      !r.take(static_cast<std::size_t>(out->keyLen), &out->encKey) ||
      !r.take_text(2, out->selector, sizeof out->selector))
    return bad("15");
  if (std::strcmp(out->selector, "99") == 0) {
    const char *lenText = r.ptr();
    if (!r.decimal(4, &out->privLen)) return bad("15");
    std::memcpy(out->privLenText, lenText, 4);
    out->privLenText[4] = '\0';
    if (!r.take(static_cast<std::size_t>(out->privLen), &out->priv)) return bad("15");
  }
  return 0;
}

int parse_req_dek(const char *req, int len, DekRequest *out) {
  ByteReader r = fields_of(req, len);
  *out = DekRequest{};
  if (!take_code(r, out->keyCode) || !r.decimal(4, &out->msgLen) ||
      !r.take(static_cast<std::size_t>(out->msgLen), &out->msg) ||
      !read_date(r, &out->hasDate, out->date))
    return bad("20/22");
  return 0;
}

}  // namespace reroved
