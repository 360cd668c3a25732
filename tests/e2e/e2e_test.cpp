// End-to-end tests: every export through the service, the driver and TCP to
// the HSM simulator, with keys and audit rows in a real SQLite database
// (and PostgreSQL when TOLVEX_TEST_PG_* name a server).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Db/local_address.h"
#include "Racal/varios.h"
#include "Reroved/rutreroved.h"
#include "Tcp/tcp_racal.h"
#include "TolvexWin32/TolvexWin32.h"
#include "codes.h"
#include "hsm_proxy.h"
#include "net.h"
#include "stack.h"
#include "support/send_faults.h"
#include "support/sys.h"

// ---- the service entry, which spoils the sequence of one answer ----------

std::atomic<bool> g_spoilSequence{false};
// The last request frame this thread handed to the service. Fixed storage
// without a destructor: in the Windows build a thread_local's destructor runs
// at thread exit on storage already freed (docs/windows.md).
struct LastRequest {
  char text[8000];  // a frame's largest size
  std::size_t len;
  void assign(const char *p, std::size_t n) {
    len = n < sizeof text ? n : sizeof text;
    if (len > 0) std::memcpy(text, p, len);
  }
  void clear() { len = 0; }
  bool empty() const { return len == 0; }
  std::string str() const { return std::string(text, len); }
};
thread_local LastRequest t_lastRequest;

// Run once by the next request handed to the service, when set.
std::function<void()> g_beforeService;

// The service entry of every export in this program: the service itself,
// which records the request and, when asked, spoils the answer's sequence.
int recording_service(racal::CallContext &call, const char *req, int len, char *ans,
                      unsigned short *ansLen) {
  t_lastRequest.assign(req, len > 0 ? static_cast<std::size_t>(len) : 0);
  if (g_beforeService) {
    std::function<void()> once;
    once.swap(g_beforeService);
    once();
  }
  int rc = process_command(call, req, len, ans, ansLen);
  if (g_spoilSequence.exchange(false) && rc == 0 && *ansLen >= 8)
    ans[7] = ans[7] == '9' ? '0' : static_cast<char>(ans[7] + 1);
  return rc;
}
const bool g_serviceInstalled = (reroved::install_service(recording_service), true);

// Fails the next request send (a peer that cannot be written to), when
// asked.
std::atomic<int> &g_failSend = testsys::SendFaults::installed().failNext;
// Requests the library sent to its HSMs.
std::atomic<long> &g_sends = testsys::SendFaults::installed().sends;


