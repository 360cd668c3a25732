// simulator_test.cpp - the driver against the real HSM simulator over
// loopback: key generation, signatures, data blocks and key export/import
// end to end, and the rule that the protected commands keep clear data out
// of the log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Racal/drvracal.h"
#include "common/log.h"
#include "helpers.h"
#include "hsm_helpers.h"
#include "sim.h"

namespace {

using hsmtest::dec4;
using hsmtest::hex;

const std::string kBin = "45000000001";
const std::string kIv = "0123456789ABCDEF";

// A DES key field of a data-block request: location "2" (key given), BIN,
// the skipped byte, the key length and the key.
std::string given_key(const std::string &key) {
  return "2" + kBin + " " + std::to_string(key.size()) + key;
}

class DriverOnSimulator : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sim_.start()) GTEST_SKIP() << "HSM simulator not available";
    drvtest::point_at("127.0.0.1", sim_.port(), 20);
  }

  // One driver request; the answer, or "" when no connection was made.
  std::string call(const std::string &code, const std::string &fields) {
    std::string req = code + seq() + fields;
    char answer[8000];
    unsigned short len = 0;
    int rc = racal_process_command(req.data(), static_cast<int>(req.size()), answer, &len);
    EXPECT_EQ(0, rc) << code;
    if (rc != 0) return std::string();
    std::string a(answer, len);
    // Every answer carries the paired code and the request's sequence.
    EXPECT_GE(a.size(), 10u) << code;
    if (a.size() >= 8) { EXPECT_EQ(seq(), a.substr(2, 6)) << code; }
    return a;
  }
  std::string seq() const {
    return std::to_string(100000 + n_ % 900000);
  }
  // Advance the sequence between calls.
  std::string next(const std::string &code, const std::string &fields) {
    ++n_;
    return call(code, fields);
  }

  struct RsaPair {
    std::string pubHex, privHex, mac;
  };
  // EI then EO: a 1024-bit key pair and the MAC of its public key.
  RsaPair make_rsa() {
    RsaPair k;
    std::string ej = next("EI", "1" "1024" "01" "0000" "00");
    if (ej.size() < 18 || ej.substr(0, 2) != "EJ" || ej.substr(8, 2) != "00") {
      ADD_FAILURE() << "EI answer " << ej.substr(0, 10);
      return k;
    }
    std::size_t pubLen = std::stoul(ej.substr(10, 4));
    k.pubHex = ej.substr(14, pubLen);
    std::size_t privLen = std::stoul(ej.substr(14 + pubLen, 4));
    k.privHex = ej.substr(18 + pubLen, privLen);
    EXPECT_EQ(ej.size(), 18 + pubLen + privLen);
    std::string ep = next("EO", dec4(k.pubHex.size()) + k.pubHex);
    EXPECT_EQ("EP" + seq() + "00", ep.substr(0, 10));
    EXPECT_EQ(18u, ep.size());
    k.mac = ep.substr(10);
    return k;
  }
  // A0: a double-length key of type "1"; its text under the LMK and its
  // 6-character check value.
  std::pair<std::string, std::string> make_des() {
    std::string a1 = next("A0", "11");
    EXPECT_EQ("A1" + seq() + "0033", a1.substr(0, 12));
    if (a1.size() != 12 + 33 + 6 + 10) {
      ADD_FAILURE() << "A0 answer " << a1;
      return {};
    }
    EXPECT_EQ("0000000000", a1.substr(51));
    return {a1.substr(12, 33), a1.substr(45, 6)};
  }

  drvtest::Simulator sim_;
  int n_ = 0;
};

TEST_F(DriverOnSimulator, SignAndVerify) {
  RsaPair k = make_rsa();
  ASSERT_FALSE(k.privHex.empty());
  const std::string data = "a message to be signed by the HSM";
  std::string ex = next("EW", "06" + dec4(data.size()) + data + "99" + dec4(k.privHex.size()) +
                                  k.privHex);
  ASSERT_EQ("EX" + seq() + "00" "0256", ex.substr(0, 14));
  std::string sig = ex.substr(14);
  ASSERT_EQ(256u, sig.size());

  auto verify = [&](const std::string &signedData, const std::string &mac) {
    return next("EY", "06" + dec4(sig.size()) + sig + dec4(signedData.size()) + signedData + mac +
                          dec4(k.pubHex.size()) + k.pubHex);
  };
  EXPECT_EQ("EZ" + seq() + "00", verify(data, k.mac));
  std::string altered = data;
  altered[0] = 'A';
  EXPECT_EQ("EZ" + seq() + "01", verify(altered, k.mac));
  // A public key whose MAC is not the HSM's own is refused too.
  std::string badMac = k.mac;
  badMac[0] = badMac[0] == '0' ? '1' : '0';
  EXPECT_EQ("EZ" + seq() + "01", verify(data, badMac));
}

