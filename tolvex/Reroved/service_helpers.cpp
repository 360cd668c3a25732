// service_helpers.cpp - request parsers, driver-request builders, answer
// builders and the HSM helpers of the service.
#include "Reroved/service_helpers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Reroved/rutreroved.h"
#include "codes.h"
#include "common/log.h"
#include "platform.h"

using tolvex::ByteReader;
using tolvex::ByteWriter;

namespace reroved {

// Sixteen characters plus the terminator, matching the %16.16s fields that arma_trama_M4 prints
// from it.
const char kZeroIV[17] = "0000000000000000";
const char kBlankBin[12] = "           ";

// Looks at the first character alone, so an empty key text falls into the '0' case. The result is
// a character, ready for put_char, and not a number.
char key_length_type(const char *key) {
  if (key[0] == 'T') return '2';
  if (key[0] == 'U') return '1';
  return '0';
}

// Converts two status characters, "07" giving 7. Anything but two decimal digits becomes
// kGenericFailure, so a garbled status cannot be taken for 0, which means success.
int status_value(const char *two) {
  unsigned char a = static_cast<unsigned char>(two[0]);
  unsigned char b = static_cast<unsigned char>(two[1]);
  if (a < '0' || a > '9' || b < '0' || b > '9') return tolvex::kGenericFailure;
  return (a - '0') * 10 + (b - '0');
}

namespace {

// Date flag "1" followed by 14 characters, or anything else for none.
bool read_date(ByteReader &r, bool *hasDate, char *date) {
  // The flag takes one byte whether or not a date follows, so the reader ends up at the next field
  // in both cases. A "1" with fewer than kDateWidth characters behind it fails the parse.
  std::uint8_t flag = 0;
  if (!r.u8(&flag)) return false;
  *hasDate = flag == '1';
  // Leaves an empty string when there is no date, so the field can be read without looking at the
  // flag first.
  date[0] = '\0';
  if (*hasDate) return r.take_text(kDateWidth, date, kDateWidth + 1);
  return true;
}

bool take_code(ByteReader &r, char *out) { return r.take_text(kCodeWidth, out, kCodeWidth + 1); }

int bad(const char *what) {
  LOG('E', "Error, trama de entrada incompleta o invalida [%s]", what);
  return tolvex::kBadRequest;
}

}  // namespace

// Reads the fields in frame order: code and sequence (8), hash (2), data length (4), data,
// selector (2). With five bytes of data and no key that is 8 + 2 + 4 + 5 + 2 = 21 characters. The
// data and key pointers refer to the request itself, so req must outlive out.
int parse_req_01(const char *req, int len, SigGenRequest *out) {
  // A negative length would turn into a huge size_t in the cast below, so it is refused first. The
  // other parsers do the same.
  if (len < 0) return bad("01");
  ByteReader r(req, static_cast<std::size_t>(len));
  *out = SigGenRequest{};
  // The order within this condition matters: || works left to right and stops at the first
  // failure, so dataLen has been decoded before take uses it.
  if (!r.skip(8) || !r.decimal(2, &out->hash) || !r.decimal(4, &out->dataLen) ||
      !r.take(static_cast<std::size_t>(out->dataLen), &out->data) ||
      !r.take_text(2, out->selector, sizeof out->selector))
    return bad("01");
  // The key length and key are present just for selector "99"; for other selectors both keep the
  // values set by the reset above.
  if (std::strcmp(out->selector, "99") == 0) {
    if (!r.decimal(4, &out->keyLen) || !r.take(static_cast<std::size_t>(out->keyLen), &out->key))
      return bad("01");
  }
  return 0;
}

// A return of 0 does not mean that the whole request was read. The caller must test sigLen first,
// because for an odd or negative one the data and public key fields still hold their reset values.
int parse_req_03(const char *req, int len, SigValRequest *out) {
  if (len < 0) return bad("03");
  ByteReader r(req, static_cast<std::size_t>(len));
  *out = SigValRequest{};
  if (!r.skip(8) || !r.decimal(2, &out->hash)) return bad("03");
  // The signature length may carry a minus sign ("-002"): an odd or
  // negative length is refused by the handler before anything else is read.
  const char *sign = r.ptr();
  // Four characters must remain before the sign is looked at. For "-002" the sign is skipped,
  // three digits give 2 and sigLen becomes -2, which validate_rsa_signature answers with code 80.
  if (r.remaining() >= 4 && sign[0] == '-') {
    int magnitude = 0;
    if (!r.skip(1) || !r.decimal(3, &magnitude)) return bad("03");
    out->sigLen = -magnitude;
    return 0;
  }
  if (!r.decimal(4, &out->sigLen)) return bad("03");
  // Returning 0 and not the bad-request code lets the handler send a proper "04" answer frame for
  // an odd length.
  if (out->sigLen % 2 != 0) return 0;
  if (!r.take(static_cast<std::size_t>(out->sigLen), &out->sig) ||
      !r.decimal(4, &out->dataLen) ||
      !r.take(static_cast<std::size_t>(out->dataLen), &out->data) ||
      !r.decimal(4, &out->pubLen) || !r.take(static_cast<std::size_t>(out->pubLen), &out->pub))
    return bad("03");
  return 0;
}

// Every field but the optional date has a fixed width, so no length needs decoding here. The codes
// are copied out with a terminator and do not depend on req afterwards.
int parse_req_05(const char *req, int len, AuthGenRequest *out) {
  if (len < 0) return bad("05");
  ByteReader r(req, static_cast<std::size_t>(len));
  *out = AuthGenRequest{};
  if (!r.skip(8) || !take_code(r, out->source) || !take_code(r, out->sourceKey) ||
      !take_code(r, out->institution) || !r.decimal(2, &out->keyNumber) ||
      !read_date(r, &out->hasDate, out->date))
    return bad("05");
  return 0;
}

// The source code comes after the key number here, while request "05" starts with it, so the two
// parsers cannot share their field order.
int parse_req_07(const char *req, int len, AuthValRequest *out) {
  if (len < 0) return bad("07");
  ByteReader r(req, static_cast<std::size_t>(len));
  *out = AuthValRequest{};
  if (!r.skip(8) || !r.decimal(4, &out->msgLen) ||
      !r.take(static_cast<std::size_t>(out->msgLen), &out->msg) || !r.decimal(4, &out->keyLen) ||
      !r.take(static_cast<std::size_t>(out->keyLen), &out->encKey) ||
      !take_code(r, out->desKeyCode) || !take_code(r, out->institution) ||
      !r.decimal(2, &out->keyNumber) || !take_code(r, out->source) ||
      !read_date(r, &out->hasDate, out->date))
    return bad("07");
  return 0;
}

int parse_req_13(const char *req, int len, RsaEncRequest *out) {
  if (len < 0) return bad("13");
  ByteReader r(req, static_cast<std::size_t>(len));
  *out = RsaEncRequest{};
  if (!r.skip(8) || !r.decimal(4, &out->msgLen) ||
      !r.take(static_cast<std::size_t>(out->msgLen), &out->msg) || !r.decimal(4, &out->pubLen) ||
      !r.take(static_cast<std::size_t>(out->pubLen), &out->pub))
    return bad("13");
  return 0;
}

// Follows request "07" up to the encrypted key, then takes a selector as request "01" does, with a
// private key behind it for "99".
int parse_req_15(const char *req, int len, RsaDecRequest *out) {
  if (len < 0) return bad("15");
  ByteReader r(req, static_cast<std::size_t>(len));
  *out = RsaDecRequest{};
  if (!r.skip(8) || !r.decimal(4, &out->msgLen) ||
      !r.take(static_cast<std::size_t>(out->msgLen), &out->msg) || !r.decimal(4, &out->keyLen) ||
      !r.take(static_cast<std::size_t>(out->keyLen), &out->encKey) ||
      !r.take_text(2, out->selector, sizeof out->selector))
    return bad("15");
  if (std::strcmp(out->selector, "99") == 0) {
    // The position is saved before decimal moves the reader on. The four characters are kept as
    // received because arma_trama_GI forwards the text and not a reprinted number; copying them
    // after decimal succeeds ensures they exist.
    const char *lenText = r.ptr();
    if (!r.decimal(4, &out->privLen)) return bad("15");
    std::memcpy(out->privLenText, lenText, 4);
    out->privLenText[4] = '\0';
    if (!r.take(static_cast<std::size_t>(out->privLen), &out->priv)) return bad("15");
  }
  return 0;
}

// Serves both "20" and "22", whose requests have the same layout; whether the message is clear or
// encrypted makes no difference to the parse.
int parse_req_dek(const char *req, int len, DekRequest *out) {
  if (len < 0) return bad("20/22");
  ByteReader r(req, static_cast<std::size_t>(len));
  *out = DekRequest{};
  if (!r.skip(8) || !take_code(r, out->keyCode) || !r.decimal(4, &out->msgLen) ||
      !r.take(static_cast<std::size_t>(out->msgLen), &out->msg) ||
      !read_date(r, &out->hasDate, out->date))
    return bad("20/22");
  return 0;
}

// ---- Builders ---------------------------------------------------------------

bool arma_trama_EW(const char *req, const SigGenRequest &r, ByteWriter &w) {
  // Individual writes go unchecked in the builders; ok() at the end tells whether the frame
  // fitted. The caller must not send a frame for which the builder returned false.
  w.put("EW");
  w.put(req + 2, 8);  // sequence and hash method
  // Pads to four digits, 5 becoming "0005". Lengths parsed from four-digit fields cannot exceed
  // 9999, so the field keeps its width.
  w.putf("%4.4d", r.dataLen);
  w.put(r.data, static_cast<std::size_t>(r.dataLen));
  w.put(r.selector, 2);
  if (std::strcmp(r.selector, "99") == 0) {
    w.putf("%4.4d", r.keyLen);
    w.put(r.key, static_cast<std::size_t>(r.keyLen));
  }
  return w.ok();
}

// seq needs six characters and no terminator. The answer to this command supplies the MAC that the
// EY and GK frames must carry with the same public key.
bool arma_trama_EO(const char *seq, int pubLen, const char *pub, ByteWriter &w) {
  w.put("EO");
  w.put(seq, 6);
  w.putf("%4.4d", pubLen);
  w.put(pub, static_cast<std::size_t>(pubLen));
  return w.ok();
}

bool arma_trama_EY(const char *req, const SigValRequest &r, const char *mac, ByteWriter &w) {
  w.put("EY");
  // The signature length is copied as text while the signature is written by r.sigLen, so the two
  // must agree. They do once the handler has refused odd and negative lengths.
  w.put(req + 2, 12);  // sequence, hash method, signature length
  w.put(r.sig, static_cast<std::size_t>(r.sigLen));
  w.putf("%4.4d", r.dataLen);
  w.put(r.data, static_cast<std::size_t>(r.dataLen));
  w.put(mac, 8);
  w.putf("%4.4d", r.pubLen);
  w.put(r.pub, static_cast<std::size_t>(r.pubLen));
  return w.ok();
}

// Both values must be single digits, since a larger one would widen its field. The complete frame
// is then ten characters, for example "A0", the sequence and "02" for mode 0 and key type 2.
bool arma_trama_A0(const char *seq, int mode, int keyType, ByteWriter &w) {
  w.put("A0");
  w.put(seq, 6);
  w.putf("%01d%01d", mode, keyType);
  return w.ok();
}

// The source part comes out as "0021", the key code padded or cut to eleven characters, and "200".
// The destination part starts with "22" and eleven blanks, followed by the key the caller
// supplies.
bool arma_trama_M4(const char *seq, const char *srcKeyCode, char dstTypeLen, int dstKeyLen,
                   const char *dstKey, int msgLen, const char *msg, ByteWriter &w) {
  w.put("M4");
  w.put(seq, 6);
  // Mode 0, source: key type 2, stored key of the code, no key text.
  w.putf("%.2d%.1d%.1d%-11.11s%.1d%.2d", 0, 2, 1, srcKeyCode, 2, 0);
  // Destination: key type 2, key given here.
  w.putf("%.1d%.1d%-11s", 2, 2, "");
  // The length field below has two digits, so dstKeyLen must be at most 99 or the later fields
  // shift.
  w.put_char(dstTypeLen);
  w.putf("%.2d", dstKeyLen);
  w.put(dstKey, static_cast<std::size_t>(dstKeyLen));
  w.putf("%16.16s%16.16s", kZeroIV, kZeroIV);
  w.putf("%04d", msgLen);
  w.put(msg, static_cast<std::size_t>(msgLen));
  return w.ok();
}

// The last three arguments are read just for selector "99" and may be null or zero otherwise. When
// used, privLenText must hold four characters stating the same length as privLen.
bool arma_trama_GI(const char *seq, int mode, int encKeyLen, const char *encKey,
                   const char *selector, const char *privLenText, int privLen,
                   const char *priv, ByteWriter &w) {
  w.put("GI");
  w.put(seq, 6);
  w.putf("%01d%04d", mode, encKeyLen);
  w.put(encKey, static_cast<std::size_t>(encKeyLen));
  w.put(selector, 2);
  if (std::strncmp(selector, "99", 2) == 0) {
    w.put(privLenText, 4);
    w.put(priv, static_cast<std::size_t>(privLen));
  }
  return w.ok();
}

bool arma_trama_GK(const char *seq, int desKeyLen, const char *desKey,
                   const char *checkValue, int pubLen, const char *pub, const char *mac,
                   ByteWriter &w) {
  w.put("GK");
  w.put(seq, 6);
  // A 32-character key gives "22", eleven blanks, "2" and "32", then the key text itself.
  w.putf("%01d%01d%-11s%01d%02d", 2, 2, "", 2, desKeyLen);
  w.put(desKey, static_cast<std::size_t>(desKeyLen));
  w.putf("%-16.16s%04d", checkValue, pubLen);
  w.put(pub, static_cast<std::size_t>(pubLen));
  // The MAC closes this frame, after the public key; in EY it stands before the public key length.
  w.put(mac, 8);
  return w.ok();
}

// Pads the data with blanks up to a full block, counted as 8 characters for plain input or 16 for
// hexadecimal. Thirteen plain characters leave a rest of 5 and get 3 blanks, making 16; input
// already on a block boundary gets none.
int arma_trama_M0(const char *seq, const M0Fields &f, int dataLen, const char *data,
                  ByteWriter &w) {
  const bool hex = f.inputFormat == 1;
  const int block = hex ? 16 : 8;
  const int rest = dataLen % block;
  const int add = rest ? block - rest : 0;
  LOG('D', "longitud_msg [%d] nresto [%d] nespacios [%d]", dataLen, rest, add);
  if (hex)
    LOG('D', "Se le agrega [%d] espacios en blanco en representacion hexadecimal", add / 2);
  else
    LOG('D', "Se le agrega [%d] espacios en blanco", add);
  w.put("M0");
  w.put(seq, 6);
  w.putf("%02d%01d%01d%01d%-11.11s%01d%02d", f.mode, f.inputFormat, f.keyType, f.keyLocation,
         f.bin, f.skip, f.keyLen);
  w.put(f.key, static_cast<std::size_t>(f.keyLen));
  // The length announced includes the padding, so it must match the data plus what the loop below
  // appends.
  w.putf("%-16.16s%04d", f.initValue, dataLen + add);
  w.put(data, static_cast<std::size_t>(dataLen));
  // In hexadecimal one blank takes the two characters "20", so 20 digits need add = 12, written as
  // six pairs to reach 32. The input must have an even number of digits for the pairs to fill add
  // exactly.
  for (int i = 0; i < (hex ? add / 2 : add); ++i) w.put(hex ? "20" : " ");
  return w.ok() ? 0 : tolvex::kInputTooLong;
}

int arma_trama_M2(const char *seq, const M2Fields &f, const ImportedKey &key, int dataLen,
                  const char *data, ByteWriter &w) {
  LOG('D', "p_iProtectedMessageLen [%d] - p_iInputDataFormat [%d]", dataLen, f.inputFormat);
  if (dataLen % 8 != 0) {
    LOG('E', "Error en la longitud del mensaje");
    return tolvex::kDataLength;
  }
  w.put("M2");
  w.put(seq, 6);
  w.putf("%02d%01d%01d%01d%01d%-11.11s", f.mode, f.inputFormat, f.outputFormat, f.keyType,
         f.keyLocation, f.bin);
  w.put_char(key.typeLen);
  w.putf("%02d", key.keyLen);
  w.put(key.key, static_cast<std::size_t>(key.keyLen));
  w.putf("%-16.16s%04d", key.initValue, dataLen);
  w.put(data, static_cast<std::size_t>(dataLen));
  return w.ok() ? 0 : tolvex::kInputTooLong;
}

// ---- Answers ----------------------------------------------------------------

bool arma_trama_rsp_two(const char *code, const char *seq, int status, int msgLen,
                        const char *msg, int keyLen, const char *key, ByteWriter &w) {
  w.put(code, 2);
  w.put(seq, 6);
  w.putf("%02d", status);
  // A nonzero status ends the frame after ten characters, and the message and key arguments are
  // then not read.
  if (status == 0) {
    w.putf("%04d", msgLen);
    w.put(msg, static_cast<std::size_t>(msgLen));
    w.putf("%04d", keyLen);
    w.put(key, static_cast<std::size_t>(keyLen));
  }
  return w.ok();
}

// The single-result form: sixteen characters of result with status 0 make 10 + 4 + 16 = 30
// characters.
bool arma_trama_rsp_one(const char *code, const char *seq, int status, int resLen,
                        const char *res, ByteWriter &w) {
  w.put(code, 2);
  w.put(seq, 6);
  w.putf("%02d", status);
  if (status == 0) {
    w.putf("%04d", resLen);
    w.put(res, static_cast<std::size_t>(resLen));
  }
  return w.ok();
}

void error_answer(const char *code, const char *req, int status, char *ans,
                  unsigned short *ansLen) {
  arma_trama_rsp(req, 8, code, status, ans, ansLen);
}

int Reply::fail(int k) const {
  if (k == tolvex::kBadRequest || k == tolvex::kInputTooLong || k == tolvex::kAnswerTooLong)
    return k;
  int r = filter_error_code(op.statusSet, k);
  error_answer(op.answer, req, r, ans, ansLen);
  return r;
}

namespace {

int too_long_answer(const char *fn) {
  LOGF('E', fn, "Error, la respuesta no cabe en [%d] bytes", tolvex::kApiFrameSize);
  return tolvex::kAnswerTooLong;
}

}  // namespace

int Reply::with_result(int status, int resLen, const char *res) const {
  ByteWriter w(ans, tolvex::kApiFrameSize);
  if (!arma_trama_rsp_one(op.answer, req + 2, status, resLen, res, w)) {
    platform::secure_zero(ans, tolvex::kApiFrameSize);
    return too_long_answer(fn);
  }
  *ansLen = static_cast<unsigned short>(w.size());
  return status;
}

int Reply::with_message_and_key(int msgLen, const char *msg, int keyLen,
                                const char *key) const {
  ByteWriter w(ans, tolvex::kApiFrameSize);
  if (!arma_trama_rsp_two(op.answer, req + 2, 0, msgLen, msg, keyLen, key, w))
    return too_long_answer(fn);
  *ansLen = static_cast<unsigned short>(w.size());
  return 0;
}

int Reply::export_and_answer(const RandomKey &k, int pubLen, const char *pub, int msgLen,
                             const char *msg) const {
  char mac[9];
  int rc = gen_mac_from_pubkey_rsa(pub, pubLen, mac);
  if (rc) return fail(rc);
  LOGF('D', fn, "Exportando la clave DEK aleatoria cifrada");
  char ek[tolvex::kServiceFrameSize];
  int ekLen = 0;
  rc = export_sim_encrypt_key(k.keyLen, k.key, k.checkValue, pubLen, pub, mac, ek, sizeof ek,
                              &ekLen);
  if (rc) return fail(rc);
  return with_message_and_key(msgLen, msg, ekLen, ek);
}

// Swaps the two code characters and keeps the driver's sequence, status and body. A refusal by the
// HSM is therefore relayed in the status field while the function itself returns 0.
int relay_answer(const char *drv, unsigned short drvLen, const char *code, char *ans,
                 unsigned short *ansLen) {
  if (drvLen < 10 || drvLen > tolvex::kApiFrameSize) {
    LOG('E', "Error, respuesta del HSM de [%d] bytes no cabe en la respuesta del API",
        static_cast<int>(drvLen));
    return tolvex::kAnswerTooLong;
  }
  std::memcpy(ans, drv, drvLen);
  ans[0] = code[0];
  ans[1] = code[1];
  *ansLen = drvLen;
  return 0;
}

int exchange(const char *req, std::size_t len, char *ans, unsigned short *ansLen) {
  *ansLen = 0;
  if (SndRcvKuvMessage(req, static_cast<int>(len), ans, ansLen, "RACAL") != 0)
    return tolvex::kHsmUnreachable;
  // Ten characters cover code, sequence and status. This check is what lets DriverCall read the
  // status at positions 8 and 9 without testing the length again.
  if (*ansLen < 10 || *ansLen > tolvex::kServiceFrameSize) {
    LOG('E', "Error, respuesta del driver malformada [len=%d]", static_cast<int>(*ansLen));
    return tolvex::kAnswerTooLong;
  }
  return 0;
}

namespace {

// Shares its code with oversized answers, so Reply::fail returns it without building an error
// frame.
int malformed(const char *cmd) {
  LOG('E', "Error, respuesta [%s] del driver malformada", cmd);
  return tolvex::kAnswerTooLong;
}

// One driver request of an HSM helper: a fresh sequence, the frame and the
// driver's answer, both wiped when the helper ends (they may carry clear
// data). fn is the helper's name, under which the lines of the common steps
// are logged.
class DriverCall {
 public:
  // The writer works on the object's own frame buffer, and seq is filled before any builder runs,
  // so a helper can pass both to its builder at once.
  DriverCall(const char *fn, const char *cmd) : w(frame_, sizeof frame_), fn_(fn), cmd_(cmd) {
    gen_sec(seq);
    LOGF('D', fn_, "Generando trama de requerimiento KUV para %s", cmd_);
  }
  // Runs on every return path of a helper, early errors included. Both buffers are wiped in full,
  // whatever part of them was used.
  ~DriverCall() {
    platform::secure_zero(frame_, sizeof frame_);
    platform::secure_zero(ans_, sizeof ans_);
  }
  // A copied writer would still point into the first object's frame, so copying is ruled out.
  DriverCall(const DriverCall &) = delete;
  DriverCall &operator=(const DriverCall &) = delete;