namespace {

using e2e::kDate;
using e2e::kHsmIndex;
using e2e::kNoDate;

std::string hex_of(const std::string &bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string bin_of(const std::string &hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The simulator encodes the public key's INTEGERs as unsigned magnitudes;
// OpenSSL wants DER, where a magnitude with its top bit set gets a leading
// zero byte. Empty when the text is not SEQUENCE { INTEGER, INTEGER }.
std::string standard_der(const std::string &der) {
  std::size_t at = 0;
  auto length = [&](std::size_t *len) {
    if (at >= der.size()) return false;
    unsigned char b = static_cast<unsigned char>(der[at++]);
    if (b < 0x80) {
      *len = b;
      return true;
    }
    int n = b & 0x7f;
    *len = 0;
    while (n--) {
      if (at >= der.size()) return false;
      *len = (*len << 8) | static_cast<unsigned char>(der[at++]);
    }
    return true;
  };
  auto put_length = [](std::string *out, std::size_t len) {
    if (len < 0x80) {
      *out += static_cast<char>(len);
    } else if (len < 0x100) {
      *out += '\x81';
      *out += static_cast<char>(len);
    } else {
      *out += '\x82';
      *out += static_cast<char>(len >> 8);
      *out += static_cast<char>(len & 0xff);
    }
  };
  std::size_t len = 0;
  if (der.empty() || der[at++] != 0x30 || !length(&len)) return "";
  std::string content;
  for (int i = 0; i < 2; ++i) {
    if (at >= der.size() || der[at++] != 0x02 || !length(&len) || at + len > der.size()) return "";
    std::string mag = der.substr(at, len);
    at += len;
    if (!mag.empty() && (static_cast<unsigned char>(mag[0]) & 0x80)) mag.insert(0, 1, '\0');
    content += '\x02';
    put_length(&content, mag.size());
    content += mag;
  }
  std::string out = "\x30";
  put_length(&out, content.size());
  return out + content;
}

// The library's texts are Latin-1; the database keeps characters, read
// back here as UTF-8.
std::string utf8(const std::string &latin1) {
  std::string out;
  for (unsigned char c : latin1) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

// Output buffers filled with a sentinel, to see that failures write nothing.
struct Out {
  char a[4096];
  char b[4096];
  int aLen = -7;
  int bLen = -7;
  Out() {
    std::memset(a, '#', sizeof a);
    std::memset(b, '#', sizeof b);
  }
  bool untouched() const {
    for (char c : a)
      if (c != '#') return false;
    for (char c : b)
      if (c != '#') return false;
    return aLen == -7 && bLen == -7;
  }
  std::string first() const { return std::string(a, static_cast<std::size_t>(aLen)); }
  std::string second() const { return std::string(b, static_cast<std::size_t>(bLen)); }
};

class E2E : public ::testing::Test {
 public:
  static e2e::Stack *stack_;
  static std::string error_;

  static void SetUpTestSuite() {
    stack_ = new e2e::Stack;
    std::string why;
    if (!stack_->start(TOLVEX_SOURCE_DIR, HSMSIM_PATH, "sqlite", &why) ||
        !stack_->provision(1024, &why))
      error_ = why;
  }
  static void TearDownTestSuite() {
    stack_->stop();
    delete stack_;
    stack_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(error_.empty()) << error_; }

  e2e::Stack &s() { return *stack_; }
  const e2e::Names &n() { return stack_->names; }
  const char *bank() { return stack_->names.bank.c_str(); }
  const char *src() { return stack_->names.source.c_str(); }
  const char *dek() { return stack_->names.dek.c_str(); }

  // Operation audit rows so far (action 'I').
  int audit_count() {
    return std::atoi(s().db.query("SELECT COUNT(*) FROM TP_LOG WHERE LOG_ACCION='I'").c_str());
  }
  // The newest operation audit row: description|user|table.
  std::string last_audit() {
    return s().db.query(
        "SELECT LOG_DESCRIPCION || '|' || LOG_USUARIO || '|' || LOG_TABLA FROM TP_LOG WHERE "
        "LOG_ACCION='I' ORDER BY LOG_ID DESC LIMIT 1");
  }

  int sign(int hash, const std::string &data, const char *date, Out *o) {
    return date ? tolvex_generate_rsa_signature_th(hash, static_cast<int>(data.size()),
                                                   data.data(), bank(), 2, date, &o->aLen, o->a)
                : tolvex_generate_rsa_signature(hash, static_cast<int>(data.size()), data.data(),
                                                bank(), 2, &o->aLen, o->a);
  }
  int verify(int hash, const std::string &data, const std::string &sig, const char *date) {
    return date ? tolvex_validate_rsa_signature_th(hash, static_cast<int>(data.size()),
                                                   data.data(), static_cast<int>(sig.size()),
                                                   sig.data(), bank(), 1, date)
                : tolvex_validate_rsa_signature(hash, static_cast<int>(data.size()), data.data(),
                                                static_cast<int>(sig.size()), sig.data(), bank(),
                                                1);
  }
  int encrypt_dek(const char *code, const std::string &msg, const char *date, Out *o) {
    return date ? tolvex_encrypt_message_3des_th(code, static_cast<int>(msg.size()), msg.data(),
                                                 date, &o->aLen, o->a)
                : tolvex_encrypt_message_3des(code, static_cast<int>(msg.size()), msg.data(),
                                              &o->aLen, o->a);
  }
  int decrypt_dek(const char *code, const std::string &enc, const char *date, Out *o) {
    return date ? tolvex_dencrypt_message_3des_th(code, static_cast<int>(enc.size()), enc.data(),
                                                  date, &o->aLen, o->a)
                : tolvex_dencrypt_message_3des(code, static_cast<int>(enc.size()), enc.data(),
                                               &o->aLen, o->a);
  }
  int gen_auth(const char *source, const char *desKey, const char *date, Out *o) {
    return date ? tolvex_generate_rsa_auth_message_th(source, desKey, bank(), 1, date, &o->aLen,
                                                      o->a, &o->bLen, o->b)
                : tolvex_generate_rsa_auth_message(source, desKey, bank(), 1, &o->aLen, o->a,
                                                   &o->bLen, o->b);
  }
  int val_auth(const std::string &pm, const std::string &pk, const char *date) {
    return date ? tolvex_validate_rsa_auth_message_th(
                      static_cast<int>(pm.size()), pm.data(), static_cast<int>(pk.size()),
                      pk.data(), dek(), bank(), 2, src(), date)
                : tolvex_validate_rsa_auth_message(static_cast<int>(pm.size()), pm.data(),
                                                   static_cast<int>(pk.size()), pk.data(), dek(),
                                                   bank(), 2, src());
  }
  int enc_rsa(const std::string &msg, const char *date, Out *o) {
    return date ? tolvex_encrypt_3des_rsa_message_th(static_cast<int>(msg.size()), msg.data(),
                                                     bank(), 1, date, &o->aLen, o->a, &o->bLen,
                                                     o->b)
                : tolvex_encrypt_3des_rsa_message(static_cast<int>(msg.size()), msg.data(),
                                                  bank(), 1, &o->aLen, o->a, &o->bLen, o->b);
  }
  int dec_rsa(const std::string &pm, const std::string &pk, const char *date, Out *o) {
    return date ? tolvex_decrypt_3des_rsa_message_th(static_cast<int>(pm.size()), pm.data(),
                                                     static_cast<int>(pk.size()), pk.data(),
                                                     bank(), 2, date, &o->aLen, o->a)
                : tolvex_decrypt_3des_rsa_message(static_cast<int>(pm.size()), pm.data(),
                                                  static_cast<int>(pk.size()), pk.data(), bank(),
                                                  2, &o->aLen, o->a);
  }
};

e2e::Stack *E2E::stack_ = nullptr;
std::string E2E::error_;

const char *const kDates[] = {nullptr, kDate};
std::string variant(const char *date) { return date ? "_th" : "plain"; }

// What a decipherment gives back: the message with the blanks that made it
// a whole number of DES blocks.
std::string padded(const std::string &msg) {
  std::string p = msg;
  while (p.size() % 8) p += ' ';
  return p;
}

TEST_F(E2E, ProvisioningStoredTheHsmIndex) {
  EXPECT_EQ(s().db.value("SELECT PKI_INDICE_CLAVE_HSM FROM TP_PKI WHERE PKI_COD_INSTITUCION=? "
                         "AND PKI_NUMERO_CLAVE=2",
                         {tolvex::db::Param::Text(n().bank)}),
            std::to_string(kHsmIndex));
  EXPECT_EQ(s().keys.dekKey.size(), 49u);
  EXPECT_EQ(s().keys.dekKey[0], 'T');
}

TEST_F(E2E, SignatureVerifiesWithOpenSSLAndTheLibrary) {
  std::string pubDer = standard_der(bin_of(s().keys.pub));
  ASSERT_FALSE(pubDer.empty());
  write_file(s().file("pub.der"), pubDer);
  int st = 0;
  e2e::sh("openssl rsa -RSAPublicKey_in -inform DER -in " + e2e::quote(s().host_file("pub.der")) +
              " -pubout -out " + e2e::quote(s().host_file("pub.pem")) + " 2>&1",
          &st);
  ASSERT_EQ(st, 0);

  struct Case {
    int hash;
    const char *digest;
  } cases[] = {{1, "-sha1"}, {6, "-sha256"}};
  const std::string data = "Orden de pago 000123 por 1500.00 a la cuenta 44-0021";
  for (const char *date : kDates) {
    for (const auto &c : cases) {
      SCOPED_TRACE(variant(date) + " hash " + std::to_string(c.hash));
      Out o;
      ASSERT_EQ(sign(c.hash, data, date, &o), 0);
      ASSERT_EQ(o.aLen, 256);  // 1024-bit signature as hexadecimal
      std::string sig = o.first();

      write_file(s().file("data.bin"), data);
      write_file(s().file("sig.bin"), bin_of(sig));
      std::string out = e2e::sh(std::string("openssl dgst ") + c.digest + " -verify " +
                                    e2e::quote(s().host_file("pub.pem")) + " -signature " +
                                    e2e::quote(s().host_file("sig.bin")) + " " +
                                    e2e::quote(s().host_file("data.bin")) + " 2>&1",
                                &st);
      EXPECT_EQ(st, 0) << out;
      EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;

      EXPECT_EQ(verify(c.hash, data, sig, date), 0);
      // One changed data byte, or one changed signature digit, fails with
      // the HSM's verification status.
      std::string other = data;
      other[5] ^= 1;
      EXPECT_EQ(verify(c.hash, other, sig, date), 1);
      std::string badSig = sig;
      badSig[100] = badSig[100] == '0' ? '1' : '0';
      EXPECT_EQ(verify(c.hash, data, badSig, date), 1);
      // The other hash does not verify either.
      EXPECT_EQ(verify(c.hash == 1 ? 6 : 1, data, sig, date), 1);
    }
  }
}

TEST_F(E2E, AuthenticationMessageRoundTrip) {
  for (const char *date : kDates) {
    SCOPED_TRACE(variant(date));
    Out o;
    ASSERT_EQ(gen_auth(src(), dek(), date, &o), 0);
    std::string pm = o.first(), pk = o.second();
    EXPECT_EQ(pm.size() % 16, 0u);
    EXPECT_EQ(pk.size(), 256u);  // the DES key under the 1024-bit public key
    EXPECT_EQ(val_auth(pm, pk, date), 0);
    // The other variant's keys are the same rows, so it validates too.
    EXPECT_EQ(val_auth(pm, pk, date ? nullptr : kDate), 0);

    std::string changed = pm;
    changed[3] = changed[3] == 'A' ? 'B' : 'A';
    EXPECT_EQ(val_auth(changed, pk, date), 56);
    // A message that only starts with the right one does not validate.
    EXPECT_EQ(val_auth(pm + "00", pk, date), 56);
    EXPECT_EQ(val_auth(pm.substr(0, pm.size() - 16), pk, date), 56);

    // A fresh random key each time: two messages differ.
    Out o2;
    ASSERT_EQ(gen_auth(src(), dek(), date, &o2), 0);
    EXPECT_NE(o2.second(), pk);
  }
}

TEST_F(E2E, CodesLongerThanTheirFieldTravelCut) {
  // Only the first 11 characters travel, blank-filled codes are trimmed by
  // the lookups: a 14-character code whose first 11 are "DEK01" and blanks
  // selects DEK01.
  std::string longDek = (n().dek + "           ").substr(0, 11) + "XYZ";
  std::string longSrc = (n().source + "           ").substr(0, 11) + "ZZZ";
  Out o1, o2;
  ASSERT_EQ(encrypt_dek(longDek.c_str(), "HELLO", nullptr, &o1), 0);
  ASSERT_EQ(encrypt_dek(dek(), "HELLO", nullptr, &o2), 0);
  EXPECT_EQ(o1.first(), o2.first());
  Out a;
  ASSERT_EQ(gen_auth(longSrc.c_str(), longDek.c_str(), nullptr, &a), 0);
  EXPECT_EQ(val_auth(a.first(), a.second(), nullptr), 0);
}

TEST_F(E2E, Encrypt3desRsaRoundTrip) {
  for (const char *date : kDates) {
    // A message is bytes: zero bytes and what follows them come back as sent.
    for (std::string msg : {std::string("HELLO"), std::string("8 bytes!"),
                            std::string(100, 'x') + "end", std::string("AB\0CD\0\0EF\x01", 10)}) {
      SCOPED_TRACE(variant(date) + " " + std::to_string(msg.size()));
      Out o;
      ASSERT_EQ(enc_rsa(msg, date, &o), 0);
      std::string pm = o.first(), pk = o.second();
      EXPECT_EQ(pm.size() % 16, 0u);
      EXPECT_EQ(pm.find(hex_of(msg.substr(0, 4))), std::string::npos);
      Out d;
      ASSERT_EQ(dec_rsa(pm, pk, date, &d), 0);
      EXPECT_EQ(d.first(), padded(msg));
      // Another variant deciphers it too (same key rows, the loaded index).
      Out d2;
      ASSERT_EQ(dec_rsa(pm, pk, date ? nullptr : kDate, &d2), 0);
      EXPECT_EQ(d2.first(), padded(msg));
    }
  }
}

TEST_F(E2E, EncryptMessage3desRoundTrip) {
  for (const char *date : kDates) {
    for (std::string msg : {std::string("ABCDE"), std::string("ABCDEFGH"),
                            std::string(100, 'm'), std::string("\0\0Z\0yz", 6)}) {
      SCOPED_TRACE(variant(date) + " " + std::to_string(msg.size()));
      Out o;
      ASSERT_EQ(encrypt_dek(dek(), msg, date, &o), 0);
      std::size_t blocks = (msg.size() + 7) / 8;
      EXPECT_EQ(static_cast<std::size_t>(o.aLen), blocks * 16);
      Out d;
      ASSERT_EQ(decrypt_dek(dek(), o.first(), date, &d), 0);
      EXPECT_EQ(d.first(), padded(msg));
      // Plain and historic name the same key.
      Out other;
      ASSERT_EQ(encrypt_dek(dek(), msg, date ? nullptr : kDate, &other), 0);
      EXPECT_EQ(other.first(), o.first());
    }
  }
}

TEST_F(E2E, GeneratedKeysHaveTheRequestedShape) {
  struct Case {
    long exponent;
    int bits;
  } cases[] = {{3, 1024}, {65537, 512}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.exponent);
    Out o;
    ASSERT_EQ(tolvex_generate_rsa_key(c.bits, 17, c.exponent, &o.aLen, o.a, &o.bLen, o.b), 0);
    std::string der = standard_der(bin_of(o.first()));
    ASSERT_FALSE(der.empty());
    write_file(s().file("k.der"), der);
    std::string text = e2e::sh("openssl rsa -RSAPublicKey_in -inform DER -in " +
                               e2e::quote(s().host_file("k.der")) + " -noout -text 2>&1");
    EXPECT_NE(text.find("(" + std::to_string(c.bits) + " bit)"), std::string::npos) << text;
    EXPECT_NE(text.find("Exponent: " + std::to_string(c.exponent)), std::string::npos) << text;
    EXPECT_GT(o.bLen, 0);
  }
  Out r;
  ASSERT_EQ(tolvex_generate_random_key_3des(2, 1, &r.aLen, r.a, r.b), 0);
  EXPECT_EQ(r.aLen, 33);
  EXPECT_EQ(r.a[0], 'U');
  EXPECT_EQ(r.bLen, -7);  // only the 16 check-value characters, no terminator
  EXPECT_EQ(r.b[16], '#');
  EXPECT_NE(r.b[15], '#');
}

// The request frames the API builds, as the service receives them: code,
// a 6-digit sequence, then the fields in their widths.
TEST_F(E2E, RequestFramesOfTheApi) {
  auto digits6 = [](const std::string &f) {
    return f.size() >= 8 && f.find_first_not_of("0123456789", 2) >= 8;
  };
  const std::string bank11 = (n().bank + "           ").substr(0, 11);
  const std::string &pub = s().keys.pub, &priv = s().keys.priv;
  auto d4 = [](std::size_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04zu", v);
    return std::string(b);
  };
  Out o;
  struct Case {
    const char *what;
    std::function<int()> call;
    std::string code;
    std::size_t len;
    std::string fields;  // everything after the sequence; empty: not compared
  };
  const std::string data = "firmar";  // 6 bytes
  const std::string longCode = "ABCDEFGHIJKLMN";
  Out sig;
  ASSERT_EQ(sign(1, data, nullptr, &sig), 0);
  const std::string sg = sig.first();
  std::vector<Case> cases = {
      {"key pair, exponent 3",
       [&] { return tolvex_generate_rsa_key(1024, 17, 3, &o.aLen, o.a, &o.bLen, o.b); }, "16", 21,
       "21024010017" "03"},
      {"key pair, exponent 65537",
       [&] { return tolvex_generate_rsa_key(1024, 17, 65537, &o.aLen, o.a, &o.bLen, o.b); },
       "16", 24, "21024010017" "65537"},
      {"random key", [&] { return tolvex_generate_random_key_3des(2, 1, &o.aLen, o.a, o.b); },
       "18", 10, "21"},
      {"load key", [&] { return tolvex_load_rsa_priv_key(bank(), 2, kHsmIndex); }, "24", 23,
       "05" + bank11 + "02"},
      {"signature", [&] { return sign(6, data, nullptr, &o); }, "01", 6 + 16,
       "06" "0006" + data + "05"},
      {"signature _th", [&] { return sign(6, data, kDate, &o); }, "01", 6 + priv.size() + 20,
       "06" "0006" + data + "99" + d4(priv.size()) + priv},
      {"validation", [&] { return verify(1, data, sg, nullptr); }, "03",
       8 + 2 + 4 + sg.size() + 4 + 6 + 4 + pub.size(),
       "01" + d4(sg.size()) + sg + "0006" + data + d4(pub.size()) + pub},
      {"authentication message, long source code",
       [&] { return gen_auth(longCode.c_str(), dek(), nullptr, &o); }, "05", 44,
       "ABCDEFGHIJK" + (n().dek + "           ").substr(0, 11) + bank11 + "01" "0"},
      {"authentication message _th", [&] { return gen_auth(src(), dek(), kDate, &o); }, "05", 58,
       (n().source + "           ").substr(0, 11) + (n().dek + "           ").substr(0, 11) +
           bank11 + "01" "1" + kDate},
      {"authentication validation", [&] { return val_auth("0011223344556677", "AB", nullptr); },
       "07", 16 + 2 + 52,
       "0016" "0011223344556677" "0002" "AB" + (n().dek + "           ").substr(0, 11) +
           bank11 + "02" + (n().source + "           ").substr(0, 11) + "0"},
      {"authentication validation _th",
       [&] { return val_auth("0011223344556677", "AB", kDate); }, "07", 16 + 2 + 66, ""},
      {"3DES and RSA", [&] { return enc_rsa("HELLO", nullptr, &o); }, "13", 5 + pub.size() + 16,
       "0005" "HELLO" + d4(pub.size()) + pub},
      {"3DES and RSA back", [&] { return dec_rsa("0011223344556677", "AB", nullptr, &o); }, "15",
       16 + 2 + 18, "0016" "0011223344556677" "0002" "AB" "05"},
      {"3DES and RSA back _th", [&] { return dec_rsa("0011223344556677", "AB", kDate, &o); },
       "15", 16 + 2 + priv.size() + 22,
       "0016" "0011223344556677" "0002" "AB" "99" + d4(priv.size()) + priv},
      {"DEK, long key code", [&] { return encrypt_dek(longCode.c_str(), "HELLO", nullptr, &o); },
       "20", 5 + 24, "ABCDEFGHIJK" "0005" "HELLO" "0"},
      {"DEK _th", [&] { return encrypt_dek(dek(), "HELLO", kDate, &o); }, "20", 5 + 38,
       (n().dek + "           ").substr(0, 11) + "0005" "HELLO" "1" + kDate},
      {"DEK back _th", [&] { return decrypt_dek(dek(), "0011223344556677", kDate, &o); }, "22",
       16 + 38, (n().dek + "           ").substr(0, 11) + "0016" "0011223344556677" "1" + kDate},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    t_lastRequest.clear();
    c.call();
    const std::string f = t_lastRequest.str();
    EXPECT_EQ(f.substr(0, 2), c.code);
    EXPECT_TRUE(digits6(f)) << f.substr(0, 8);
    EXPECT_EQ(f.size(), c.len);
    if (!c.fields.empty()) {
      EXPECT_EQ(f.substr(f.size() < 8 ? 0 : 8), c.fields);
    }
  }
}

// Every missing row reaches the caller as its not-found code, with nothing
// written to the outputs.
TEST_F(E2E, MissingRowsGiveTheirCodes) {
  struct Case {
    const char *what;
    int expected;
    std::function<int(E2E *, Out *)> call;
  };
  const std::string data = "data to sign";
  std::vector<Case> cases = {
      {"TP_PKI sign", 131,
       [&](E2E *, Out *o) {
         return tolvex_generate_rsa_signature(1, 12, data.data(), "NOBANK", 2, &o->aLen, o->a);
       }},
      {"TP_PKI validate", 131,
       [&](E2E *, Out *) {
         return tolvex_validate_rsa_signature(1, 12, data.data(), 4, "ABCD", "NOBANK", 1);
       }},
      {"TP_PKI encrypt", 131,
       [&](E2E *, Out *o) {
         return tolvex_encrypt_3des_rsa_message(5, "HELLO", "NOBANK", 1, &o->aLen, o->a,
                                                &o->bLen, o->b);
       }},
      {"TH_PKI sign", 132,
       [&](E2E *t, Out *o) { return t->sign(1, data, kNoDate, o); }},
      {"TH_PKI decrypt", 132,
       [&](E2E *t, Out *o) { return t->dec_rsa("0011223344556677", "AABB", kNoDate, o); }},
      {"TP_DEK encrypt", 133,
       [&](E2E *t, Out *o) { return t->encrypt_dek("NODEK", "HELLO", nullptr, o); }},
      {"TP_DEK decrypt", 133,
       [&](E2E *t, Out *o) { return t->decrypt_dek("NODEK", "0011223344556677", nullptr, o); }},
      {"TP_DEK source key of an authentication message", 133,
       [&](E2E *t, Out *o) { return t->gen_auth(t->src(), "NODEK", nullptr, o); }},
      {"TH_DEK", 134,
       [&](E2E *t, Out *o) { return t->encrypt_dek(t->dek(), "HELLO", kNoDate, o); }},
      {"TP_INSTITUCION", 135,
       [&](E2E *t, Out *o) { return t->gen_auth("NOSRC", t->dek(), nullptr, o); }},
      {"TH_INSTITUCION", 136,
       [&](E2E *t, Out *o) { return t->gen_auth(t->src(), t->dek(), kNoDate, o); }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    Out o;
    EXPECT_EQ(c.call(this, &o), c.expected);
    EXPECT_TRUE(o.untouched());
  }
  // Each missing row is named in the log.
  const std::string log = s().log_text();
  const std::string b = n().bank, d = n().dek, sr = n().source;
  for (const std::string &line : std::vector<std::string>{
           "Ningun registro encontrado en TP_PKI para [InstitutionCode=NOBANK][KeyNumber=2]",
           "Ningun registro encontrado en TP_PKI para [InstitutionCode=NOBANK][KeyNumber=1]",
        "Ningun registro encontrado en TH_PKI para [InstitutionCode=" + b + "][KeyNumber=2][Fecha=" +
            kNoDate + "]",
        std::string("Ningun registro encontrado en TP_DEK para [DekBin=NODEK]"),
        "Ningun registro encontrado en TH_DEK para [DekBin=" + d + "][Fecha=" + kNoDate + "]",
        std::string("Ningun registro encontrado en TP_INSTITUCION para [InstitutionCode=NOSRC"),
        // The service looks the source up by its 11-character field.
        "Ningun registro encontrado en TH_INSTITUCION para [InstitutionCode=" +
            (sr + "           ").substr(0, 11) + "][Fecha=" + kNoDate + "]"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  // Nothing is left latched for the next call.
  Out o;
  EXPECT_EQ(encrypt_dek(dek(), "HELLO", nullptr, &o), 0);
}

// A failing statement anywhere in a call makes the export report 99, over
// whatever the operation itself returned.
TEST_F(E2E, DatabaseFailureGives99) {
  ASSERT_TRUE(s().db.exec("ALTER TABLE TP_DEK RENAME TO TP_DEK_AWAY;"));
  Out o;
  EXPECT_EQ(encrypt_dek(dek(), "HELLO", nullptr, &o), 99);
  EXPECT_TRUE(o.untouched());
  // The historic table is still there.
  EXPECT_EQ(encrypt_dek(dek(), "HELLO", kDate, &o), 0);
  ASSERT_TRUE(s().db.exec("ALTER TABLE TP_DEK_AWAY RENAME TO TP_DEK;"));
  Out again;
  EXPECT_EQ(encrypt_dek(dek(), "HELLO", nullptr, &again), 0);
}

// The database failure is the call's own: the export sees it (99) without
// the thread's latches, which it neither reads nor fills. What a caller
// latched on the thread before an export stays there, apart from it.
TEST_F(E2E, DatabaseFailureReachesTheExportWithoutTheThreadsLatches) {
  clearLatches();
  ASSERT_TRUE(s().db.exec("ALTER TABLE TP_DEK RENAME TO TP_DEK_AWAY;"));
  Out o;
  EXPECT_EQ(encrypt_dek(dek(), "HELLO", nullptr, &o), 99);
  ASSERT_TRUE(s().db.exec("ALTER TABLE TP_DEK_AWAY RENAME TO TP_DEK;"));
  int code = 0;
  EXPECT_FALSE(takeLatchedError(&code)) << code;
  putRACALError(tolvex::kNoRowTpDek);
  EXPECT_EQ(encrypt_dek(dek(), "HELLO", nullptr, &o), 0);
  EXPECT_TRUE(takeLatchedError(&code));
  EXPECT_EQ(code, tolvex::kNoRowTpDek);
}

// A call keeps the settings it began with while another thread publishes
// new ones mid-call (a re-initialisation): the HSM it was given answers,
// though the new settings name a closed port, and its lookup's and its own
// audit rows carry its user, not the new one. The next call runs on the
// new settings.
TEST_F(E2E, CallKeepsItsSettingsWhileAnotherThreadPublishes) {
  const tolvex::ConfigPtr before = tolvex::published_config();
  const int port = e2e::closed_port();
  g_beforeService = [port] {
    std::thread([port] {
      tolvex::edit_config([port](TolvexConfig &c) {
        std::snprintf(c.dbUser, sizeof c.dbUser, "%s", "republished");
        c.hsmPort = static_cast<std::int16_t>(port);
        for (int i = 0; i < c.hsmHostCount; ++i) c.hsmHosts[i].port = port;
      });
    }).join();
  };
  const std::string newest =
      "SELECT LOG_ACCION || '|' || LOG_USUARIO FROM TP_LOG WHERE LOG_ID > (SELECT "
      "COALESCE(MAX(LOG_ID), 0) FROM TP_LOG) - 2 ORDER BY LOG_ID";
  Out o;
  const int rc = encrypt_dek(dek(), "HELLO", nullptr, &o);
  const std::string rows = s().db.query(newest);
  Out next;
  const int nextRc = encrypt_dek(dek(), "HELLO", nullptr, &next);
  tolvex::publish_config(before);
  EXPECT_FALSE(g_beforeService) << "the service was not reached";
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(rows, "C|" + n().user + "\nI|" + n().user);
  EXPECT_EQ(nextRc, 97);
}

TEST_F(E2E, UnreachableHsmGives97) {
  ASSERT_EQ(s().restart_with_port(e2e::closed_port()), 0);
  const std::string data = "data";
  Out o;
  EXPECT_EQ(sign(1, data, nullptr, &o), 97);
  EXPECT_EQ(sign(1, data, kDate, &o), 97);
  EXPECT_EQ(verify(1, data, "00112233", nullptr), 97);
  EXPECT_EQ(encrypt_dek(dek(), "HELLO", nullptr, &o), 97);
  EXPECT_EQ(gen_auth(src(), dek(), nullptr, &o), 97);
  EXPECT_EQ(enc_rsa("HELLO", nullptr, &o), 97);
  EXPECT_EQ(tolvex_generate_random_key_3des(2, 2, &o.aLen, o.a, o.b), 97);
  EXPECT_EQ(tolvex_load_rsa_priv_key(bank(), 2, kHsmIndex), 97);
  EXPECT_TRUE(o.untouched());
  ASSERT_EQ(s().restart_with_port(0), 0);
  EXPECT_EQ(encrypt_dek(dek(), "HELLO", nullptr, &o), 0);
}

TEST_F(E2E, AnswerOfAnotherSequenceGives96) {
  int before = audit_count();
  Out o;
  g_spoilSequence = true;
  EXPECT_EQ(encrypt_dek(dek(), "HELLO", nullptr, &o), 96);
  EXPECT_TRUE(o.untouched());
  // The audit row is written before the check, with the service's status.
  EXPECT_EQ(audit_count(), before + 1);
  g_spoilSequence = true;
  EXPECT_EQ(tolvex_generate_random_key_3des(2, 2, &o.aLen, o.a, o.b), 96);
  EXPECT_TRUE(o.untouched());
}

TEST_F(E2E, RefusedBeforeTheHsmWithoutAuditRow) {
  int before = audit_count();
  // Odd signature length: the service refuses it before any exchange.
  EXPECT_EQ(verify(1, "data", "ABC", nullptr), 80);
  EXPECT_EQ(verify(1, "data", "ABC", kDate), 80);
  // An enciphered message that is not whole blocks.
  Out o;
  EXPECT_EQ(decrypt_dek(dek(), std::string(20, 'A'), nullptr, &o), 80);
  EXPECT_EQ(audit_count(), before);
  EXPECT_TRUE(o.untouched());
}

TEST_F(E2E, InputsAndAnswersThatDoNotFit) {
  struct Case {
    std::size_t len;
    int expected;
  } cases[] = {
      {2030, 0},                        // 4064 hexadecimal characters: fits
      {2050, tolvex::kAnswerTooLong},   // the answer would pass 4096 bytes
      {4072, tolvex::kInputTooLong},    // fits the request, not the service's hex
      {4073, tolvex::kInputTooLong},    // does not fit the 4096-byte request
      {12000, tolvex::kInputTooLong},   // does not fit the 4-digit length
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.len);
    Out o;
    EXPECT_EQ(encrypt_dek(dek(), std::string(c.len, 'q'), nullptr, &o), c.expected);
    if (c.expected) {
      EXPECT_TRUE(o.untouched());
    }
  }
  Out o;
  EXPECT_EQ(sign(1, std::string(4081, 'd'), nullptr, &o), tolvex::kInputTooLong);
  EXPECT_TRUE(o.untouched());
}

TEST_F(E2E, OneAuditRowPerOperationWithItsText) {
  const std::string U = "|" + n().user + "|TP_LOG";
  const std::string b = n().bank, sr = n().source, d = n().dek;
  Out sig, auth, enc, dkey, em;
  struct Step {
    std::function<int()> call;
    int rc;
    std::string row;
  };
  const std::string data = "0123456789";
  std::vector<Step> steps = {
      {[&] { return sign(1, data, nullptr, &sig); }, 0,
       "GENFIR - Generacion de firma: InstitutionCode[" + b + "] KeyNumber[2] LongitudData[10] "
       "RC[00]"},
      {[&] { return verify(1, data, sig.first(), kDate); }, 0,
       "VALFIR-Validacion de firma: InstitutionCode[" + b + "] KeyNumber[1] LongitudData[10] "
       "RC[00]"},
      {[&] { return verify(1, "other data", sig.first(), nullptr); }, 1,
       "VALFIR-Validacion de firma: InstitutionCode[" + b + "] KeyNumber[1] LongitudData[10] "
       "RC[01]"},
      {[&] { return gen_auth(sr.c_str(), d.c_str(), nullptr, &auth); }, 0,
       "GENAUT - Generacion de mensaje de autenticacion: InstitucionOrigen[" + sr +
           "] ClaveSim\xE9" "trica[" + d + "] InstitutionCode[" + b + "] nPublicKeyIndex[1] "
           "RC[00]"},
      {[&] { return val_auth(auth.first(), auth.second(), nullptr); }, 0,
       "VALAUT - Validacion de mensaje de autenticacion: DESKeyCode[" + d +
           "] InstitutionCode[" + b + "] nKeyNumber[2] SourceInstitutionCode[" + sr +
           "] RC[00]"},
      // The service ends a mismatch itself, so no row is written for it.
      {[&] { return val_auth(auth.first() + "0", auth.second(), nullptr); }, 56, ""},
      {[&] { return enc_rsa("HELLO", nullptr, &enc); }, 0,
       "CIFMEN - Cifrar mensaje con 3DES y RSA: InstitucionDestino[" + b +
           "] NumeroClaveDestino[1] LongitudMensaje[5] RC[00]"},
      {[&] { Out o; return dec_rsa(enc.first(), enc.second(), nullptr, &o); }, 0,
       "DESMEN - Descifrar mensaje con 3DES y RSA: LongitudMensajeCifrado[16] InstitutionCode[" +
           b + "] KeyNumber[2] RC[00]"},
      {[&] { Out o; return tolvex_generate_rsa_key(512, 17, 3, &o.aLen, o.a, &o.bLen, o.b); }, 0,
       "GENKEY - Generar Claves RSA: KeyType[2] PrivKeyLen[512] PubKeyCod[1] PubExpLen[17] "
       "PubExpVal[3] RC[00]"},
      {[&] { return tolvex_generate_random_key_3des(2, 2, &dkey.aLen, dkey.a, dkey.b); }, 0,
       "GENRAN - Generar Clave Aleatoria 3DES: KeyType[2] LenType[2] RC[00]"},
      {[&] { return encrypt_dek(d.c_str(), "HELLO", kDate, &em); }, 0,
       "CIFM3D - Cifrar Mensaje con 3DES: DESKeyCode[" + d + "] MessageLength[5] RC[00]"},
      {[&] { Out o; return decrypt_dek(d.c_str(), em.first(), nullptr, &o); }, 0,
       "DESM3D - Decifrar Mensaje con 3DES: DESKeyCode[" + d +
           "] EncryptedMessageLength[16] RC[00]"},
      {[&] { return tolvex_load_rsa_priv_key(b.c_str(), 2, kHsmIndex); }, 0,
       "LOAKEY - Cargar Cave Privada: InstitutionCode[" + b + "] KeyNumber[2] KeyIndexHSM[5] "
       "RC[00]"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].row);
    int before = audit_count();
    std::string last = last_audit();
    EXPECT_EQ(steps[i].call(), steps[i].rc);
    if (steps[i].row.empty()) {
      EXPECT_EQ(audit_count(), before);
      EXPECT_EQ(last_audit(), last);
    } else {
      EXPECT_EQ(audit_count(), before + 1);
      EXPECT_EQ(last_audit(), utf8(steps[i].row + U));
    }
  }
}

// At level D the log shows no clear message data beyond its first 8
// characters (as text or as hexadecimal), no password, no key file.
TEST_F(E2E, LogKeepsSecretsOut) {
  const std::string msg = "Confidencial: transferir 98765 a la cuenta 1234-5678 hoy";
  Out o;
  ASSERT_EQ(encrypt_dek(dek(), msg, nullptr, &o), 0);
  Out d;
  ASSERT_EQ(decrypt_dek(dek(), o.first(), nullptr, &d), 0);
  Out e;
  ASSERT_EQ(enc_rsa(msg, kDate, &e), 0);
  Out d2;
  ASSERT_EQ(dec_rsa(e.first(), e.second(), nullptr, &d2), 0);
  Out sg;
  ASSERT_EQ(sign(1, msg, nullptr, &sg), 0);
  ASSERT_EQ(verify(1, msg, sg.first(), nullptr), 0);

  std::string log = s().log_text();
  ASSERT_NE(log.find("Llamando al REROVED"), std::string::npos);
  const std::string hex = hex_of(msg);
  for (std::size_t i = 0; i + 9 <= msg.size(); ++i) {
    ASSERT_EQ(log.find(msg.substr(i, 9)), std::string::npos) << msg.substr(i, 9);
  }
  for (std::size_t i = 0; i + 18 <= hex.size(); i += 2) {
    ASSERT_EQ(log.find(hex.substr(i, 18)), std::string::npos) << hex.substr(i, 18);
  }
  EXPECT_EQ(log.find(s().password), std::string::npos);
  EXPECT_EQ(log.find(s().keyHex), std::string::npos);
  EXPECT_EQ(log.find(s().encPassword), std::string::npos);
}

// Many threads mixing successes, missing rows and HSM refusals: each call
// gets exactly its own result, whatever the others latch meanwhile.
TEST_F(E2E, ConcurrentCallersGetTheirOwnResults) {
  Out sg;
  const std::string data = "concurrent data";
  ASSERT_EQ(sign(1, data, nullptr, &sg), 0);
  const std::string sig = sg.first();
  Out ref;
  ASSERT_EQ(encrypt_dek(dek(), "HELLO", nullptr, &ref), 0);
  const std::string cipher = ref.first();

  constexpr int kThreads = 8, kRounds = 12;
  std::atomic<int> wrong{0};
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        Out o;
        int kind = (t + i) % 6, got = -1, want = -1;
        switch (kind) {
          case 0: want = 0; got = encrypt_dek(dek(), "HELLO", nullptr, &o);
            if (got == 0 && o.first() != cipher) got = -2;
            break;
          case 1: want = 133; got = encrypt_dek("NODEK", "HELLO", nullptr, &o); break;
          case 2: want = 1; got = verify(1, data + "x", sig, nullptr); break;
          case 3: want = 131;
            got = tolvex_generate_rsa_signature(1, 4, "data", "NOBANK", 2, &o.aLen, o.a);
            break;
          case 4: want = 0; got = verify(1, data, sig, nullptr); break;
          case 5: want = 132; got = sign(1, data, kNoDate, &o); break;
        }
        if (got != want) {
          ++wrong;
          failures[t] += "kind " + std::to_string(kind) + " got " + std::to_string(got) + "; ";
        }
      }
    });
  }
  for (auto &th : pool) th.join();
  std::string all;
  for (auto &f : failures) all += f;
  EXPECT_EQ(wrong.load(), 0) << all;
}

