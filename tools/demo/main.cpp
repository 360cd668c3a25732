// tolvex_demo - runs every export of libtolvex once, plain and _th, and
// prints a table of what ran and its result.
//
//   tolvex_demo --db FILE
//
// The library finds tolvex.ini through TOLVEX_DIR (or the current
// directory) and connects to the SQLite key database FILE named there; the
// HSM named there must be running. The demo provisions its own keys through
// the exports: an RSA pair (stored in TP_PKI and TH_PKI, the private key
// loaded into the HSM), a DEK (TP_DEK, TH_DEK) and an institution's
// authentication text enciphered under it (TP_INSTITUCION, TH_INSTITUCION).
// The rows are written with the sqlite3 client. Exit status 0 only when every
// step gave the expected result.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tolvex.h"

namespace {

const char *g_db = nullptr;
const char kBank[] = "DEMOBANK";
const char kSource[] = "DEMOSRC";
const char kDek[] = "DEMODEK";
const int kHsmIndex = 7;
const char kDate[] = "20250615120000";  // inside the TH_ validity ranges below
const char kAuthText[] = "DEMO-AUTH-TEXT-0001";

struct Row {
  std::string name;
  int rc;
  int expected;
  bool checked;  // the outputs were as they should be
  std::string note;
};
std::vector<Row> g_rows;

void record(const std::string &name, int rc, int expected, bool checked, std::string note) {
  g_rows.push_back({name, rc, expected, checked, std::move(note)});
}

// Runs SQL through the sqlite3 client; true on success.
bool sql(const std::string &statements) {
  std::string cmd = std::string("sqlite3 -batch -bail '") + g_db + "'";
  FILE *p = popen(cmd.c_str(), "w");
  if (!p) return false;
  std::fputs(statements.c_str(), p);
  return pclose(p) == 0;
}

std::string str(const char *p, int n) { return n > 0 ? std::string(p, static_cast<std::size_t>(n)) : std::string(); }

std::string shorten(const std::string &s, std::size_t n = 16) {
  return s.size() <= n ? s : s.substr(0, n) + "...";
}

std::string padded(std::string s) {
  while (s.size() % 8) s += ' ';
  return s;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3 || std::strcmp(argv[1], "--db") != 0) {
    std::fprintf(stderr, "usage: tolvex_demo --db SQLITE-FILE\n");
    return 2;
  }
  g_db = argv[2];
  static char a[4096], b[4096];
  int aLen = 0, bLen = 0, rc = 0;
  const char *variants[] = {nullptr, kDate};

  rc = tolvex_init();
  record("tolvex_init", rc, 0, true, "");
  if (rc != 0) {
    std::fprintf(stderr, "tolvex_demo: tolvex_init returned %d (see the log in the work directory)\n", rc);
  }

  int origin = 0, level = 0;
  char text[1024] = {0};
  rc = tolvex_get_error_message(131, &origin, &level, text);
  record("tolvex_get_error_message", rc, 0, text[0] != 0, shorten(text, 40));

  // Keys: an RSA pair, stored as key 1 (public) and 2 (private under the LMK).
  rc = tolvex_generate_rsa_key(1024, 17, 65537, &aLen, a, &bLen, b);
  std::string pub = str(a, aLen), priv = str(b, bLen);
  record("tolvex_generate_rsa_key", rc, 0, rc == 0 && !pub.empty() && !priv.empty(),
         "public " + std::to_string(pub.size()) + " hex, private " + std::to_string(priv.size()));
  const std::string from = "2020-01-01 00:00:00", to = "2030-12-31 23:59:59";
  bool stored = rc == 0 && sql(
      "DELETE FROM TP_PKI WHERE PKI_COD_INSTITUCION='" + std::string(kBank) + "';"
      "DELETE FROM TH_PKI WHERE PKI_COD_INSTITUCION='" + kBank + "';"
      "INSERT INTO TP_PKI (PKI_COD_INSTITUCION, PKI_NUMERO_CLAVE, PKI_ESTADO, PKI_TIPO_CLAVE, "
      "PKI_LONGITUD_CLAVE, PKI_CLAVE) VALUES ('" + kBank + "', 1, 'A', 'P', " +
      std::to_string(pub.size()) + ", '" + pub + "'), ('" + kBank + "', 2, 'A', 'S', " +
      std::to_string(priv.size()) + ", '" + priv + "');"
      "INSERT INTO TH_PKI (PKI_COD_INSTITUCION, PKI_NUMERO_CLAVE, PKI_FECHA_INI, PKI_FECHA_FIN, "
      "PKI_TIPO_CLAVE, PKI_LONGITUD_CLAVE, PKI_CLAVE) VALUES ('" + kBank + "', 1, '" + from +
      "', '" + to + "', 'P', " + std::to_string(pub.size()) + ", '" + pub + "'), ('" + kBank +
      "', 2, '" + from + "', '" + to + "', 'S', " + std::to_string(priv.size()) + ", '" + priv +
      "');");
  record("  store TP_PKI, TH_PKI (sqlite3)", stored ? 0 : 1, 0, stored, "");

