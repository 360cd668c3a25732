// database_test.cpp - the builder paths that read the key database: EK's
// institution key (TP_PKI) and key location "1" of M0, M2, M4 and GK (the
// BIN's DEK in TP_DEK), over a real SQLite file and the HSM simulator.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Racal/drvracal.h"
#include "Racal/frame_util.h"
#include "Racal/rutvalida.h"
#include "common/log.h"
#include "db/backend.h"
#include "helpers.h"
#include "hsm_helpers.h"
#include "platform.h"
#include "sim.h"

namespace {

using hsmtest::dec4;

const std::string kIv = "0123456789ABCDEF";
const std::string kInst = "INST01";  // blank-padded to 11 in requests
const std::string kBin = "4567";

std::string pad11(const std::string &s) { return s + std::string(11 - s.size(), ' '); }

// Key field of a data-block request: location "1" takes the BIN's DEK and
// carries no key; location "2" carries the key.
std::string dek_of(const std::string &bin) { return "1" + pad11(bin) + " " + "00"; }
std::string given_key(const std::string &key) {
  return "2" + pad11("0") + " " + std::to_string(key.size()) + key;
}

class DriverWithDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = b.open("sqlite");
    if (!why.empty()) GTEST_SKIP() << "sqlite: " << why;
    b.configure();
    ASSERT_EQ(0, b.connect(theDB()));
    simUp_ = sim_.start();
    drvtest::point_at("127.0.0.1", simUp_ ? sim_.port() : 1, 20);
  }
  void TearDown() override {
    log_set_work_dir(platform::initial_log_dir());
    theDB().disconnect();
    clearLatches();
    b.close();
  }

  std::string seq() const { return std::to_string(200000 + n_); }
  std::string call(const std::string &code, const std::string &fields) {
    ++n_;
    std::string req = code + seq() + fields;
    char answer[8000];
    unsigned short len = 0;
    int rc = racal_process_command(req.data(), static_cast<int>(req.size()), answer, &len);
    EXPECT_EQ(0, rc) << code;
    return rc == 0 ? std::string(answer, len) : std::string();
  }
  // valida alone: the builder's result, no frame sent anywhere.
  int build(const std::string &code, const std::string &fields, std::string *frame = nullptr) {
    std::string req = code + "000001" + fields;
    char buf[racal::kWorkBufSize];
    char s[7];
    int len = 0;
    int rc = valida(req.data(), static_cast<int>(req.size()), buf, &len, s,
                    es_cmdbin(code.c_str()), es_cmd_protegido(code.c_str()));
    if (rc == 0 && frame) *frame = std::string(buf, static_cast<std::size_t>(len));
    return rc;
  }

  // A double-length DES key made by the HSM: its text and check value.
  std::pair<std::string, std::string> make_des() {
    std::string a1 = call("A0", "11");
    if (a1.size() != 61 || a1.substr(8, 4) != "0033") {
      ADD_FAILURE() << "A0 answer " << a1;
      return {};
    }
    return {a1.substr(12, 33), a1.substr(45, 6)};
  }
  // An active TP_PKI row at HSM index 5.
  static dbtest::Seed pki_row(const std::string &inst, int number, int len,
                              const std::string &key) {
    return {"INSERT INTO TP_PKI (PKI_COD_INSTITUCION, PKI_NUMERO_CLAVE, PKI_ESTADO, "
            "PKI_INDICE_CLAVE_HSM, PKI_TIPO_CLAVE, PKI_LONGITUD_CLAVE, PKI_CLAVE) VALUES "
            "(?, ?, 'A', 5, 'P', ?, ?)",
            {dbtest::text(inst), dbtest::num(number), dbtest::num(len),
             dbtest::text(key)}};
  }
  // Stores a double-length key as the DEK of bin.
  void store_dek(const std::string &bin, const std::string &keyU, const std::string &kcv) {
    ASSERT_TRUE(b.exec({"INSERT INTO TP_DEK (DEK_BIN, DEK_ESTADO, DEK_TAG_DEK, DEK_KEY_1, "
                        "DEK_KEY_2, DEK_CHK_VAL1) VALUES (?, 'A', 'D', ?, ?, ?)",
                        {dbtest::text(bin), dbtest::text(keyU.substr(1, 16)),
                         dbtest::text(keyU.substr(17, 16)), dbtest::text(kcv)}}));
  }

  dbtest::Backend b;
  drvtest::Simulator sim_;
  bool simUp_ = false;
  int n_ = 0;
};

