// protocol.cpp - the host commands A0, EI, EK, EO, EW, EY, GI, GK, M0, M2, M4
// and NC. Every field is read through a bounds-checked cursor; a handler that
// meets a bad field throws Refusal with the error code to answer.
#include "protocol.h"

#include "log.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

namespace hsmsim {
namespace {

struct Refusal {
  const char *code;
};

[[noreturn]] void refuse(const char *code) { throw Refusal{code}; }

const char kVerificationFailure[] = "01";
const char kBadHashId[] = "02";
const char kBadIndex[] = "03";
const char kBadKeyType[] = "04";
const char kBadKeyLength[] = "05";
const char kBadIdentifier[] = "06";
const char kSourceParity[] = "10";
const char kDestinationParity[] = "11";
const char kEmptyIndex[] = "12";
const char kBadInput[] = "15";
const char kInternal[] = "41";
const char kDataLength[] = "80";

class Reader {
 public:
  Reader(const unsigned char *p, std::size_t n) : p_(p), left_(n) {}
  std::size_t left() const { return left_; }
  int peek() const { return left_ ? p_[0] : -1; }
  const unsigned char *take(std::size_t n, const char *err = kBadInput) {
    if (n > left_) refuse(err);
    const unsigned char *at = p_;
    p_ += n;
    left_ -= n;
    return at;
  }
  std::string text(std::size_t n, const char *err = kBadInput) {
    const unsigned char *at = take(n, err);
    return std::string(reinterpret_cast<const char *>(at), n);
  }
  // Exactly n decimal digits.
  int decimal(std::size_t n, const char *err = kBadInput) {
    const unsigned char *at = take(n, err);
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (at[i] < '0' || at[i] > '9') refuse(err);
      v = v * 10 + (at[i] - '0');
    }
    return v;
  }
  // Exactly n hexadecimal digits, either case.
  int hex_number(std::size_t n) {
    const char *at = reinterpret_cast<const char *>(take(n));
    unsigned char b[2];
    if (n != 4 || !from_hex(at, 4, b)) refuse(kBadInput);
    return (b[0] << 8) | b[1];
  }
  void expect(const char *lit, const char *err = kBadInput) {
    std::size_t n = std::strlen(lit);
    if (std::memcmp(take(n, err), lit, n) != 0) refuse(err);
  }
  void skip(std::size_t n) { take(n); }

 private:
  const unsigned char *p_;
  std::size_t left_;
};

// The optional LMK identifier that ends the fields: "%NN", and for EO and EY
// a "~" before it. One LMK set is loaded, so the identifier selects nothing.
void finish(Reader &r, bool tilde) {
  if (tilde && r.peek() == '~') r.skip(1);
  if (r.left() == 0) return;
  r.expect("%");
  r.decimal(2);
  if (r.left() != 0) refuse(kBadInput);
}

void put_decimal4(std::string *out, std::size_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04u", static_cast<unsigned>(v));
  *out += buf;
}

void put_hex4(std::string *out, std::size_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(v));
  *out += buf;
}

void put_bytes(std::string *out, const unsigned char *p, std::size_t n) {
  out->append(reinterpret_cast<const char *>(p), n);
}

// LMK pair of a DES key type: "00A"/"3000" and "00B"/"3200".
int key_type_pair(const std::string &type) {
  if (type == "00A" || type == "3000") return kLmkDataKeyA;
  if (type == "00B" || type == "3200") return kLmkDataKeyB;
  refuse(kBadKeyType);
}