// A _th export takes a date: a NULL one is a NULL argument (98), never the
// plain path with the current keys; nothing reaches the service.
TEST_F(E2E, ThExportWithNullDateIs98AndSendsNothing) {
  const std::string data = "data";
  std::vector<std::pair<const char *, std::function<int(Out *)>>> calls = {
      {"sign", [&](Out *o) {
         return tolvex_generate_rsa_signature_th(1, 4, data.data(), bank(), 2, nullptr, &o->aLen,
                                                 o->a);
       }},
      {"verify", [&](Out *) {
         return tolvex_validate_rsa_signature_th(1, 4, data.data(), 4, "ABCD", bank(), 1, nullptr);
       }},
      {"gen auth", [&](Out *o) {
         return tolvex_generate_rsa_auth_message_th(src(), dek(), bank(), 1, nullptr, &o->aLen,
                                                    o->a, &o->bLen, o->b);
       }},
      {"val auth", [&](Out *) {
         return tolvex_validate_rsa_auth_message_th(4, "ABCD", 2, "AB", dek(), bank(), 2, src(),
                                                    nullptr);
       }},
      {"enc rsa", [&](Out *o) {
         return tolvex_encrypt_3des_rsa_message_th(4, "ABCD", bank(), 1, nullptr, &o->aLen, o->a,
                                                   &o->bLen, o->b);
       }},
      {"dec rsa", [&](Out *o) {
         return tolvex_decrypt_3des_rsa_message_th(16, "0011223344556677", 2, "AB", bank(), 2,
                                                   nullptr, &o->aLen, o->a);
       }},
      {"enc dek", [&](Out *o) {
         return tolvex_encrypt_message_3des_th(dek(), 4, "ABCD", nullptr, &o->aLen, o->a);
       }},
      {"dec dek", [&](Out *o) {
         return tolvex_dencrypt_message_3des_th(dek(), 16, "0011223344556677", nullptr, &o->aLen,
                                                o->a);
       }},
  };
  for (auto &c : calls) {
    SCOPED_TRACE(c.first);
    int before = audit_count();
    t_lastRequest.clear();
    Out o;
    EXPECT_EQ(c.second(&o), tolvex::kGenericFailure);
    EXPECT_TRUE(t_lastRequest.empty());
    EXPECT_TRUE(o.untouched());
    EXPECT_EQ(audit_count(), before);
  }
  EXPECT_NE(s().log_text().find("Error, la fecha yyyymmddhhmmss es nula"), std::string::npos);
}