  // Logs the frame (only its length when showFrame is false) and exchanges
  // it: 0, kHsmUnreachable, or kAnswerTooLong.
  int run(bool showFrame) {
    const int len = static_cast<int>(w.size());
    if (showFrame)
      LOG('D', "Trama Generada [len=%d][%.*s]", len, len, frame_);
    else
      LOG('D', "Trama Generada [len=%d]", len);
    // The builder's result must have been checked before this point, since run sends whatever the
    // writer holds.
    return exchange(frame_, w.size(), ans_, &ansLen_);
  }

  // The driver's two status characters (once run returned 0).
  const char *status() const { return ans_ + 8; }
  bool accepted() const { return std::memcmp(status(), "00", 2) == 0; }
  // Logs a refusal by the HSM; the status's value.
  int refused() const {
    // The status is not terminated in the buffer, hence the precision of two.
    LOGF('E', fn_, "Error, en el RACAL [errcode:%.2s]", status());
    return status_value(status());
  }

  // Starts at the first character of the answer, so callers skip the ten header characters
  // themselves.
  ByteReader answer() const { return ByteReader(ans_, ansLen_); }

  // Copies the result whose 4-digit length stands after the first at
  // characters of the answer into out (capacity cap); 0, or kAnswerTooLong
  // when it runs past the answer or does not fit.
  int result(std::size_t at, char *out, int cap, int *outLen) const {
    // With at = 26, the length is read from positions 26 to 29 and the data starts at 30. The
    // reader is a fresh one, so earlier reads do not affect the position.
    ByteReader r = answer();
    int n = 0;
    const char *p = nullptr;
    if (!r.skip(at) || !r.decimal(4, &n) || !r.take(static_cast<std::size_t>(n), &p) || n > cap)
      return malformed(cmd_);
    // No terminator is added, so callers must print or copy out by *outLen.
    std::memcpy(out, p, static_cast<std::size_t>(n));
    *outLen = n;
    return 0;
  }