// A DES key under the LMK: 16 hex digits, "U" + 32 or "T" + 48. Returns the
// clear key; a key whose clear form lacks odd parity is refused with
// parity_error (the key was not made under this LMK pair).
Secret read_lmk_key(Reader &r, int pair, const Lmk &lmk, const char *parity_error) {
  std::size_t digits = 16;
  if (r.peek() == 'U' || r.peek() == 'u') {
    digits = 32;
    r.skip(1);
  } else if (r.peek() == 'T' || r.peek() == 't') {
    digits = 48;
    r.skip(1);
  }
  const char *hex = reinterpret_cast<const char *>(r.take(digits));
  Secret key(digits / 2);
  if (!from_hex(hex, digits, key.data())) refuse(kBadInput);
  if (!des_ecb(lmk.pair(pair), 16, false, key.data(), key.size(), key.data())) refuse(kInternal);
  if (!has_odd_parity(key.data(), key.size())) refuse(parity_error);
  return key;
}

std::string lmk_key_text(const Secret &key, int pair, const Lmk &lmk) {
  Bytes enc(key.size());
  if (!des_ecb(lmk.pair(pair), 16, true, key.data(), key.size(), enc.data())) refuse(kInternal);
  std::string scheme = key.size() == 16 ? "U" : key.size() == 24 ? "T" : "";
  return scheme + to_hex(enc.data(), enc.size());
}

// The private key of EW and GI: an index 00-20, or "99" followed by a 4-digit
// byte count and the key under the LMK. Read first, resolved once the whole
// request has been parsed.
struct KeyRef {
  int selector = 0;
  const unsigned char *blob = nullptr;
  std::size_t n = 0;
};

KeyRef read_private_key(Reader &r) {
  KeyRef ref;
  ref.selector = r.decimal(2);
  if (ref.selector == 99) {
    ref.n = static_cast<std::size_t>(r.decimal(4));
    ref.blob = r.take(ref.n);
  } else if (ref.selector >= KeyStore::kIndexes) {
    refuse(kBadIndex);
  }
  return ref;
}

Pkey resolve(const KeyRef &ref, Context &ctx) {
  if (ref.selector == 99) {
    Pkey key = open_private_key(ctx.lmk.pair(kLmkRsa), ref.blob, ref.n);
    if (!key) refuse(kBadInput);
    return key;
  }
  Pkey key = ctx.keys.get(ref.selector);
  if (!key) refuse(kEmptyIndex);
  return key;
}

Pkey read_public_key(Reader &r) {
  std::size_t der_len = 0;
  Pkey key = parse_public_key(r.take(0), r.left(), &der_len);
  if (!key) refuse(kBadInput);
  r.skip(der_len);
  return key;
}

const EVP_MD *read_hash_id(Reader &r) {
  const unsigned char *id = r.take(2);
  const EVP_MD *md = digest_for_id(reinterpret_cast<const char *>(id));
  if (!md) refuse(kBadHashId);
  return md;
}

// A0: generate a random DES key under the LMK.
void cmd_a0(Context &ctx, Reader &r, std::string *out) {
  r.expect("0");
  int pair = key_type_pair(r.text(3, kBadKeyType));
  int scheme = r.peek();
  std::size_t len = scheme == 'Z' ? 8 : scheme == 'U' ? 16 : scheme == 'T' ? 24 : 0;
  if (len == 0) refuse(kBadKeyLength);
  r.skip(1);
  finish(r, false);
  Secret key(len);
  random_bytes(key.data(), len);
  set_odd_parity(key.data(), len);
  *out += lmk_key_text(key, pair, ctx.lmk);
  *out += check_value(key.data(), key.size(), 6);
}