// A date shorter than 14 characters is refused with 98 before any
// statement. Fourteen characters that are no date of the calendar end every
// _th export as the database's refused conversion does: 99, nothing sent,
// no audit row, whatever the dialect would make of the text.
TEST_F(E2E, ImpossibleDatesEndAsARefusedConversion) {
  struct DateCase {
    const char *date;
    int result;
  };
  const DateCase cases[] = {
      {"20251315120000", tolvex::kDatabaseFailure}, {"20250230120000", tolvex::kDatabaseFailure},
      {"20230229120000", tolvex::kDatabaseFailure}, {"20250615240000", tolvex::kDatabaseFailure},
      {"20250615126000", tolvex::kDatabaseFailure}, {"20250615120060", tolvex::kDatabaseFailure},
      {"2025061512000x", tolvex::kDatabaseFailure}, {"17000101000000", tolvex::kDatabaseFailure},
      {"2025-06-15 12:00", tolvex::kDatabaseFailure}, {"2025", tolvex::kGenericFailure},
      {"", tolvex::kGenericFailure},
  };
  const std::string pm(16, '0'), pk(256, '0');
  for (const DateCase &c : cases) {
    SCOPED_TRACE(c.date);
    int before = audit_count();
    t_lastRequest.clear();
    Out o;
    EXPECT_EQ(sign(1, "data", c.date, &o), c.result);
    EXPECT_EQ(verify(1, "data", std::string(256, '0'), c.date), c.result);
    EXPECT_EQ(gen_auth(src(), dek(), c.date, &o), c.result);
    EXPECT_EQ(val_auth(pm, pk, c.date), c.result);
    EXPECT_EQ(enc_rsa("HELLO", c.date, &o), c.result);
    EXPECT_EQ(dec_rsa(pm, pk, c.date, &o), c.result);
    EXPECT_EQ(encrypt_dek(dek(), "HELLO", c.date, &o), c.result);
    EXPECT_EQ(decrypt_dek(dek(), pm, c.date, &o), c.result);
    EXPECT_TRUE(t_lastRequest.empty());
    EXPECT_TRUE(o.untouched());
    EXPECT_EQ(audit_count(), before);
  }
  const std::string log = s().log_text();
  EXPECT_NE(log.find("Error, la fecha [20251315120000] no es una fecha valida yyyymmddhhmmss"),
            std::string::npos);
  EXPECT_NE(log.find("Error, la fecha [2025061512000x] no es una fecha valida yyyymmddhhmmss"),
            std::string::npos);
  EXPECT_NE(log.find("Error, la fecha [2025] debe tener 14 caracteres yyyymmddhhmmss"),
            std::string::npos);
  // A leap day is a date; characters after the fourteenth are not read.
  Out o;
  EXPECT_EQ(sign(1, "data", "20240229235959", &o), 0);
  EXPECT_EQ(encrypt_dek(dek(), "HELLO", "20250615120000 and more", &o), 0);
}