  char seq[8];
  ByteWriter w;

 private:
  char frame_[tolvex::kServiceFrameSize];
  char ans_[tolvex::kServiceFrameSize];
  unsigned short ansLen_ = 0;
  const char *fn_;
  const char *cmd_;
};

}  // namespace
}  // namespace reroved

using namespace reroved;

// mac must have room for nine bytes: the eight characters at positions 10 to 17 of the answer and
// a terminator. A refusal returns the HSM's own status value, which callers reduce through
// filter_error_code.
int gen_mac_from_pubkey_rsa(const char *pubKey, int len, char *mac) {
  DriverCall c(__func__, "EO");
  if (!arma_trama_EO(c.seq, len, pubKey, c.w)) return tolvex::kInputTooLong;
  int rc = c.run(true);
  if (rc) return rc;
  if (!c.accepted()) return c.refused();
  ByteReader r = c.answer();
  if (!r.skip(10) || !r.take_text(8, mac, 9)) return malformed("EO");
  LOG('D', "MAC Generada [%s]", mac);
  return 0;
}

// key and checkValue must have kDesKeyCap and kCheckValueCap bytes. *keyLen is set after the whole
// answer has been read, so on failure it is unchanged although key may already have been written.
int get_random_key_dek(int mode, int keyType, char *key, int *keyLen, char *checkValue) {
  DriverCall c(__func__, "A0");
  arma_trama_A0(c.seq, mode, keyType, c.w);
  int rc = c.run(true);
  if (rc) return rc;
  if (!c.accepted()) return c.refused();
  ByteReader r = c.answer();
  int n = 0;
  if (!r.skip(10) || !r.decimal(2, &n) || !r.take_text(static_cast<std::size_t>(n), key, kDesKeyCap) ||
      !r.take_text(16, checkValue, kCheckValueCap))
    return malformed("A0");
  *keyLen = n;
  LOG('D', "Key len [%d]", n);
  LOG('D', "Random Key DES [%s]", key);
  LOG('D', "Check Value [%s]", checkValue);
  return 0;
}

