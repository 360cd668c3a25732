// The values applications store: enciphered passwords, record and file MACs
// for every method, extension and domain, and the results of functions 8,
// 10 and 14, computed from a fixed master key and fixed inputs. They are a
// compatibility promise from 0.2.0 on: a change of the key assembly or of
// the base module that alters any of them breaks every stored value made
// with it. Never update this table to make the test pass.
//
// ZELMO_GOLDEN_PRINT=1 prints the table as the build computes it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/util.h"
#include "handle.h"
#include "zelmo.h"

namespace {

using Bytes = std::string;

std::string hex(const char *p, std::size_t n) {
  static const char d[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// A value, or the code of a combination that has no keys.
std::string outcome(int32_t rc, const char *p, std::size_t n) {
  return rc == 0 ? hex(p, n) : "rc " + std::to_string(rc);
}

// Fixed inputs: printable bytes that differ from offset to offset.
Bytes pattern(std::size_t n, int seed) {
  Bytes b(n, ' ');
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>('0' + (seed + i * 7) % 75);
  return b;
}

using Table = std::vector<std::pair<std::string, std::string>>;

Table compute(zelmo_param *h, const std::string &dir) {
  Table t;
  const Bytes src = pattern(400, 3);
  const Bytes record = pattern(160, 11);
  const std::string fileName = "golden.dat";
  testutil::write_file(dir + "/" + fileName, pattern(300, 29));

  for (int32_t ext = 1; ext <= 2; ++ext) {
    for (int32_t dom = 0; dom <= 6; ++dom) {
      const std::string tag = " ext " + std::to_string(ext) + " domain " + std::to_string(dom);
      char pwd[16] = "Secreto1";
      int32_t rc = zelmo_generar_cryppass(h, ext, 1, pwd, dom, static_cast<int32_t>(src.size()),
                                          src.data());
      t.emplace_back("password" + tag, outcome(rc, pwd, 8));
      for (int32_t method = 1; method <= 2; ++method) {
        Bytes rec = record;
        char mac[8] = {0};
        rc = zelmo_gen_mac_registro(h, ext, method, dom, &rec[0], static_cast<int32_t>(rec.size()),
                                    -1, mac);
        t.emplace_back("record MAC method " + std::to_string(method) + tag, outcome(rc, mac, 8));
      }
      char fmac[8] = {0};
      rc = zelmo_gen_mac_archivo(h, ext, dom, dir.c_str(), fileName.c_str(), -1, fmac);
      t.emplace_back("file MAC" + tag, outcome(rc, fmac, 8));
      Bytes sealed = pattern(40, 47);
      int32_t len = static_cast<int32_t>(sealed.size());
      sealed.resize(sealed.size() + 32);
      rc = zelmo_mac_y_encriptar(h, ext, 1, dom, &len, &sealed[0], static_cast<int32_t>(src.size()),
                                 src.data());
      t.emplace_back("function 14" + tag,
                     outcome(rc, sealed.data(), rc == 0 ? static_cast<std::size_t>(len) : 0));
    }
  }
  // Function 8 (extension 1 only has keys), then function 10 under both
  // extensions of its result.
  const Bytes data = "Golden data of 0.2.0";
  char enc[2][64];
  int32_t encLen[2] = {sizeof enc[0], sizeof enc[1]};
  int32_t encRc[2];
  for (int32_t ext = 1; ext <= 2; ++ext) {
    int i = ext - 1;
    encRc[i] = zelmo_encriptar_data(h, ext, static_cast<int32_t>(data.size()), data.data(),
                                    &encLen[i], enc[i]);
    t.emplace_back("function 8 ext " + std::to_string(ext),
                   outcome(encRc[i], enc[i],
                           encRc[i] == 0 ? static_cast<std::size_t>(encLen[i]) : 0));
  }
  for (int32_t ext = 1; ext <= 2; ++ext) {
    char re[64];
    int32_t reLen = 0;
    int32_t rc =
        encRc[0] == 0 ? zelmo_cambiar_basedata(h, ext, encLen[0], enc[0], &reLen, re) : encRc[0];
    t.emplace_back("function 10 ext " + std::to_string(ext) + " of function 8 ext 1",
                   outcome(rc, re, rc == 0 ? static_cast<std::size_t>(reLen) : 0));
  }
  return t;
}

// Computed with the default build settings of 0.2.0.
const Table kGolden = {
    {"password ext 1 domain 0", "A73111C16C15C905"},
    {"record MAC method 1 ext 1 domain 0", "4632344137313038"},
    {"record MAC method 2 ext 1 domain 0", "343E11AF9E62DA31"},
    {"file MAC ext 1 domain 0", "D295A602045C6F97"},
    {"function 14 ext 1 domain 0",
     "78B5080FF2D21AAC777BE04FEB3C1BFBFB67C54C15606ADE41AEF31977D424D6"
     "290B1AADB1E071DE8C4CD2D8D1F5F6F691F0F8E5FBEEC8402460C69ED8ADA7A4"},
    {"password ext 1 domain 1", "A73111C16C15C905"},
    {"record MAC method 1 ext 1 domain 1", "rc 299"},
    {"record MAC method 2 ext 1 domain 1", "rc 299"},
    {"file MAC ext 1 domain 1", "rc 299"},
    {"function 14 ext 1 domain 1",
     "78B5080FF2D21AAC777BE04FEB3C1BFBFB67C54C15606ADE41AEF31977D424D6"
     "290B1AADB1E071DE8C4CD2D8D1F5F6F691F0F8E5FBEEC8402460C69ED8ADA7A4"},
    {"password ext 1 domain 2", "A73111C16C15C905"},
    {"record MAC method 1 ext 1 domain 2", "rc 299"},
    {"record MAC method 2 ext 1 domain 2", "rc 299"},
    {"file MAC ext 1 domain 2", "rc 299"},
    {"function 14 ext 1 domain 2",
     "78B5080FF2D21AAC777BE04FEB3C1BFBFB67C54C15606ADE41AEF31977D424D6"
     "290B1AADB1E071DE8C4CD2D8D1F5F6F691F0F8E5FBEEC8402460C69ED8ADA7A4"},
    {"password ext 1 domain 3", "A73111C16C15C905"},
    {"record MAC method 1 ext 1 domain 3", "rc 299"},
    {"record MAC method 2 ext 1 domain 3", "rc 299"},
    {"file MAC ext 1 domain 3", "rc 299"},
    {"function 14 ext 1 domain 3",
     "78B5080FF2D21AAC777BE04FEB3C1BFBFB67C54C15606ADE41AEF31977D424D6"
     "290B1AADB1E071DE8C4CD2D8D1F5F6F691F0F8E5FBEEC8402460C69ED8ADA7A4"},
    {"password ext 1 domain 4", "A73111C16C15C905"},
    {"record MAC method 1 ext 1 domain 4", "rc 299"},
    {"record MAC method 2 ext 1 domain 4", "rc 299"},
    {"file MAC ext 1 domain 4", "rc 299"},
    {"function 14 ext 1 domain 4",
     "78B5080FF2D21AAC777BE04FEB3C1BFBFB67C54C15606ADE41AEF31977D424D6"
     "290B1AADB1E071DE8C4CD2D8D1F5F6F691F0F8E5FBEEC8402460C69ED8ADA7A4"},
    {"password ext 1 domain 5", "A73111C16C15C905"},
    {"record MAC method 1 ext 1 domain 5", "4632344137313038"},
    {"record MAC method 2 ext 1 domain 5", "343E11AF9E62DA31"},
    {"file MAC ext 1 domain 5", "rc 299"},
    {"function 14 ext 1 domain 5",
     "78B5080FF2D21AAC777BE04FEB3C1BFBFB67C54C15606ADE41AEF31977D424D6"
     "290B1AADB1E071DE8C4CD2D8D1F5F6F691F0F8E5FBEEC8402460C69ED8ADA7A4"},
    {"password ext 1 domain 6", "A73111C16C15C905"},
    {"record MAC method 1 ext 1 domain 6", "4632344137313038"},
    {"record MAC method 2 ext 1 domain 6", "343E11AF9E62DA31"},
    {"file MAC ext 1 domain 6", "rc 299"},
    {"function 14 ext 1 domain 6",
     "78B5080FF2D21AAC777BE04FEB3C1BFBFB67C54C15606ADE41AEF31977D424D6"
     "290B1AADB1E071DE8C4CD2D8D1F5F6F691F0F8E5FBEEC8402460C69ED8ADA7A4"},
    {"password ext 2 domain 0", "74BB5EE82DDF1984"},
    {"record MAC method 1 ext 2 domain 0", "4133373931434335"},
    {"record MAC method 2 ext 2 domain 0", "086275062FE61009"},
    {"file MAC ext 2 domain 0", "70497B36BC9212FA"},
    {"function 14 ext 2 domain 0", "rc 299"},
    {"password ext 2 domain 1", "9F91F0FF629E41C1"},
    {"record MAC method 1 ext 2 domain 1", "3736463841443141"},
    {"record MAC method 2 ext 2 domain 1", "8073EC92065E2F28"},
    {"file MAC ext 2 domain 1", "33053FD107205993"},
    {"function 14 ext 2 domain 1", "rc 299"},
    {"password ext 2 domain 2", "rc 299"},
    {"record MAC method 1 ext 2 domain 2", "3244334646353544"},
    {"record MAC method 2 ext 2 domain 2", "D91E2D5FF5F16067"},
    {"file MAC ext 2 domain 2", "33053FD107205993"},
    {"function 14 ext 2 domain 2", "rc 299"},
    {"password ext 2 domain 3", "rc 299"},
    {"record MAC method 1 ext 2 domain 3", "rc 210"},
    {"record MAC method 2 ext 2 domain 3", "rc 210"},
    {"file MAC ext 2 domain 3", "BF2C962B8ACA9D82"},
    {"function 14 ext 2 domain 3", "rc 299"},
    {"password ext 2 domain 4", "rc 299"},
    {"record MAC method 1 ext 2 domain 4", "rc 299"},
    {"record MAC method 2 ext 2 domain 4", "rc 299"},
    {"file MAC ext 2 domain 4", "BAE244E066760C03"},
    {"function 14 ext 2 domain 4", "rc 299"},
    {"password ext 2 domain 5", "3C16D54486E1DCE1"},
    {"record MAC method 1 ext 2 domain 5", "3536313331334637"},
    {"record MAC method 2 ext 2 domain 5", "52CA9B69748F5CC0"},
    {"file MAC ext 2 domain 5", "rc 299"},
    {"function 14 ext 2 domain 5", "rc 299"},
    {"password ext 2 domain 6", "0C6F5C0F660AA10A"},
    {"record MAC method 1 ext 2 domain 6", "4346334646373142"},
    {"record MAC method 2 ext 2 domain 6", "EF1EC1C5DDE60A44"},
    {"file MAC ext 2 domain 6", "rc 299"},
    {"function 14 ext 2 domain 6", "rc 299"},
    {"function 8 ext 1", "200F7B51FB2775F09273A88344CF4B91D2501E2BBFBCE1FB"},
    {"function 8 ext 2", "rc 299"},
    {"function 10 ext 1 of function 8 ext 1", "1603B7CBD3606860273051F85240ACCC274C4C3751FC5661"},
    {"function 10 ext 2 of function 8 ext 1", "AE7B60E36462A716F9B14CEFD6758CEC477C9078205C2C9B"},
};

TEST(GoldenValues, StoredValuesOf020AreKept) {
#if !ZELMO_INTSTD_DEFAULT_PIECES
  GTEST_SKIP() << "key-assembly pieces other than the defaults give other values";
#endif
  testutil::TempDir dir;
  ASSERT_EQ(0, zelmo_setenv(0, dir.path().c_str(), 'E'));
  const unsigned char master[8] = {0x13, 0x57, 0x9B, 0xDF, 0x02, 0x46, 0x8A, 0xCE};
  unsigned char enc[8];
  zelmo::encipher_master_key(master, enc);
  const std::string keyfile = dir.file("golden.key");
  testutil::write_file(keyfile, Bytes(reinterpret_cast<char *>(enc), 8));
  zelmo_param *h = nullptr;
  ASSERT_EQ(0, zelmo_set_keyfile(keyfile.c_str(), &h));
  const Table got = compute(h, dir.path());
  EXPECT_EQ(0, zelmo_free_keyfile(h));

  if (std::getenv("ZELMO_GOLDEN_PRINT")) {
    for (const auto &row : got)
      std::printf("    {\"%s\", \"%s\"},\n", row.first.c_str(), row.second.c_str());
  }
  ASSERT_EQ(kGolden.size(), got.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(kGolden[i].first, got[i].first);
    EXPECT_EQ(kGolden[i].second, got[i].second) << got[i].first;
  }
}

}  // namespace