// EI: generate an RSA key pair.
void cmd_ei(Context &ctx, Reader &r, std::string *out) {
  int key_type = r.decimal(1, kBadKeyType);
  if (key_type > 4) refuse(kBadKeyType);
  int bits = r.decimal(4, kBadKeyLength);
  if (bits < 512 || bits > 4096) refuse(kBadKeyLength);
  int encoding = r.decimal(2, kBadIdentifier);
  if (encoding != 1 && encoding != 2) refuse(kBadIdentifier);
  // What follows the encoding is one run of digits: the 4-digit exponent
  // length (left out when it is "0000") and the exponent as decimal text
  // (left out when it is "00"). Decimal text of an exponent never begins
  // with "0" except in the two-digit form ("03"), so a run of four digits or
  // more that begins with "0" starts with the length field, and any other run
  // is the exponent alone.
  std::string digits;
  while (r.peek() >= '0' && r.peek() <= '9') digits += static_cast<char>(r.take(1)[0]);
  finish(r, false);
  std::string exp_text = digits.size() >= 4 && digits[0] == '0' ? digits.substr(4) : digits;
  std::uint64_t exponent = 65537;
  if (!exp_text.empty()) {
    if (exp_text.size() > 10) refuse(kBadInput);
    exponent = std::stoull(exp_text);
    if (exponent < 3 || exponent % 2 == 0 || exponent > 0xffffffffULL) refuse(kBadInput);
  }
  Pkey key = generate_rsa(bits, exponent);
  Bytes der, blob;
  if (!key || !encode_public_key(key.get(), encoding, &der) ||
      !seal_private_key(ctx.lmk.pair(kLmkRsa), key.get(), &blob)) {
    refuse(kInternal);
  }
  put_bytes(out, der.data(), der.size());
  put_decimal4(out, blob.size());
  put_bytes(out, blob.data(), blob.size());
}

// EK: load a private key (under the LMK) into an index.
void cmd_ek(Context &ctx, Reader &r, std::string *) {
  int index = r.decimal(2);
  if (index >= KeyStore::kIndexes) refuse(kBadIndex);
  std::size_t n = static_cast<std::size_t>(r.decimal(4));
  const unsigned char *p = r.take(n);
  finish(r, false);
  Bytes blob(p, p + n);
  Pkey key = open_private_key(ctx.lmk.pair(kLmkRsa), blob.data(), blob.size());
  if (!key) refuse(kBadInput);
  std::string error;
  if (!ctx.keys.put(index, blob, key, &error)) {
    logf(Level::Error, "state file not written: %s", error.c_str());
    refuse(kInternal);
  }
}

// EO: MAC of a public key.
void cmd_eo(Context &ctx, Reader &r, std::string *out) {
  int encoding = r.decimal(2, kBadIdentifier);
  if (encoding != 1 && encoding != 2) refuse(kBadIdentifier);
  const unsigned char *der = r.take(0);
  std::size_t before = r.left();
  read_public_key(r);
  std::size_t der_len = before - r.left();
  finish(r, true);
  unsigned char mac[4];
  if (!mac4(ctx.lmk.pair(kLmkMac), der, der_len, mac)) refuse(kInternal);
  put_bytes(out, mac, 4);
  put_bytes(out, der, der_len);
}

// EW: sign data with a private key.
void cmd_ew(Context &ctx, Reader &r, std::string *out) {
  const EVP_MD *md = read_hash_id(r);
  r.expect("01", kBadIdentifier);  // signature identifier: RSA
  r.expect("01", kBadIdentifier);  // pad mode: PKCS #1 v1.5
  std::size_t n = static_cast<std::size_t>(r.decimal(4));
  const unsigned char *data = r.take(n);
  r.expect(";");
  KeyRef ref = read_private_key(r);
  finish(r, false);
  Pkey key = resolve(ref, ctx);
  Bytes sig;
  if (!rsa_sign(key.get(), md, data, n, &sig)) refuse(kBadInput);
  put_decimal4(out, sig.size());
  put_bytes(out, sig.data(), sig.size());
}

// EY: check the public key's MAC, then the signature.
void cmd_ey(Context &ctx, Reader &r, std::string *) {
  const EVP_MD *md = read_hash_id(r);
  r.expect("01", kBadIdentifier);
  r.expect("01", kBadIdentifier);
  std::size_t sig_len = static_cast<std::size_t>(r.decimal(4));
  const unsigned char *sig = r.take(sig_len);
  r.expect(";");
  std::size_t n = static_cast<std::size_t>(r.decimal(4));
  const unsigned char *data = r.take(n);
  r.expect(";");
  const unsigned char *mac = r.take(4);
  const unsigned char *der = r.take(0);
  std::size_t before = r.left();
  Pkey key = read_public_key(r);
  std::size_t der_len = before - r.left();
  finish(r, true);
  unsigned char expected[4];
  if (!mac4(ctx.lmk.pair(kLmkMac), der, der_len, expected)) refuse(kInternal);
  if (CRYPTO_memcmp(mac, expected, 4) != 0) refuse(kVerificationFailure);
  if (!rsa_verify(key.get(), md, data, n, sig, sig_len)) refuse(kVerificationFailure);
}