int translate_msg_by_blocks(const char *srcKeyCode, char dstTypeLen, int dstKeyLen,
                            const char *dstKey, int msgLen, const char *msg, char *out,
                            int outCap, int *outLen) {
  DriverCall c(__func__, "M4");
  LOG('D', "Armando trama M4");
  if (!arma_trama_M4(c.seq, srcKeyCode, dstTypeLen, dstKeyLen, dstKey, msgLen, msg, c.w))
    return tolvex::kInputTooLong;
  LOG('D', "Trama M4 [%.*s]", static_cast<int>(c.w.size()), c.w.data());
  int rc = c.run(true);
  if (rc) return rc;
  // Whatever status the HSM gives, the result is 4. filter_error_code keeps that for types 1, 3, 5
  // and 7 and turns it into kGenericFailure for 13 and 15.
  if (!c.accepted()) {
    LOG('E', "Error, en el RACAL [errcode:%.2s] ErrREROVED[%d]", c.status(), 4);
    return 4;
  }
  // The result length starts at position 42 in this answer, against 26 for GK, M0 and M2.
  rc = c.result(42, out, outCap, outLen);
  if (rc) return rc;
  LOG('D', "Encrypt Msg len [%d]", *outLen);
  LOG('D', "Encrypt Msg [%.*s]", *outLen, out);
  return 0;
}