TEST_F(DriverOnSimulator, DataBlocksRoundTrip) {
  auto [keyA, kcvA] = make_des();
  auto [keyB, kcvB] = make_des();
  ASSERT_FALSE(keyA.empty());
  ASSERT_FALSE(keyB.empty());
  const std::string clear = "sixteen byte msg and sixteen mor";  // 32 bytes
  ASSERT_NO_FATAL_FAILURE(drvtest::data_block_round(
      [&](const std::string &code, const std::string &fields) { return next(code, fields); },
      [&] { return seq(); }, given_key(keyA), given_key(keyB), clear));

  // The mode "00" answer carries zero IVs.
  std::string ecb = next("M0", "00" "2" "1" + given_key(keyA) + kIv + "0008" "12345678");
  ASSERT_EQ("M1" + seq() + "00" "0000000000000000" "0016", ecb.substr(0, 30));
}

TEST_F(DriverOnSimulator, ExportAndImportADesKey) {
  RsaPair k = make_rsa();
  auto [key, kcv] = make_des();
  ASSERT_FALSE(k.privHex.empty());
  ASSERT_FALSE(key.empty());
  // GK with the key given in the request and its short check value, which
  // the driver right-aligns in 16 characters.
  std::string gl = next("GK", "1" + given_key(key) + kcv + std::string(10, '\0') +
                                  dec4(k.pubHex.size()) + k.pubHex + k.mac);
  ASSERT_EQ("GL" + seq() + "00" "0000000000000000" "0256", gl.substr(0, 30));
  std::string encHex = gl.substr(30);
  ASSERT_EQ(256u, encHex.size());

  std::string gj = next("GI", "1" + dec4(encHex.size()) + encHex + "99" + dec4(k.privHex.size()) +
                                  k.privHex);
  ASSERT_EQ("GJ" + seq() + "00" "0000000000000000" "133", gj.substr(0, 29));
  // The same clear key under the same LMK pair: the same key text back, and
  // its full check value begins with the short one.
  EXPECT_EQ(key, gj.substr(29, 33));
  EXPECT_EQ(kcv, gj.substr(62, 6));
  EXPECT_EQ(29u + 33u + 16u, gj.size());
}

TEST_F(DriverOnSimulator, HsmRefusalsPassThrough) {
  // A key index the HSM does not have, an index beyond its table.
  EXPECT_EQ("EX" + seq() + "03", next("EW", "06" "0004" "data" "21"));
  EXPECT_EQ("EX" + seq() + "12", next("EW", "06" "0004" "data" "07").substr(0, 10));
  // The largest frame the driver builds reaches the HSM whole: it answers
  // about the key, not the size.
  EXPECT_EQ("EX" + seq() + "12", next("EW", "06" "7973" + std::string(7973, 'd') + "07"));
  // A DES key that was not made under this LMK fails its parity check. The
  // simulator's LMK is new each run, so one such key deciphers to odd parity
  // once in 256 runs: of sixteen keys, each is answered 00 or 10 and at least
  // one is refused with 10.
  int refused = 0;
  for (char digit : std::string("0123456789ABCDEF")) {
    std::string answer =
        next("M0", "00" "2" "1" + given_key(std::string(16, digit)) + kIv + "0008" "12345678")
            .substr(0, 10);
    if (answer == "M1" + seq() + "10") {
      ++refused;
    } else {
      EXPECT_EQ("M1" + seq() + "00", answer) << "key " << std::string(16, digit);
    }
  }
  EXPECT_GT(refused, 0);
}