// A stored key whose length column says more than its text holds is a
// damaged row: 98, nothing sent, the text never read past its end.
TEST_F(E2E, StoredKeyLongerThanItsTextIs98) {
  const std::string where = "WHERE PKI_COD_INSTITUCION='" + n().bank + "' AND PKI_NUMERO_CLAVE=1";
  ASSERT_TRUE(s().db.exec("UPDATE TP_PKI SET PKI_LONGITUD_CLAVE=PKI_LONGITUD_CLAVE+10 " + where));
  t_lastRequest.clear();
  Out o;
  EXPECT_EQ(verify(1, "data", std::string(256, '0'), nullptr), tolvex::kGenericFailure);
  EXPECT_EQ(enc_rsa("HELLO", nullptr, &o), tolvex::kGenericFailure);
  EXPECT_TRUE(t_lastRequest.empty());
  EXPECT_TRUE(o.untouched());
  ASSERT_TRUE(s().db.exec("UPDATE TP_PKI SET PKI_LONGITUD_CLAVE=PKI_LONGITUD_CLAVE-10 " + where));
  EXPECT_NE(s().log_text().find("Error, la clave obtenida de la BD tiene una longitud inconsistente"),
            std::string::npos);
}

// The lines the 3DES exports log, each under its method's name: the
// arguments (the plain variants say "No es necesaria" for the date; the
// decipherment shows the enciphered message) and the closing line.
TEST_F(E2E, Des3LogLinesShowTheDateOrThatNoneIsNeeded) {
  Out o, d;
  ASSERT_EQ(encrypt_dek(dek(), "HELLO", nullptr, &o), 0);
  ASSERT_EQ(decrypt_dek(dek(), o.first(), kDate, &d), 0);
  const std::string log = s().log_text();
  const std::string code = dek();
  const std::vector<std::string> lines = {
      "===>encrypt_message_3des: Inicio encrypt_message_3des",
      "===>encrypt_message_3des: Se reciben szDESKeyCode[" + code +
          "] nMessageLength[5] szFechayyyymmddhhmmss [No es necesaria]",
      "===>encrypt_message_3des: Cifrado de mensaje 3des completado. rc[0]",
      "===>dencrypt_message_3des: Inicio dencrypt_message_3des",
      "===>dencrypt_message_3des: Se reciben szDESKeyCode[" + code +
          "] nEncryptedMessageLength[16] szEncryptedMessage[" + o.first() +
          "] szFechayyyymmddhhmmss [" + std::string(kDate) + "]",
      "===>dencrypt_message_3des: Descifrado de mensaje 3des completado. rc[0]"};
  for (const std::string &line : lines) EXPECT_NE(log.find(line), std::string::npos) << line;
}