int imp_sim_key_from_pubkey_rsa(int mode, const char *encKey, int encKeyLen,
                                const char *selector, const char *privLenText, int privLen,
                                const char *priv, ImportedKey *out) {
  DriverCall c(__func__, "GI");
  if (!arma_trama_GI(c.seq, mode, encKeyLen, encKey, selector, privLenText, privLen, priv, c.w))
    return tolvex::kInputTooLong;
  int rc = c.run(true);
  if (rc) return rc;
  // The 6 appears in the log alone; the caller receives the HSM's status value.
  if (!c.accepted()) {
    LOG('E', "Error, en el RACAL [errcode:%.2s] REROVED [rc:%d] ", c.status(), 6);
    return status_value(c.status());
  }
  ByteReader r = c.answer();
  // Filled as a local and copied at the end, so *out keeps its former contents when any step
  // fails.
  ImportedKey k{};
  std::uint8_t type = 0;
  // The initial value takes positions 10 to 25, the length type 26 and the key length 27 to 28. A
  // 32-character key then runs from 29 to 60 and the check value from 61 to 76.
  if (!r.skip(10) || !r.take_text(16, k.initValue, sizeof k.initValue) || !r.u8(&type) ||
      !r.decimal(2, &k.keyLen) ||
      !r.take_text(static_cast<std::size_t>(k.keyLen), k.key, sizeof k.key) ||
      !r.take_text(16, k.checkValue, sizeof k.checkValue))
    return malformed("GI");
  k.typeLen = static_cast<char>(type);
  LOG('D', "acInitValueKeyDes [%s]", k.initValue);
  LOG('D', "acTypeLenKeyDes [%c]", k.typeLen);
  LOG('D', "acLenKeyDes [%02d]", k.keyLen);
  LOG('D', "acKeyDes [%s]", k.key);
  LOG('D', "acCheckValue [%s]", k.checkValue);
  *out = k;
  return 0;
}