  rc = tolvex_load_rsa_priv_key(kBank, 2, kHsmIndex);
  record("tolvex_load_rsa_priv_key", rc, 0, true, "HSM index " + std::to_string(kHsmIndex));

  char check[17] = {0};
  rc = tolvex_generate_random_key_3des(2, 2, &aLen, a, check);
  std::string dek = str(a, aLen);
  record("tolvex_generate_random_key_3des", rc, 0, rc == 0 && dek.size() == 49,
         "check value " + std::string(check, 16));
  stored = rc == 0 && dek.size() == 49 && sql(
      "DELETE FROM TP_DEK WHERE DEK_BIN='" + std::string(kDek) + "';"
      "DELETE FROM TH_DEK WHERE DEK_BIN='" + kDek + "';"
      "INSERT INTO TP_DEK (DEK_BIN, DEK_ESTADO, DEK_TAG_DEK, DEK_KEY_1, DEK_KEY_2, DEK_KEY_3, "
      "DEK_CHK_VAL1) VALUES ('" + kDek + "', 'A', 'T', '" + dek.substr(1, 16) + "', '" +
      dek.substr(17, 16) + "', '" + dek.substr(33, 16) + "', '" + std::string(check, 16) + "');"
      "INSERT INTO TH_DEK (DEK_BIN, DEK_FECHA_INI, DEK_FECHA_FIN, DEK_TAG_DEK, DEK_KEY_1, "
      "DEK_KEY_2, DEK_KEY_3, DEK_CHK_VAL1) VALUES ('" + kDek + "', '" + from + "', '" + to +
      "', 'T', '" + dek.substr(1, 16) + "', '" + dek.substr(17, 16) + "', '" +
      dek.substr(33, 16) + "', '" + std::string(check, 16) + "');");
  record("  store TP_DEK, TH_DEK (sqlite3)", stored ? 0 : 1, 0, stored, "");

  // Messages under the stored DEK; the first one is the institution's
  // authentication text.
  for (const char *date : variants) {
    const char *name = date ? "tolvex_encrypt_message_3des_th" : "tolvex_encrypt_message_3des";
    const std::string msg = kAuthText;
    rc = date ? tolvex_encrypt_message_3des_th(kDek, static_cast<int>(msg.size()), msg.c_str(),
                                               date, &aLen, a)
              : tolvex_encrypt_message_3des(kDek, static_cast<int>(msg.size()), msg.c_str(),
                                            &aLen, a);
    std::string enc = str(a, aLen);
    record(name, rc, 0, rc == 0 && enc.size() % 16 == 0, shorten(enc));
    const char *dname = date ? "tolvex_dencrypt_message_3des_th" : "tolvex_dencrypt_message_3des";
    rc = date ? tolvex_dencrypt_message_3des_th(kDek, static_cast<int>(enc.size()), enc.c_str(),
                                                date, &bLen, b)
              : tolvex_dencrypt_message_3des(kDek, static_cast<int>(enc.size()), enc.c_str(),
                                             &bLen, b);
    record(dname, rc, 0, rc == 0 && str(b, bLen) == padded(msg), "message back");
    if (!date && rc == 0) {
      stored = sql("DELETE FROM TP_INSTITUCION WHERE COD_INSTITUCION='" + std::string(kSource) +
                   "';DELETE FROM TH_INSTITUCION WHERE COD_INSTITUCION='" + kSource + "';"
                   "INSERT INTO TP_INSTITUCION (COD_INSTITUCION, ESTADO, DATO_AUTENTICACION) "
                   "VALUES ('" + kSource + "', 'A', '" + enc + "');"
                   "INSERT INTO TH_INSTITUCION (COD_INSTITUCION, FECHA_INI, FECHA_FIN, "
                   "DATO_AUTENTICACION) VALUES ('" + kSource + "', '" + from + "', '" + to +
                   "', '" + enc + "');");
      record("  store TP_INSTITUCION, TH_INSTITUCION", stored ? 0 : 1, 0, stored, "");
    }
  }

  // Signatures.
  const std::string data = "Orden de pago 000123 por 1500.00";
  for (const char *date : variants) {
    rc = date ? tolvex_generate_rsa_signature_th(1, static_cast<int>(data.size()), data.c_str(),
                                                 kBank, 2, date, &aLen, a)
              : tolvex_generate_rsa_signature(1, static_cast<int>(data.size()), data.c_str(),
                                              kBank, 2, &aLen, a);
    std::string sig = str(a, aLen);
    record(date ? "tolvex_generate_rsa_signature_th" : "tolvex_generate_rsa_signature", rc, 0,
           rc == 0 && sig.size() == 256, shorten(sig));
    rc = date ? tolvex_validate_rsa_signature_th(1, static_cast<int>(data.size()), data.c_str(),
                                                 static_cast<int>(sig.size()), sig.c_str(), kBank,
                                                 1, date)
              : tolvex_validate_rsa_signature(1, static_cast<int>(data.size()), data.c_str(),
                                              static_cast<int>(sig.size()), sig.c_str(), kBank,
                                              1);
    record(date ? "tolvex_validate_rsa_signature_th" : "tolvex_validate_rsa_signature", rc, 0,
           true, "signature verifies");
    std::string other = data;
    other[0] = 'X';
    rc = tolvex_validate_rsa_signature(1, static_cast<int>(other.size()), other.c_str(),
                                       static_cast<int>(sig.size()), sig.c_str(), kBank, 1);
    record("  same, one data byte changed", rc, 1, true, "refused by the HSM");
  }