// The check value given with a key: its first six digits must be the key's,
// and what follows either the key's further digits or zero filler.
bool check_value_matches(const std::string &given, const Secret &key) {
  std::size_t start = given.find_first_not_of(' ');
  if (start == std::string::npos || given.size() - start < 6) return false;
  std::string cv = given.substr(start);
  std::string full = check_value(key.data(), key.size(), 16);
  for (auto &c : cv) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (cv.compare(0, 6, full, 0, 6) != 0) return false;
  bool same = cv.compare(6, std::string::npos, full, 6, cv.size() - 6) == 0;
  bool filler = cv.find_first_not_of('0', 6) == std::string::npos;
  return same || filler;
}

// GK: export a DES key under an RSA public key.
void cmd_gk(Context &ctx, Reader &r, std::string *out) {
  r.expect("01", kBadIdentifier);  // encryption identifier: RSA
  r.expect("01", kBadIdentifier);  // pad mode: PKCS #1 v1.5
  int pair = key_type_pair(r.text(4, kBadKeyType));
  int scheme = r.decimal(1, kBadKeyLength);
  if (scheme > 2) refuse(kBadKeyLength);
  Secret key = read_lmk_key(r, pair, ctx.lmk, kSourceParity);
  if (key.size() != static_cast<std::size_t>(8 * (scheme + 1))) refuse(kBadKeyLength);
  std::string cv = r.text(16);
  const unsigned char *mac = r.take(4);
  const unsigned char *der = r.take(0);
  std::size_t before = r.left();
  Pkey pub = read_public_key(r);
  std::size_t der_len = before - r.left();
  if (r.peek() == ';') {
    r.skip(1);
    r.decimal(2);
  }
  finish(r, false);
  unsigned char expected[4];
  if (!mac4(ctx.lmk.pair(kLmkMac), der, der_len, expected)) refuse(kInternal);
  if (CRYPTO_memcmp(mac, expected, 4) != 0) refuse(kVerificationFailure);
  if (!check_value_matches(cv, key)) refuse(kVerificationFailure);
  Bytes enc;
  if (!rsa_encrypt(pub.get(), key.data(), key.size(), &enc)) refuse(kBadInput);
  put_decimal4(out, enc.size());
  put_bytes(out, enc.data(), enc.size());
}

// GI: import a DES key enciphered under an RSA public key.
void cmd_gi(Context &ctx, Reader &r, std::string *out) {
  r.expect("01", kBadIdentifier);
  r.expect("01", kBadIdentifier);
  int pair = key_type_pair(r.text(4, kBadKeyType));
  std::size_t n = static_cast<std::size_t>(r.decimal(4));
  const unsigned char *enc = r.take(n);
  r.expect(";");
  KeyRef ref = read_private_key(r);
  // Key schemes and check-value type ("TT1"), then "=" and two digits. The
  // scheme of the answer follows from the key's length.
  if (r.peek() == ';') {
    r.skip(1);
    r.skip(3);
    if (r.peek() == '=') {
      r.skip(1);
      r.decimal(2);
    }
  }
  finish(r, false);
  Pkey key = resolve(ref, ctx);
  // Every decryption failure answers the same code, so the answer tells
  // nothing about the padding.
  Secret clear;
  if (!rsa_decrypt(key.get(), enc, n, &clear) || !des_key_length_ok(clear.size())) {
    refuse(kVerificationFailure);
  }
  if (!has_odd_parity(clear.data(), clear.size())) refuse(kSourceParity);
  *out += lmk_key_text(clear, pair, ctx.lmk);
  *out += check_value(clear.data(), clear.size(), 16);
}