TEST_F(DriverWithDatabase, EkLoadsTheInstitutionsKeyFromTheDatabase) {
  if (!simUp_) GTEST_SKIP() << "HSM simulator not available";
  std::string ej = call("EI", "1" "1024" "01" "0000" "00");
  ASSERT_EQ("00", ej.substr(8, 2));
  std::size_t pubLen = std::stoul(ej.substr(10, 4));
  std::string pubHex = ej.substr(14, pubLen);
  std::size_t privLen = std::stoul(ej.substr(14 + pubLen, 4));
  std::string privHex = ej.substr(18 + pubLen, privLen);
  std::string mac = call("EO", dec4(pubHex.size()) + pubHex).substr(10);
  ASSERT_EQ(8u, mac.size());
  ASSERT_TRUE(b.exec(pki_row(kInst, 2, static_cast<int>(privHex.size()), privHex)));

  // The frame carries the key as bytes after its byte count.
  std::string frame;
  ASSERT_EQ(0, build("EK", "05" + pad11(kInst) + "02", &frame));
  EXPECT_EQ("ldpkEK05" + dec4(privHex.size() / 2), frame.substr(0, 12));
  EXPECT_EQ(12 + privHex.size() / 2 + 7, frame.size());

  std::string el = call("EK", "05" + pad11(kInst) + "02");
  ASSERT_EQ("EL" + seq() + "00", el.substr(0, 10));
  // Index 05 now signs, and the signature verifies with the public key.
  const std::string data = "signed with a key loaded from the database";
  std::string ex = call("EW", "06" + dec4(data.size()) + data + "05");
  ASSERT_EQ("EX" + seq() + "00" "0256", ex.substr(0, 14));
  std::string sig = ex.substr(14);
  EXPECT_EQ("EZ" + seq() + "00", call("EY", "06" + dec4(sig.size()) + sig + dec4(data.size()) + data +
                                                mac + dec4(pubHex.size()) + pubHex));

  // No key number 03 for the institution: error 01, nothing built.
  EXPECT_EQ(-1, build("EK", "05" + pad11(kInst) + "03"));
  std::string none = call("EK", "05" + pad11(kInst) + "03");
  EXPECT_EQ("EL" + seq() + "01", none);
  none = call("EK", "05" + pad11("NOBODY") + "02");
  EXPECT_EQ("EL" + seq() + "01", none);
}

TEST_F(DriverWithDatabase, KeyLocationOneUsesTheBinsDek) {
  if (!simUp_) GTEST_SKIP() << "HSM simulator not available";
  auto [dek, kcv] = make_des();
  auto [other, otherKcv] = make_des();
  ASSERT_FALSE(dek.empty());
  ASSERT_FALSE(other.empty());
  store_dek(kBin, dek, kcv);

  // M0 takes the DEK from the database (BIN blank-padded, trimmed for the
  // lookup).
  std::string frame;
  const std::string clear = "clear text under the BIN's DEK!!";  // 32 bytes
  ASSERT_EQ(0, build("M0", "01" "2" "1" + dek_of(kBin) + kIv + dec4(clear.size()) + clear, &frame));
  EXPECT_EQ("cmsgM00121" "00B" + dek + kIv, frame.substr(0, 13 + 33 + 16));

  // The round under the DEK and, from M4 on, a key given in the request.
  ASSERT_NO_FATAL_FAILURE(drvtest::data_block_round(
      [&](const std::string &code, const std::string &fields) { return call(code, fields); },
      [&] { return seq(); }, dek_of(kBin), given_key(other), clear));

  // GK takes the DEK and its stored check value, right-aligned.
  std::string ej = call("EI", "1" "1024" "01" "0000" "00");
  std::size_t pubLen = std::stoul(ej.substr(10, 4));
  std::string pubHex = ej.substr(14, pubLen);
  std::size_t privLen = std::stoul(ej.substr(14 + pubLen, 4));
  std::string privHex = ej.substr(18 + pubLen, privLen);
  std::string mac = call("EO", dec4(pubHex.size()) + pubHex).substr(10);
  std::string gkFields = "1" + dek_of(kBin) + std::string(16, ' ') + dec4(pubHex.size()) + pubHex + mac;
  ASSERT_EQ(0, build("GK", gkFields, &frame));
  EXPECT_EQ("expkGK0101" "3200" "1" + dek + "          " + kcv, frame.substr(0, 15 + 33 + 16));
  std::string gl = call("GK", gkFields);
  ASSERT_EQ("GL" + seq() + "00", gl.substr(0, 10));
  std::string encHex = gl.substr(30);
  std::string gj = call("GI", "1" + dec4(encHex.size()) + encHex + "99" + dec4(privHex.size()) + privHex);
  ASSERT_EQ("GJ" + seq() + "00", gj.substr(0, 10));
  EXPECT_EQ(dek, gj.substr(29, 33));
}

