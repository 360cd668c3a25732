// The database password: key files, deciphering at start-up, and the round
// trip through the operator tool that writes the DBPassword text.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "TolvexWin32/config_file.h"
#include "TolvexWin32/db_password.h"
#include "codes.h"
#include "config/ini_env.h"

namespace {

using testenv::Ini;

// Two-key triple DES key: two different 8-byte halves, since equal halves would reduce the cipher
// to single DES. KeyFileForms spells the same 16 bytes in hexadecimal, so both must change
// together.
const unsigned char kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

// Puts key files and enciphered passwords into the tree's cwd and loads them from there. Most of
// the work follows one path: encipher with kKey, write that key or another as tolvex.key beside
// the ini, load, and compare the published dbPassword and the log. An undecipherable password does
// not fail the load, so those two tell success from failure, not the return code.
class Password : public testenv::IniEnv {
 protected:
  // Replaces an existing file of that name and returns its full path. Binary mode keeps key bytes
  // and line ends as given.
  std::string write_file(const std::string &name, const std::string &bytes) {
    std::string path = dir("cwd") + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  int load_with_password(const std::string &password) {
    Ini ini = testenv::valid_ini();
    testenv::set_key(ini, "Database", "DBPassword", password);
    write_ini("cwd", ini);
    EXPECT_EQ(getConfigFilePath(), 0);
    return initialization();
  }
  std::string encipher(const char *clear) {
    char hex[1024];
    EXPECT_EQ(encipher_db_password(clear, kKey, hex, sizeof hex), 0);
    return hex;
  }
};

// Runs a shell command and returns its standard output.
[[maybe_unused]] std::string run(const std::string &cmd, int *status) {
  // *status receives the wait status from pclose(), which needs WEXITSTATUS to give an exit code,
  // though 0 still means success.
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  *status = pclose(p);
  return out;
}

TEST_F(Password, KeyFileForms) {
  const std::string raw(reinterpret_cast<const char *>(kKey), 16);
  const std::string hex = "0123456789ABCDEFFEDCBA9876543210";
  struct Case {
    const char *name;
    std::string content;
    bool ok;
  };
  // Accepted are 16 raw bytes, or 32 hexadecimal digits of either case with an optional line end.
  // One digit less, one byte more, or a key of double length is refused.
  const Case cases[] = {
      {"raw", raw, true},
      {"hex", hex, true},
      {"hex-lf", hex + "\n", true},
      {"hex-lower-crlf", "0123456789abcdeffedcba9876543210\r\n", true},
      {"empty", "", false},
      {"short-hex", hex.substr(0, 31), false},
      {"raw-17", raw + "x", false},
      {"not-hex", "0123456789ABCDEFFEDCBA987654321G", false},
      {"hex-trailing-text", hex + " x", false},
      {"double-key", hex + hex, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char key[16] = {0};
    EXPECT_EQ(load_password_key(write_file(c.name, c.content).c_str(), key), c.ok);
    if (c.ok) {
      EXPECT_EQ(0, std::memcmp(key, kKey, 16));
    }
  }
  unsigned char key[16];
  EXPECT_FALSE(load_password_key((dir("cwd") + "/missing").c_str(), key));
  EXPECT_FALSE(load_password_key("", key));
}

TEST_F(Password, StartUpDeciphersWithTheKeyBesideTheIni) {
  write_file("tolvex.key", std::string(reinterpret_cast<const char *>(kKey), 16));
  const std::string text = encipher("Clave de la BD 2024!");
  ASSERT_EQ(load_with_password(text), 0);
  EXPECT_STREQ(tolvex::published_config()->dbPassword, "Clave de la BD 2024!");
  std::string log = log_text();
  EXPECT_NE(log.find("Password desencriptado"), std::string::npos);
  // Neither the clear nor the enciphered password reaches the log: the
  // start-up line shows eight stars in its place.
  EXPECT_EQ(log.find("Clave de la BD"), std::string::npos);
  EXPECT_EQ(log.find(text), std::string::npos);
  EXPECT_NE(log.find("] y DBPassword[********] cargados"), std::string::npos);

  // A text made by openssl enc -des-ede-cbc with a fixed initial value.
  ASSERT_EQ(load_with_password("0001020304050607C4613C52F277BB87"), 0);
  EXPECT_STREQ(tolvex::published_config()->dbPassword, "secret");
}

TEST_F(Password, UndecipherableValuesStayAsReadWithAnErrorLine) {
  const unsigned char other[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                   0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF1, 0x02};
  struct Case {
    const char *name;
    std::string keyFile;  // empty: no key file
    std::string password;
    const char *logged;
  };
  const std::string good = encipher("secret");
  // "secret" under kKey with the initial value 0001020304050607; deciphered
  // with `other` its padding is invalid. A fixed text, since a fresh
  // encipherment deciphers under a wrong key to valid padding now and then.
  const std::string fixed = "0001020304050607C4613C52F277BB87";
  const Case cases[] = {
      {"no key file", "", good, "no se pudo leer la clave del password"},
      {"malformed key file", "0123", good, "no se pudo leer la clave del password"},
      {"wrong key", std::string(reinterpret_cast<const char *>(other), 16), fixed,
       "el password no es un texto cifrado valido"},
      {"not hex", std::string(reinterpret_cast<const char *>(kKey), 16), "plain-password",
       "el password no es un texto cifrado valido"},
      {"not hex at the right length", std::string(reinterpret_cast<const char *>(kKey), 16),
       "ZZ" + good.substr(2), "el password no es un texto cifrado valido"},
      {"odd length", std::string(reinterpret_cast<const char *>(kKey), 16), good + "0",
       "el password no es un texto cifrado valido"},
      {"single block", std::string(reinterpret_cast<const char *>(kKey), 16), good.substr(0, 16),
       "el password no es un texto cifrado valido"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    clear_log();
    testenv::fs::remove(dir("cwd") + "/tolvex.key");
    if (!c.keyFile.empty()) write_file("tolvex.key", c.keyFile);
    ASSERT_EQ(load_with_password(c.password), 0);
    EXPECT_EQ(std::string(tolvex::published_config()->dbPassword), c.password);
    std::string log = log_text();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(log.find("Password desencriptado"), std::string::npos);
    EXPECT_EQ(log.find(c.password), std::string::npos);
  }
}

TEST_F(Password, MissingPasswordIsLoggedAtLevelNWhateverTheLevel) {
  Ini ini = testenv::valid_ini();
  testenv::set_key(ini, "General", "NivelLog", "ERR");
  write_ini("cwd", ini);
  ASSERT_EQ(getConfigFilePath(), 0);
  ASSERT_EQ(initialization(), 0);
  EXPECT_STREQ(tolvex::published_config()->dbPassword, "");
  EXPECT_NE(log_text().find("No se ha especificado el valor del parametro DBPassword o no existe"),
            std::string::npos);
}

TEST_F(Password, EncipherRefusesWhatCannotBeStored) {
  char hex[1024];
  EXPECT_EQ(encipher_db_password("", kKey, hex, sizeof hex), tolvex::kGenericFailure);
  // 240 bytes become 256 padded + 8 initial: 528 hex digits, more than an
  // INI value holds.
  EXPECT_EQ(encipher_db_password(std::string(240, 'p').c_str(), kKey, hex, sizeof hex),
            tolvex::kGenericFailure);
  char small[32];  // 32 hex digits need a 33rd byte for the terminator
  EXPECT_EQ(encipher_db_password("secret", kKey, small, sizeof small), tolvex::kGenericFailure);
  // 200 is a multiple of 8, so padding adds a whole block: 208 + 8 initial bytes = 216, which is
  // 432 digits.
  EXPECT_EQ(encipher_db_password(std::string(200, 'p').c_str(), kKey, hex, sizeof hex), 0);
  EXPECT_EQ(std::strlen(hex), 432u);
}

#ifdef TOLVEX_PASSWD_PATH
TEST_F(Password, OperatorToolRoundTrip) {
  const std::string tool = TOLVEX_PASSWD_PATH;
  const std::string keyPath = dir("cwd") + "/tolvex.key";
  int status = -1;
  run(tool + " --new-key " + keyPath, &status);
  ASSERT_EQ(status, 0);
  struct stat st {};
  ASSERT_EQ(stat(keyPath.c_str(), &st), 0);
  // The key is a secret, so the owner alone may read and write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  run(tool + " --new-key " + keyPath + " 2>/dev/null", &status);
  EXPECT_NE(status, 0) << "an existing key file must not be overwritten";

  // From stdin, twice; each encipherment differs. A password on the
  // command line (visible in the process list) is refused.
  std::string a = run("printf 'p@ss w0rd\\n' | " + tool + " --key-file " + keyPath, &status);
  ASSERT_EQ(status, 0);
  // This input ends in CR LF and the first in LF; both must decipher to the same password below,
  // without the line end.
  std::string b = run("printf 'p@ss w0rd\\r\\n' | " + tool + " --key-file " + keyPath, &status);
  ASSERT_EQ(status, 0);
  std::string refused = run(tool + " --key-file " + keyPath + " 'p@ss w0rd' 2>/dev/null", &status);
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_TRUE(refused.empty());
  // The line end printed by the tool is cut off before the text goes into an ini value.
  a = a.substr(0, a.find('\n'));
  b = b.substr(0, b.find('\n'));
  EXPECT_NE(a, b);
  for (const std::string &text : {a, b}) {
    ASSERT_EQ(load_with_password(text), 0);
    EXPECT_STREQ(tolvex::published_config()->dbPassword, "p@ss w0rd");
  }

  // The text is plain two-key triple DES in CBC mode whose first block is
  // the chaining value: openssl reads it with that block as IV.
  std::ifstream kf(keyPath);
  std::string keyHex;
  // The >> operator stops at white space, so a line end in the key file does not count towards the
  // 32 digits.
  kf >> keyHex;
  ASSERT_EQ(keyHex.size(), 32u);
  std::string body;
  // Skips the initial value, 16 digits. For the 9-character password 16 padded bytes follow, so a
  // has 48 digits and i runs from 16 to 46.
  for (std::size_t i = 16; i + 1 < a.size(); i += 2)
    body += static_cast<char>(std::stoi(a.substr(i, 2), nullptr, 16));
  const std::string bodyPath = dir("cwd") + "/body.bin";
  std::ofstream(bodyPath, std::ios::binary) << body;
  std::string clear = run("openssl enc -d -des-ede-cbc -K " + keyHex + " -iv " +
                              a.substr(0, 16) + " -in " + bodyPath, &status);
  EXPECT_EQ(status, 0) << "openssl could not decipher the text";
  EXPECT_EQ(clear, "p@ss w0rd");

  run(tool + " --key-file " + dir("cwd") + "/nokey x 2>/dev/null", &status);
  EXPECT_NE(status, 0);
}
#endif

}  // namespace