  // Authentication messages.
  for (const char *date : variants) {
    rc = date ? tolvex_generate_rsa_auth_message_th(kSource, kDek, kBank, 1, date, &aLen, a,
                                                    &bLen, b)
              : tolvex_generate_rsa_auth_message(kSource, kDek, kBank, 1, &aLen, a, &bLen, b);
    std::string pm = str(a, aLen), pk = str(b, bLen);
    record(date ? "tolvex_generate_rsa_auth_message_th" : "tolvex_generate_rsa_auth_message", rc,
           0, rc == 0 && !pm.empty() && !pk.empty(), shorten(pm));
    rc = date ? tolvex_validate_rsa_auth_message_th(static_cast<int>(pm.size()), pm.c_str(),
                                                    static_cast<int>(pk.size()), pk.c_str(), kDek,
                                                    kBank, 2, kSource, date)
              : tolvex_validate_rsa_auth_message(static_cast<int>(pm.size()), pm.c_str(),
                                                 static_cast<int>(pk.size()), pk.c_str(), kDek,
                                                 kBank, 2, kSource);
    record(date ? "tolvex_validate_rsa_auth_message_th" : "tolvex_validate_rsa_auth_message", rc,
           0, true, "message authentic");
    if (!pm.empty()) pm[0] = pm[0] == 'A' ? 'B' : 'A';
    rc = tolvex_validate_rsa_auth_message(static_cast<int>(pm.size()), pm.c_str(),
                                          static_cast<int>(pk.size()), pk.c_str(), kDek, kBank, 2,
                                          kSource);
    record("  same, one character changed", rc, 56, true, "messages differ");
  }

  // Messages under a random DES key that travels under the RSA public key.
  const std::string secret = "Mensaje confidencial para DEMOBANK";
  for (const char *date : variants) {
    rc = date ? tolvex_encrypt_3des_rsa_message_th(static_cast<int>(secret.size()),
                                                   secret.c_str(), kBank, 1, date, &aLen, a,
                                                   &bLen, b)
              : tolvex_encrypt_3des_rsa_message(static_cast<int>(secret.size()), secret.c_str(),
                                                kBank, 1, &aLen, a, &bLen, b);
    std::string pm = str(a, aLen), pk = str(b, bLen);
    record(date ? "tolvex_encrypt_3des_rsa_message_th" : "tolvex_encrypt_3des_rsa_message", rc,
           0, rc == 0 && !pm.empty(), shorten(pm));
    static char m[4096];
    int mLen = 0;
    rc = date ? tolvex_decrypt_3des_rsa_message_th(static_cast<int>(pm.size()), pm.c_str(),
                                                   static_cast<int>(pk.size()), pk.c_str(), kBank,
                                                   2, date, &mLen, m)
              : tolvex_decrypt_3des_rsa_message(static_cast<int>(pm.size()), pm.c_str(),
                                                static_cast<int>(pk.size()), pk.c_str(), kBank,
                                                2, &mLen, m);
    record(date ? "tolvex_decrypt_3des_rsa_message_th" : "tolvex_decrypt_3des_rsa_message", rc,
           0, rc == 0 && str(m, mLen) == padded(secret), "message back");
  }

  // A missing row reaches the caller as its own code.
  rc = tolvex_encrypt_message_3des("NODEK", 5, "HELLO", &aLen, a);
  record("  tolvex_encrypt_message_3des, unknown DEK", rc, 133, true, "no row in TP_DEK");

  rc = tolvex_db_connect("localhost", g_db, "tolvex_demo", "");
  record("tolvex_db_connect", rc, 0, true, "");
  rc = tolvex_stop();
  record("tolvex_stop", rc, 0, true, "");

  int failed = 0;
  std::printf("\n  %-44s %6s %8s  %s\n", "step", "result", "expected", "outcome");
  std::printf("  %-44s %6s %8s  %s\n", std::string(44, '-').c_str(), "------", "--------",
              "-------");
  for (const auto &r : g_rows) {
    bool ok = r.rc == r.expected && r.checked;
    if (!ok) ++failed;
    std::printf("  %-44s %6d %8d  %s%s%s\n", r.name.c_str(), r.rc, r.expected, ok ? "ok" : "FAILED",
                r.note.empty() ? "" : "  ", r.note.c_str());
  }
  std::printf("\n  %zu steps, %d failed\n", g_rows.size(), failed);
  return failed == 0 ? 0 : 1;
}