TEST_F(DriverWithDatabase, MissingDekIsRefusedAndAStoredOneGoesAsItStands) {
  struct DekRow {
    const char *bin, *tag, *key;
  };
  for (const DekRow &row : {DekRow{"5000", "X", "0123456789ABCDEF"},
                            DekRow{"5001", "U", "0123456789"},
                            DekRow{"5002", "U", "0123456789ABCDEG"}}) {
    ASSERT_TRUE(b.exec({"INSERT INTO TP_DEK (DEK_BIN, DEK_ESTADO, DEK_TAG_DEK, DEK_KEY_1, "
                        "DEK_CHK_VAL1) VALUES (?, 'A', ?, ?, 'ABCDEF')",
                        {dbtest::text(row.bin), dbtest::text(row.tag), dbtest::text(row.key)}}));
  }
  const std::string data16(16, 'A');
  const std::string keyU = "U" + std::string(32, 'A');
  struct {
    const char *name;
    std::string bin;
    std::string key;  // the key the frames carry; empty: refused before sending
  } bins[] = {
      {"no row", "9999", ""},
      {"unknown key tag", "5000", ""},
      // A stored key is the HSM's to judge: it travels as it stands.
      {"key too short for its scheme", "5001", "0123456789"},
      {"key not hexadecimal", "5002", "0123456789ABCDEG"},
  };
  for (const auto &c : bins) {
    SCOPED_TRACE(c.name);
    const int want = c.key.empty() ? -1 : 0;
    std::string m0, m2, m4, gk;
    EXPECT_EQ(want, build("M0", "00" "2" "1" + dek_of(c.bin) + kIv + "0016" + data16, &m0));
    EXPECT_EQ(want, build("M2", "00" "1" "1" "1" + dek_of(c.bin) + kIv + "0016" + data16, &m2));
    EXPECT_EQ(want, build("M4", "00" "1" + given_key(keyU) + "1" + dek_of(c.bin) + kIv + kIv + "0016" +
                                    data16, &m4));
    EXPECT_EQ(want, build("GK", "1" + dek_of(c.bin) + std::string(16, '0') + "0000" "00000000", &gk));
    if (want == 0) {
      EXPECT_EQ("cmsgM00021" "00B" + c.key + "0010", m0.substr(0, 17 + c.key.size()));
      EXPECT_EQ("dmsgM20011" "00B" + c.key + "0010", m2.substr(0, 17 + c.key.size()));
      EXPECT_EQ("tmsgM40000" "11" "00B" + keyU + "00B" + c.key, m4.substr(0, 15 + 33 + 3 + c.key.size()));
      EXPECT_EQ("expkGK0101" "3200" "0" + c.key + "          ABCDEF", gk.substr(0, 15 + c.key.size() + 16));
    }
  }
  if (simUp_) {
    // Through the driver: the error answer of each refused command, and the
    // HSM's own refusal of a stored key it cannot use.
    EXPECT_EQ("M1" + std::to_string(200001) + "01",
              call("M0", "00" "2" "1" + dek_of("9999") + kIv + "0016" + data16));
    EXPECT_EQ("GL" + std::to_string(200002) + "01",
              call("GK", "1" + dek_of("5000") + std::string(16, '0') + "0000" "00000000"));
    std::string m1 = call("M0", "00" "2" "1" + dek_of("5002") + kIv + "0016" + data16);
    ASSERT_EQ("M1" + std::to_string(200003), m1.substr(0, 8));
    EXPECT_NE("00", m1.substr(8, 2));
    EXPECT_NE("01", m1.substr(8, 2));
  }
  clearLatches();
}

// EK reads its key number with decimal parsing, and a key whose stored text
// is not hexadecimal is a damaged row: no EK is sent with a meaningless key.
TEST_F(DriverWithDatabase, EkKeyNumberIsDecimalTextAndADamagedKeyIsNotSent) {
  log_set_work_dir(b.dir.c_str());
  log_reset_file();
  const std::string key = "00112233445566778899AABBCCDDEEFF";
  ASSERT_TRUE(b.exec(pki_row(kInst, 2, 32, key)));
  ASSERT_TRUE(b.exec(pki_row(kInst, 3, 16, "0011ZZ33445566GG")));
  const std::string head = "ldpkEK05" "0016" "\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF";
  for (const char *number : {"02", " 2", "2 ", "+2"}) {
    SCOPED_TRACE(std::string("[") + number + "]");
    std::string frame;
    ASSERT_EQ(0, build("EK", "05" + pad11(kInst) + number, &frame));
    EXPECT_EQ(head, frame.substr(0, head.size()));
  }
  EXPECT_EQ(-1, build("EK", "05" + pad11(kInst) + "03"));
  EXPECT_NE(b.log_text().find("tiene un caracter no hexadecimal en la posicion 5"), std::string::npos);
  if (simUp_) {
    EXPECT_EQ("EL" + std::to_string(200001) + "01", call("EK", "05" + pad11(kInst) + "03"));
  }
  clearLatches();
}

}  // namespace