// mac must be the one computed for this same public key, as export_and_answer does just before
// calling. out receives the encrypted key without a terminator.
int export_sim_encrypt_key(int desKeyLen, const char *desKey, const char *checkValue,
                           int pubLen, const char *pub, const char *mac, char *out, int outCap,
                           int *outLen) {
  DriverCall c(__func__, "GK");
  if (!arma_trama_GK(c.seq, desKeyLen, desKey, checkValue, pubLen, pub, mac, c.w))
    return tolvex::kInputTooLong;
  int rc = c.run(true);
  if (rc) return rc;
  if (!c.accepted()) return c.refused();
  rc = c.result(26, out, outCap, outLen);
  if (rc) return rc;
  LOG('D', "Encrypt Key len [%d]", *outLen);
  LOG('D', "Encrypt Key [%.*s]", *outLen, out);
  return 0;
}

int encrypt_msg_by_blocks(const M0Fields &f, int dataLen, const char *data, char *out,
                          int outCap, int *outLen) {
  DriverCall c(__func__, "M0");
  int rc = arma_trama_M0(c.seq, f, dataLen, data, c.w);
  // The builder gives an error code here and not a bool, with kInputTooLong already chosen for a
  // frame that does not fit.
  if (rc) return rc;
  // The frame carries clear data: only its length is logged.
  rc = c.run(false);
  if (rc) return rc;
  if (!c.accepted()) return c.refused();
  rc = c.result(26, out, outCap, outLen);
  if (rc) return rc;
  LOG('D', "Encrypt Msg len [%d]", *outLen);
  LOG('D', "Encrypt Msg [%.*s]", *outLen, out);
  return 0;
}

// outLen stands before out and outCap, unlike in the encrypting helper, so arguments cannot be
// carried over in the same order.
int decrypt_msg_by_blocks(const M2Fields &f, const ImportedKey &key, int dataLen,
                          const char *data, int *outLen, char *out, int outCap) {
  DriverCall c(__func__, "M2");
  int rc = arma_trama_M2(c.seq, f, key, dataLen, data, c.w);
  if (rc) {
    LOG('E', "Error armando trama de requerimiento para comando M2");
    return rc;
  }
  rc = c.run(true);
  if (rc) return rc;
  // The 58 is logged but not returned; callers see the HSM's status value.
  if (!c.accepted()) {
    LOG('E', "Error, en el RACAL [errcode:%.2s] REROVED[rc:%d]", c.status(), 58);
    return status_value(c.status());
  }
  rc = c.result(26, out, outCap, outLen);
  if (rc) return rc;
  // The result is clear text, so the log gets its length and not its content.
  LOG('D', "Decrypt Message len [%d]", *outLen);
  return 0;
}