// A length outside its field is refused before the message is read, and the
// log line of the arguments does not read it either (the buffer need not be
// as long as the length says).
TEST_F(E2E, OutOfRangeLengthIsNotReadForTheLog) {
  char buf[40];
  std::memset(buf, 'A', 16);
  std::memcpy(buf + 16, "BEYONDTHEMESSAGE", 17);
  for (int len : {10000, -5}) {
    SCOPED_TRACE(len);
    Out o;
    EXPECT_EQ(tolvex_dencrypt_message_3des(dek(), len, buf, &o.aLen, o.a), tolvex::kInputTooLong);
    EXPECT_TRUE(o.untouched());
  }
  EXPECT_EQ(s().log_text().find("BEYONDTHEMESSAGE"), std::string::npos);
}

// An audit row the database refuses makes the export report 99 and, since
// outputs are written only on success, leaves the outputs untouched; the log
// names the operation that lost its row.
TEST_F(E2E, RefusedAuditRowGives99AndNoOutputs) {
  ASSERT_TRUE(s().db.exec("CREATE TRIGGER no_audit BEFORE INSERT ON TP_LOG WHEN "
                          "NEW.LOG_ACCION='I' BEGIN SELECT RAISE(ABORT, 'audit refused'); END;"));
  Out k, e, g;
  EXPECT_EQ(tolvex_generate_random_key_3des(2, 2, &k.aLen, k.a, k.b), 99);
  EXPECT_TRUE(k.untouched());
  EXPECT_EQ(encrypt_dek(dek(), "HELLO", nullptr, &e), 99);
  EXPECT_TRUE(e.untouched());
  EXPECT_EQ(gen_auth(src(), dek(), kDate, &g), 99);
  EXPECT_TRUE(g.untouched());
  // The HSM loaded the key and the index row was written all the same: the
  // 99 tells the caller not to take the operation as done blindly.
  EXPECT_EQ(tolvex_load_rsa_priv_key(bank(), 2, kHsmIndex), 99);
  ASSERT_TRUE(s().db.exec("DROP TRIGGER no_audit;"));
  const std::string log = s().log_text();
  EXPECT_NE(log.find("no se registro la fila de auditoria de la operacion [GENRAN]"),
            std::string::npos);
  EXPECT_NE(log.find("fallo de base de datos durante la operacion [CIFM3D]"), std::string::npos);
  Out again;
  EXPECT_EQ(encrypt_dek(dek(), "HELLO", nullptr, &again), 0);
}