struct Block {
  bool cbc = false;
  unsigned char iv[8] = {0};
};

// Mode flag: "00" ECB; "01" to "03" CBC (first, middle, last block of a
// chained message: all use the IV given).
bool read_mode(Reader &r) {
  int mode = r.decimal(2);
  if (mode > 3) refuse(kBadInput);
  return mode != 0;
}

int read_format(Reader &r) {
  int f = r.decimal(1);
  if (f > 2) refuse(kBadInput);
  return f;
}

void read_iv(Reader &r, Block *b) {
  if (!b->cbc) return;
  if (!from_hex(reinterpret_cast<const char *>(r.take(16)), 16, b->iv)) refuse(kBadInput);
}

// The message field: length as 4 hex digits counting its characters, in
// whole blocks (16 hex digits or 8 bytes); nothing is padded.
Secret read_message(Reader &r, int format) {
  std::size_t n = static_cast<std::size_t>(r.hex_number(4));
  const unsigned char *p = r.take(n, kDataLength);
  if (format == 1) {
    if (n % 16) refuse(kDataLength);
    Secret data(n / 2);
    if (!from_hex(reinterpret_cast<const char *>(p), n, data.data())) refuse(kBadInput);
    return data;
  }
  if (n % 8) refuse(kDataLength);
  return Secret(p, p + n);
}

void run_block(const Secret &key, bool encrypt, const Block &b, Secret *data) {
  bool ok = b.cbc ? des_cbc(key.data(), key.size(), encrypt, b.iv, data->data(), data->size(),
                            data->data())
                  : des_ecb(key.data(), key.size(), encrypt, data->data(), data->size(),
                            data->data());
  if (!ok) refuse(kInternal);
}

// The IV that continues a chain: the last ciphertext block, or the IV itself
// for an empty message.
std::string next_iv(const Block &b, const Secret &cipher) {
  if (cipher.size() < 8) return to_hex(b.iv, 8);
  return to_hex(cipher.data() + cipher.size() - 8, 8);
}

void put_message(std::string *out, const Secret &data, int format) {
  if (format == 1) {
    std::string hex = to_hex(data.data(), data.size());
    put_hex4(out, hex.size());
    *out += hex;
    OPENSSL_cleanse(&hex[0], hex.size());
  } else {
    put_hex4(out, data.size());
    put_bytes(out, data.data(), data.size());
  }
}

// M0 (encrypt) and M2 (decrypt) share one layout.
void cmd_m0_m2(Context &ctx, Reader &r, std::string *out, bool encrypt) {
  Block b;
  b.cbc = read_mode(r);
  int in_format = read_format(r);
  int out_format = read_format(r);
  int pair = key_type_pair(r.text(3, kBadKeyType));
  Secret key = read_lmk_key(r, pair, ctx.lmk, kSourceParity);
  read_iv(r, &b);
  Secret data = read_message(r, in_format);
  finish(r, false);
  std::string iv_out;
  if (!encrypt) iv_out = next_iv(b, data);
  run_block(key, encrypt, b, &data);
  if (encrypt) iv_out = next_iv(b, data);
  if (b.cbc) *out += iv_out;
  put_message(out, data, out_format);
}

void cmd_m0(Context &ctx, Reader &r, std::string *out) { cmd_m0_m2(ctx, r, out, true); }
void cmd_m2(Context &ctx, Reader &r, std::string *out) { cmd_m0_m2(ctx, r, out, false); }