// What the driver does not check reaches the HSM, whose code the caller
// gets: "15" for a field it cannot parse, "01" for a MAC that does not match.
TEST_F(DriverOnSimulator, FieldContentIsTheHsmsToJudge) {
  RsaPair k = make_rsa();
  auto [key, kcv] = make_des();
  ASSERT_FALSE(k.pubHex.empty());
  ASSERT_FALSE(key.empty());
  // A length that is not decimal: read as 0, so the data becomes the key
  // selector, which the HSM cannot read.
  EXPECT_EQ("EX" + seq() + "15", next("EW", "06" "00x4" "data" "03"));
  // A private key that is not hexadecimal: bytes that open under no LMK.
  EXPECT_EQ("EX" + seq() + "15", next("EW", "06" "0004" "data" "99" "0008" "ZZZZZZZZ"));
  // A public-key MAC that is not hexadecimal: the MAC does not match.
  EXPECT_EQ("EZ" + seq() + "01", next("EY", "06" "0004" "ABCD" "0004" "data" "GGGGGGGG" +
                                                dec4(k.pubHex.size()) + k.pubHex));
  // An IV that is not hexadecimal.
  EXPECT_EQ("M1" + seq() + "15",
            next("M0", "01" "2" "1" + given_key(key) + "0123456789ABCDEZ" "0008" "12345678"));
}

// EW, EY, M0 and M2 carry clear data: at level D their requests, frames
// and responses may show no more than their first 8 characters and no hex
// dump of them is written.
TEST_F(DriverOnSimulator, ProtectedCommandsKeepClearDataOutOfTheLog) {
  RsaPair k = make_rsa();
  auto [key, kcv] = make_des();
  ASSERT_FALSE(k.privHex.empty());
  ASSERT_FALSE(key.empty());

  const std::string secret = "QZXJ-clear-SECRET-payload-4242!!";  // 32 bytes
  drvtest::clear_logs();
  log_set_level('D');
  std::string ex = next("EW", "06" + dec4(secret.size()) + secret + "99" + dec4(k.privHex.size()) +
                                  k.privHex);
  std::string sig = ex.size() > 14 ? ex.substr(14) : "";
  std::string ez = next("EY", "06" + dec4(sig.size()) + sig + dec4(secret.size()) + secret + k.mac +
                                  dec4(k.pubHex.size()) + k.pubHex);
  std::string m1 = next("M0", "01" "2" "1" + given_key(key) + kIv + dec4(secret.size()) + secret);
  std::string cipherHex = m1.size() > 30 ? m1.substr(30) : "";
  std::string m3 = next("M2", "01" "1" "2" "1" + given_key(key) + kIv + dec4(cipherHex.size()) +
                                  cipherHex);
  // The same data through M0 as hexadecimal input.
  std::string m1h = next("M0", "00" "1" "1" + given_key(key) + kIv + dec4(secret.size() * 2) +
                                   hex(secret));
  log_set_level('E');
  std::string logs = drvtest::read_logs();
  drvtest::clear_logs();

  ASSERT_EQ("EX" + seq().substr(0, 3), ex.substr(0, 5));
  EXPECT_EQ("00", ex.substr(8, 2));
  EXPECT_EQ("00", ez.substr(8, 2));
  EXPECT_EQ("00", m1.substr(8, 2));
  ASSERT_EQ("00", m3.substr(8, 2));
  EXPECT_EQ(secret, m3.substr(30));
  EXPECT_EQ("00", m1h.substr(8, 2));

  // The log was written at level D.
  ASSERT_NE(std::string::npos, logs.find("Flag comando protegido = [1]"));
  ASSERT_NE(std::string::npos, logs.find("Trama Entrada=[EW"));
  // No 9-character piece of the clear data, in text or in hexadecimal.
  const std::string secretHex = hex(secret);
  for (std::size_t i = 0; i + 9 <= secret.size(); ++i) {
    ASSERT_EQ(std::string::npos, logs.find(secret.substr(i, 9))) << "text at " << i;
  }
  for (std::size_t i = 0; i + 18 <= secretHex.size(); i += 2) {
    ASSERT_EQ(std::string::npos, logs.find(secretHex.substr(i, 18))) << "hex at " << i;
  }
  // Only protected commands ran while the log was at level D: no dump at
  // all.
  EXPECT_EQ(std::string::npos, logs.find("Se muestran ["));
}

}  // namespace