// A database another connection holds with its write lock: a call's key
// lookups read (WAL) and their audit rows wait in the call, to be committed
// with the operation's row after the HSM answered. That one commit waits
// for the lock until its bound and fails: the call ends with 99, one failed
// statement in the log (the rows go in one statement, not one each), no
// rows, no outputs. A signature looks its key up before the service; an
// authentication message inside it, between its HSM commands. The lock
// released, the next call succeeds.
TEST_F(E2E, LockedDatabaseEndsTheCallAfterOneBoundWithoutResults) {
  struct Case {
    const char *name;
    std::function<int(Out *)> call;
    const char *stopLine;  // why the call failed
  };
  const std::vector<Case> cases = {
      {"signature", [&](Out *o) { return sign(1, "locked", nullptr, o); },
       "no se registro la fila de auditoria de la operacion [GENFIR]"},
      {"authentication message", [&](Out *o) { return gen_auth(src(), dek(), nullptr, o); },
       "no se registro la fila de auditoria de la operacion ["},
  };
  // Failed statements: each one dumps its records once.
  auto failures = [this] {
    const std::string log = s().log_text();
    int n = 0;
    for (std::size_t at = 0; (at = log.find("Error Record dump for hr", at)) != std::string::npos;
         ++at)
      ++n;
    return n;
  };
  auto all_rows = [this] { return s().db.value("SELECT COUNT(*) FROM TP_LOG", {}); };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    auto holder = s().db.connect(&why);
    ASSERT_TRUE(holder) << why;
    ASSERT_EQ(tolvex::db::run_statement(*holder, "BEGIN IMMEDIATE", {}, {}, nullptr, nullptr), 0);
    const int rowsBefore = audit_count(), failuresBefore = failures();
    const std::string allBefore = all_rows();
    Out o;
    EXPECT_EQ(c.call(&o), 99);
    EXPECT_EQ(failures() - failuresBefore, 1);
    EXPECT_TRUE(o.untouched());
    EXPECT_NE(s().log_text().find(c.stopLine), std::string::npos);
    ASSERT_EQ(tolvex::db::run_statement(*holder, "ROLLBACK", {}, {}, nullptr, nullptr), 0);
    holder.reset();
    EXPECT_EQ(audit_count(), rowsBefore);
    EXPECT_EQ(all_rows(), allBefore) << "a lookup's row was kept without its call's row";
    Out again;
    EXPECT_EQ(c.call(&again), 0);
    EXPECT_EQ(audit_count(), rowsBefore + 1);
  }
}