// M4: decipher under the source key, encipher under the destination key.
void cmd_m4(Context &ctx, Reader &r, std::string *out) {
  Block src, dst;
  src.cbc = read_mode(r);
  dst.cbc = read_mode(r);
  int in_format = read_format(r);
  int out_format = read_format(r);
  int src_pair = key_type_pair(r.text(3, kBadKeyType));
  Secret src_key = read_lmk_key(r, src_pair, ctx.lmk, kSourceParity);
  int dst_pair = key_type_pair(r.text(3, kBadKeyType));
  Secret dst_key = read_lmk_key(r, dst_pair, ctx.lmk, kDestinationParity);
  read_iv(r, &src);
  read_iv(r, &dst);
  Secret data = read_message(r, in_format);
  finish(r, false);
  std::string src_next = next_iv(src, data);
  run_block(src_key, false, src, &data);
  run_block(dst_key, true, dst, &data);
  if (src.cbc) *out += src_next;
  if (dst.cbc) *out += next_iv(dst, data);
  put_message(out, data, out_format);
}

// NC: diagnostics, the LMK check value and a firmware number.
void cmd_nc(Context &ctx, Reader &r, std::string *out) {
  finish(r, false);
  *out += ctx.lmk.check();
  *out += "HSMSIM001";
}

using Handler = void (*)(Context &, Reader &, std::string *);

struct Command {
  const char *code;
  Handler run;
};

const Command kCommands[] = {
    {"A0", cmd_a0}, {"EI", cmd_ei}, {"EK", cmd_ek}, {"EO", cmd_eo},
    {"EW", cmd_ew}, {"EY", cmd_ey}, {"GI", cmd_gi}, {"GK", cmd_gk},
    {"M0", cmd_m0}, {"M2", cmd_m2}, {"M4", cmd_m4}, {"NC", cmd_nc},
};

Handler find_command(const unsigned char *code) {
  for (const auto &c : kCommands) {
    if (c.code[0] == code[0] && c.code[1] == code[1]) return c.run;
  }
  return nullptr;
}

}  // namespace

bool handle_message(Context &ctx, const unsigned char *msg, std::size_t n,
                    std::string *response, Outcome *outcome) {
  response->clear();
  if (n < 6) return false;
  outcome->code[0] = static_cast<char>(msg[4]);
  outcome->code[1] = static_cast<char>(msg[5]);

  // Trailer: X'19', the 6-character trace, one zero byte.
  bool framed = n >= 6 + 8 && msg[n - 8] == 0x19 && msg[n - 1] == 0;
  std::string trace;
  if (framed) {
    trace.assign(reinterpret_cast<const char *>(msg + n - 7), 6);
  } else {
    // Echo what follows the last delimiter, so that the peer can still match.
    for (std::size_t i = n; i > 6; --i) {
      if (msg[i - 1] == 0x19) {
        std::size_t take = n - i < 6 ? n - i : 6;
        trace.assign(reinterpret_cast<const char *>(msg + i), take);
        break;
      }
    }
    trace.resize(6, ' ');
  }

  const char *error = "00";
  std::string fields;
  Handler run = find_command(msg + 4);
  if (!framed || n > kMaxMessage || !run) {
    error = kBadInput;
  } else {
    Reader r(msg + 6, n - 6 - 8);
    try {
      run(ctx, r, &fields);
    } catch (const Refusal &refusal) {
      error = refusal.code;
      fields.clear();
    } catch (const std::exception &) {
      error = kInternal;
      fields.clear();
    }
  }
  // The answer must fit the peer's buffer too.
  if (4 + 4 + fields.size() + 8 > kMaxMessage) {
    error = kDataLength;
    OPENSSL_cleanse(&fields[0], fields.size());
    fields.clear();
  }
  response->reserve(16 + fields.size());
  response->append(reinterpret_cast<const char *>(msg), 4);
  response->push_back(static_cast<char>(msg[4]));
  response->push_back(static_cast<char>(msg[5] + 1));
  response->append(error, 2);
  response->append(fields);
  response->push_back('\x19');
  response->append(trace);
  response->push_back('\0');
  if (!fields.empty()) OPENSSL_cleanse(&fields[0], fields.size());
  std::memcpy(outcome->error, error, 3);
  return true;
}

}  // namespace hsmsim