// The index update hits the row whose key the HSM loaded: the code as the
// frame carries it (cut to 11) and trimmed as the lookups trim it. An update
// that changes no row, or fails, is never reported as success.
TEST_F(E2E, LoadKeyUpdatesTheRowTheLookupFound) {
  auto index = [&] {
    return s().db.value("SELECT PKI_INDICE_CLAVE_HSM FROM TP_PKI WHERE PKI_COD_INSTITUCION=? "
                        "AND PKI_NUMERO_CLAVE=2",
                        {tolvex::db::Param::Text(n().bank)});
  };
  const std::string blanks = n().bank + "   ";
  EXPECT_EQ(tolvex_load_rsa_priv_key(blanks.c_str(), 2, 6), 0);
  EXPECT_EQ(index(), "6");
  const std::string longCode = (n().bank + "           ").substr(0, 11) + "XYZ";
  EXPECT_EQ(tolvex_load_rsa_priv_key(longCode.c_str(), 2, 7), 0);
  EXPECT_EQ(index(), "7");

  ASSERT_TRUE(s().db.exec("CREATE TRIGGER keep_index BEFORE UPDATE ON TP_PKI BEGIN "
                          "SELECT RAISE(IGNORE); END;"));
  EXPECT_EQ(tolvex_load_rsa_priv_key(bank(), 2, 8), 131);
  ASSERT_TRUE(s().db.exec("DROP TRIGGER keep_index; CREATE TRIGGER refuse_index BEFORE UPDATE ON "
                          "TP_PKI BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  EXPECT_EQ(tolvex_load_rsa_priv_key(bank(), 2, 8), 99);
  ASSERT_TRUE(s().db.exec("DROP TRIGGER refuse_index;"));
  EXPECT_EQ(index(), "7");
  EXPECT_NE(s().log_text().find("pero TP_PKI no se actualizo"), std::string::npos);

  EXPECT_EQ(tolvex_load_rsa_priv_key(bank(), 2, kHsmIndex), 0);
  EXPECT_EQ(index(), std::to_string(kHsmIndex));
}

// A refusal of one HSM command inside a composed operation reaches the
// caller as the operation's filtered code, without outputs or audit row.
TEST_F(E2E, HsmRefusalInsideComposedOperations) {
  Out sg, em, er, au;
  ASSERT_EQ(sign(1, "data", nullptr, &sg), 0);
  ASSERT_EQ(encrypt_dek(dek(), "HELLO", nullptr, &em), 0);
  ASSERT_EQ(enc_rsa("HELLO", nullptr, &er), 0);
  ASSERT_EQ(gen_auth(src(), dek(), nullptr, &au), 0);
  struct Case {
    const char *op;
    std::string command, error;
    int expected;
    std::function<int(Out *)> call;
  };
  const std::vector<Case> cases = {
      {"05", "A0", "04", 4, [&](Out *o) { return gen_auth(src(), dek(), nullptr, o); }},
      // A refused M4 is 4 whatever the HSM's code.
      {"05", "M4", "15", 4, [&](Out *o) { return gen_auth(src(), dek(), nullptr, o); }},
      {"05", "EO", "02", 2, [&](Out *o) { return gen_auth(src(), dek(), nullptr, o); }},
      {"05", "GK", "12", 98, [&](Out *o) { return gen_auth(src(), dek(), nullptr, o); }},
      {"07", "GI", "06", 6, [&](Out *) { return val_auth(au.first(), au.second(), nullptr); }},
      {"07", "M4", "05", 4, [&](Out *) { return val_auth(au.first(), au.second(), nullptr); }},
      {"13", "A0", "05", 5, [&](Out *o) { return enc_rsa("HELLO", nullptr, o); }},
      {"13", "M0", "15", 98, [&](Out *o) { return enc_rsa("HELLO", nullptr, o); }},
      {"13", "EO", "01", 1, [&](Out *o) { return enc_rsa("HELLO", nullptr, o); }},
      {"13", "GK", "02", 2, [&](Out *o) { return enc_rsa("HELLO", nullptr, o); }},
      {"15", "GI", "06", 6, [&](Out *o) { return dec_rsa(er.first(), er.second(), nullptr, o); }},
      {"15", "M2", "15", 98, [&](Out *o) { return dec_rsa(er.first(), er.second(), nullptr, o); }},
      {"20", "M0", "05", 5, [&](Out *o) { return encrypt_dek(dek(), "HELLO", nullptr, o); }},
      {"20", "M0", "15", 98, [&](Out *o) { return encrypt_dek(dek(), "HELLO", nullptr, o); }},
      {"22", "M2", "02", 2, [&](Out *o) { return decrypt_dek(dek(), em.first(), nullptr, o); }},
      {"03 whose EO returns 12", "EO", "12", 98,
       [&](Out *) { return verify(1, "data", sg.first(), nullptr); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.command + " refused with " + c.error);
    e2e::FaultProxy proxy(s().hsm.port, c.command, c.error);
    ASSERT_NE(proxy.port(), 0);
    ASSERT_EQ(s().restart_with_port(proxy.port()), 0);
    Out o;
    int before = audit_count();
    EXPECT_EQ(c.call(&o), c.expected);
    EXPECT_TRUE(proxy.refused());
    EXPECT_TRUE(o.untouched());
    EXPECT_EQ(audit_count(), before);
  }
  ASSERT_EQ(s().restart_with_port(0), 0);
}

// A send that fails reaches the caller as driver error 81.
TEST_F(E2E, FailedSendGivesDriverError81) {
  Out o;
  g_failSend = 1;
  EXPECT_EQ(sign(1, "data", nullptr, &o), 81);
  EXPECT_TRUE(o.untouched());
  EXPECT_NE(s().log_text().find("Error [-1] enviando el mensaje"), std::string::npos);
  EXPECT_EQ(sign(1, "data", nullptr, &o), 0);
}

// An audit row that cannot get the local address is not written (98 from
// log, nothing latched); the log says which operation lost its row.
TEST_F(E2E, AuditRowWithoutLocalAddressIsNotWritten) {
  // A new connection looks the address up again.
  ASSERT_EQ(s().restart_with_port(0), 0);
  int before = audit_count();
  Out o;
  {
    // A host whose address cannot be looked up, for this call only.
    struct NoLocalAddress {
      NoLocalAddress() {
        tolvex::db::install_local_address([](char *, char *) { return -1; });
      }
      ~NoLocalAddress() { tolvex::db::install_local_address(nullptr); }
    } noAddress;
    EXPECT_EQ(tolvex_generate_random_key_3des(2, 2, &o.aLen, o.a, o.b), 0);
  }
  EXPECT_EQ(audit_count(), before);
  const std::string log = s().log_text();
  EXPECT_NE(log.find("Error obteniendo ip local y nombre de host"), std::string::npos);
  EXPECT_NE(log.find("no se registro la fila de auditoria de la operacion [GENRAN] rc[98]"),
            std::string::npos);
  // The next row finds the address.
  EXPECT_EQ(tolvex_generate_random_key_3des(2, 2, &o.aLen, o.a, o.b), 0);
  EXPECT_EQ(audit_count(), before + 1);
}

// The codes of the key lookups that fail (123 to 126), seen at the method
// before getResponse lets the latched 99 take over; an index above 20 read
// from TP_PKI is a code, returned as it is and nothing is sent.
TEST_F(E2E, FailedKeyLookupsAndAnIndexAbove20) {
  const std::string data = "data";
  char sig[4096];
  int sigLen = 0;
  auto &t = theTolvex();
  ASSERT_TRUE(s().db.exec("ALTER TABLE TP_PKI RENAME TO TP_PKI_AWAY; ALTER TABLE TH_PKI RENAME "
                          "TO TH_PKI_AWAY;"));
  EXPECT_EQ(t.generate_rsa_signature(1, 4, data.data(), bank(), 2, nullptr, &sigLen, sig), 123);
  clearLatches();
  EXPECT_EQ(t.generate_rsa_signature(1, 4, data.data(), bank(), 2, kDate, &sigLen, sig), 124);
  clearLatches();
  EXPECT_EQ(t.validate_rsa_signature(1, 4, data.data(), 4, "ABCD", bank(), 1, nullptr), 125);
  clearLatches();
  EXPECT_EQ(t.validate_rsa_signature(1, 4, data.data(), 4, "ABCD", bank(), 1, kDate), 126);
  clearLatches();
  Out o;
  EXPECT_EQ(sign(1, data, nullptr, &o), 99);  // the export reports the latched failure
  ASSERT_TRUE(s().db.exec("ALTER TABLE TP_PKI_AWAY RENAME TO TP_PKI; ALTER TABLE TH_PKI_AWAY "
                          "RENAME TO TH_PKI;"));

  const char *setIndex =
      "UPDATE TP_PKI SET PKI_INDICE_CLAVE_HSM=? WHERE PKI_COD_INSTITUCION=? AND PKI_NUMERO_CLAVE=2";
  ASSERT_TRUE(s().db.write(setIndex, {tolvex::db::Param::Int(42), tolvex::db::Param::Text(n().bank)}));
  t_lastRequest.clear();
  const int opsBefore = audit_count();
  EXPECT_EQ(sign(1, data, nullptr, &o), 42);
  // No operation row: the lookup's row, held by the call, was committed
  // alone before the export returned.
  EXPECT_EQ(audit_count(), opsBefore);
  EXPECT_EQ(std::atoi(s().db.query("SELECT COUNT(*) FROM TP_LOG WHERE LOG_DESCRIPCION LIKE "
                                   "'Se obtuvo el indice [42]%'").c_str()),
            1);
  EXPECT_EQ(dec_rsa("0011223344556677", "AB", nullptr, &o), 42);
  EXPECT_TRUE(t_lastRequest.empty());
  EXPECT_TRUE(o.untouched());
  ASSERT_TRUE(s().db.write(setIndex,
                           {tolvex::db::Param::Int(kHsmIndex), tolvex::db::Param::Text(n().bank)}));
  EXPECT_EQ(sign(1, data, nullptr, &o), 0);
}

// The same round trips over PostgreSQL, when a server is configured.
TEST(E2EPostgres, RoundTrips) {
  if (!e2e::Database::postgres_configured()) GTEST_SKIP() << "TOLVEX_TEST_PG_* not set";
  e2e::Stack st;
  std::string why;
  bool ok = st.start(TOLVEX_SOURCE_DIR, HSMSIM_PATH, "postgresql", &why) &&
            st.provision(1024, &why);
  if (!ok) {
    st.stop();
    FAIL() << why;
  }
  const char *bank = st.names.bank.c_str(), *dek = st.names.dek.c_str(),
             *src = st.names.source.c_str();
  for (const char *date : kDates) {
    SCOPED_TRACE(variant(date));
    Out sg;
    const std::string data = "postgres data";
    ASSERT_EQ(date ? tolvex_generate_rsa_signature_th(1, 13, data.data(), bank, 2, date,
                                                      &sg.aLen, sg.a)
                   : tolvex_generate_rsa_signature(1, 13, data.data(), bank, 2, &sg.aLen, sg.a),
              0);
    EXPECT_EQ(tolvex_validate_rsa_signature_th(1, 13, data.data(), sg.aLen, sg.a, bank, 1, kDate),
              0);
    Out em;
    ASSERT_EQ(date ? tolvex_encrypt_message_3des_th(dek, 5, "HELLO", date, &em.aLen, em.a)
                   : tolvex_encrypt_message_3des(dek, 5, "HELLO", &em.aLen, em.a),
              0);
    Out dm;
    ASSERT_EQ(tolvex_dencrypt_message_3des(dek, em.aLen, em.a, &dm.aLen, dm.a), 0);
    EXPECT_EQ(dm.first(), "HELLO   ");
    Out au;
    ASSERT_EQ(date ? tolvex_generate_rsa_auth_message_th(src, dek, bank, 1, date, &au.aLen, au.a,
                                                         &au.bLen, au.b)
                   : tolvex_generate_rsa_auth_message(src, dek, bank, 1, &au.aLen, au.a,
                                                      &au.bLen, au.b),
              0);
    EXPECT_EQ(tolvex_validate_rsa_auth_message(au.aLen, au.a, au.bLen, au.b, dek, bank, 2, src), 0);
    Out o;
    EXPECT_EQ(tolvex_encrypt_message_3des_th(dek, 5, "HELLO", kNoDate, &o.aLen, o.a), 134);
    // An impossible date gives what it gives on SQLite: the refused
    // conversion.
    EXPECT_EQ(tolvex_encrypt_message_3des_th(dek, 5, "HELLO", "20251315120000", &o.aLen, o.a), 99);
  }
  // The index update finds the row whatever blanks follow the code.
  const std::string blanks = st.names.bank + "  ";
  EXPECT_EQ(tolvex_load_rsa_priv_key(blanks.c_str(), 2, 6), 0);
  EXPECT_EQ(st.db.value("SELECT PKI_INDICE_CLAVE_HSM FROM TP_PKI WHERE PKI_COD_INSTITUCION=? "
                        "AND PKI_NUMERO_CLAVE=2",
                        {tolvex::db::Param::Text(st.names.bank)}),
            "6");
  st.stop();
}

}  // namespace
