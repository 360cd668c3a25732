// tolvex_demo - runs every export of libtolvex once, plain and _th, and
// prints a table of what ran and its result.
//
//   tolvex_demo
//
// The library finds tolvex.ini through TOLVEX_DIR (or the current
// directory) and connects to the key database named there; the HSM named
// there must be running. The demo provisions two institutions with the
// provisioning code of tolvexctl: for each an RSA pair (TP_PKI, TH_PKI, the
// private key loaded into the HSM), a DEK (TP_DEK, TH_DEK) and the
// authentication text enciphered under it (TP_INSTITUCION, TH_INSTITUCION),
// the rows written with bound parameters over a connection of its own.
// Exit status 0 only when every step gave the expected result.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "TolvexWin32/config_file.h"
#include "keydb.h"
#include "linked_api.h"
#include "platform.h"
#include "provision.h"
#include "tolvex.h"

namespace {

const char kBank[] = "DEMOBANK";
const char kSource[] = "DEMOSRC";
const char kDek[] = "DEMODEK";    // the source's DEK: its authentication text and messages
const char kBankDek[] = "DEMOBDEK";
const int kBankHsmIndex = 7;
const int kSourceHsmIndex = 8;
// Passed to every _th call as its date; it must stay between the validFrom and validTo that
// provision writes.
const char kDate[] = "20250615120000";  // inside the TH_ validity ranges below
const char kAuthText[] = "DEMO-AUTH-TEXT-0001";

// A step passes only when rc equals expected and checked is true. expected is not always 0,
// because some steps are meant to be refused with a particular code.
struct Row {
  std::string name;
  int rc;
  int expected;
  bool checked;  // the outputs were as they should be
  std::string note;
};
// Filled in the order the steps run and printed once at the end of main.
std::vector<Row> g_rows;

void record(const std::string &name, int rc, int expected, bool checked, std::string note) {
  g_rows.push_back({name, rc, expected, checked, std::move(note)});
}

// Copies an output by its reported length, so it does not depend on a terminating zero; zero or a
// negative length gives an empty string. The copy is needed because main reuses its buffers from
// call to call.
std::string str(const char *p, int n) { return n > 0 ? std::string(p, static_cast<std::size_t>(n)) : std::string(); }

std::string shorten(const std::string &s, std::size_t n = 16) {
  return s.size() <= n ? s : s.substr(0, n) + "...";
}

// Blanks up to the next multiple of 8, the form in which deciphered text is expected back: the 19
// characters of kAuthText become 24. Text already at a multiple of 8 is unchanged.
std::string padded(std::string s) {
  while (s.size() % 8) s += ' ';
  return s;
}

// Provisions one institution through tolvexctl's code, one table row per
// step; true when every step worked.
bool provision(tvx::KeyDb &db, const char *institution, const char *dek, int hsmIndex) {
  tvx::ProvisionRequest q;
  q.institution = institution;
  q.dek = dek;
  q.hsmIndex = hsmIndex;
  q.authText = kAuthText;
  q.validFrom = "2020-01-01 00:00:00";
  q.validTo = "2030-12-31 23:59:59";
  // Requests replacement, since the demo uses the same institution and key names on each run.
  q.replace = true;
  // The callback turns each reported step into a table row as it happens, so the steps before a
  // failure are listed too. There are no outputs to compare, hence checked is true and the result
  // code alone decides.
  return tvx::provision(tvx::linked_api(), db, q, [&](const tvx::Step &s) {
    record(s.name, s.rc, 0, true, std::string(institution) + (s.note.empty() ? "" : ": ") + s.note);
  });
}

// What the steps share: the buffers the exports write into and the
// provisioning connection's settings.
struct Demo {
  char a[4096], b[4096], m[4096];
  int aLen = 0, bLen = 0;
  tolvex::db::ConnectSettings settings;
};

void start(Demo &) {
  int rc = tolvex_init();
  record("tolvex_init", rc, 0, true, "");
  if (rc != 0) {
    std::fprintf(stderr, "tolvex_demo: tolvex_init returned %d (see the log in the work directory)\n", rc);
  }
  int origin = 0, level = 0;
  char text[1024] = {0};
  rc = tolvex_get_error_message(131, &origin, &level, text);
  record("tolvex_get_error_message", rc, 0, text[0] != 0, shorten(text, 40));
}

// The provisioning connection: the same tolvex.ini, read as the library
// reads it; then both institutions.
void provisioning(Demo &d) {
  int rc = getConfigFilePath();
  if (rc == 0) rc = initialization();
  tvx::KeyDb db;
  std::string error;
  d.settings = tvx::settings_from_config();
  tolvex::wipe_published_password();
  bool opened = rc == 0 && db.open(d.settings, &error);
  if (!d.settings.password.empty())
    platform::secure_zero(&d.settings.password[0], d.settings.password.size());
  record("  connect for provisioning", opened ? 0 : 1, 0, opened,
         opened ? d.settings.database : error);
  if (opened && provision(db, kSource, kDek, kSourceHsmIndex)) {
    provision(db, kBank, kBankDek, kBankHsmIndex);
  }
}

// Messages under the source's DEK.
void dek_messages(Demo &d, const char *date) {
  const char *name = date ? "tolvex_encrypt_message_3des_th" : "tolvex_encrypt_message_3des";
  const std::string msg = kAuthText;
  int rc = date ? tolvex_encrypt_message_3des_th(kDek, static_cast<int>(msg.size()), msg.c_str(),
                                                 date, &d.aLen, d.a)
                : tolvex_encrypt_message_3des(kDek, static_cast<int>(msg.size()), msg.c_str(),
                                              &d.aLen, d.a);
  std::string enc = str(d.a, d.aLen);
  record(name, rc, 0, rc == 0 && enc.size() % 16 == 0, shorten(enc));
  const char *dname = date ? "tolvex_dencrypt_message_3des_th" : "tolvex_dencrypt_message_3des";
  rc = date ? tolvex_dencrypt_message_3des_th(kDek, static_cast<int>(enc.size()), enc.c_str(), date,
                                              &d.bLen, d.b)
            : tolvex_dencrypt_message_3des(kDek, static_cast<int>(enc.size()), enc.c_str(), &d.bLen,
                                           d.b);
  record(dname, rc, 0, rc == 0 && str(d.b, d.bLen) == padded(msg), "message back");
}

// Signatures: as many hexadecimal characters as the provisioned key has
// bits / 4.
void signatures(Demo &d, const char *date) {
  const std::string data = "Orden de pago 000123 por 1500.00";
  int rc = date ? tolvex_generate_rsa_signature_th(1, static_cast<int>(data.size()), data.c_str(),
                                                   kBank, 2, date, &d.aLen, d.a)
                : tolvex_generate_rsa_signature(1, static_cast<int>(data.size()), data.c_str(),
                                                kBank, 2, &d.aLen, d.a);
  std::string sig = str(d.a, d.aLen);
  record(date ? "tolvex_generate_rsa_signature_th" : "tolvex_generate_rsa_signature", rc, 0,
         rc == 0 && sig.size() == static_cast<std::size_t>(tvx::ProvisionRequest().bits / 4),
         shorten(sig));
  rc = date ? tolvex_validate_rsa_signature_th(1, static_cast<int>(data.size()), data.c_str(),
                                               static_cast<int>(sig.size()), sig.c_str(), kBank, 1,
                                               date)
            : tolvex_validate_rsa_signature(1, static_cast<int>(data.size()), data.c_str(),
                                            static_cast<int>(sig.size()), sig.c_str(), kBank, 1);
  record(date ? "tolvex_validate_rsa_signature_th" : "tolvex_validate_rsa_signature", rc, 0, true,
         "signature verifies");
  std::string other = data;
  other[0] = 'X';
  rc = tolvex_validate_rsa_signature(1, static_cast<int>(other.size()), other.c_str(),
                                     static_cast<int>(sig.size()), sig.c_str(), kBank, 1);
  record("  same, one data byte changed", rc, 1, true, "refused by the HSM");
}

// Authentication messages.
void auth_messages(Demo &d, const char *date) {
  int rc =
      date ? tolvex_generate_rsa_auth_message_th(kSource, kDek, kBank, 1, date, &d.aLen, d.a,
                                                 &d.bLen, d.b)
           : tolvex_generate_rsa_auth_message(kSource, kDek, kBank, 1, &d.aLen, d.a, &d.bLen, d.b);
  std::string pm = str(d.a, d.aLen), pk = str(d.b, d.bLen);
  record(date ? "tolvex_generate_rsa_auth_message_th" : "tolvex_generate_rsa_auth_message", rc, 0,
         rc == 0 && !pm.empty() && !pk.empty(), shorten(pm));
  rc = date ? tolvex_validate_rsa_auth_message_th(static_cast<int>(pm.size()), pm.c_str(),
                                                  static_cast<int>(pk.size()), pk.c_str(), kDek,
                                                  kBank, 2, kSource, date)
            : tolvex_validate_rsa_auth_message(static_cast<int>(pm.size()), pm.c_str(),
                                               static_cast<int>(pk.size()), pk.c_str(), kDek, kBank,
                                               2, kSource);
  record(date ? "tolvex_validate_rsa_auth_message_th" : "tolvex_validate_rsa_auth_message", rc, 0,
         true, "message authentic");
  if (!pm.empty()) pm[0] = pm[0] == 'A' ? 'B' : 'A';
  rc = tolvex_validate_rsa_auth_message(static_cast<int>(pm.size()), pm.c_str(),
                                        static_cast<int>(pk.size()), pk.c_str(), kDek, kBank, 2,
                                        kSource);
  record("  same, one character changed", rc, 56, true, "messages differ");
}

// Messages under a random DES key that travels under the RSA public key.
void rsa_messages(Demo &d, const char *date) {
  const std::string secret = "Mensaje confidencial para DEMOBANK";
  int rc = date
               ? tolvex_encrypt_3des_rsa_message_th(static_cast<int>(secret.size()), secret.c_str(),
                                                    kBank, 1, date, &d.aLen, d.a, &d.bLen, d.b)
               : tolvex_encrypt_3des_rsa_message(static_cast<int>(secret.size()), secret.c_str(),
                                                 kBank, 1, &d.aLen, d.a, &d.bLen, d.b);
  std::string pm = str(d.a, d.aLen), pk = str(d.b, d.bLen);
  record(date ? "tolvex_encrypt_3des_rsa_message_th" : "tolvex_encrypt_3des_rsa_message", rc, 0,
         rc == 0 && !pm.empty(), shorten(pm));
  int mLen = 0;
  rc = date ? tolvex_decrypt_3des_rsa_message_th(static_cast<int>(pm.size()), pm.c_str(),
                                                 static_cast<int>(pk.size()), pk.c_str(), kBank, 2,
                                                 date, &mLen, d.m)
            : tolvex_decrypt_3des_rsa_message(static_cast<int>(pm.size()), pm.c_str(),
                                              static_cast<int>(pk.size()), pk.c_str(), kBank, 2,
                                              &mLen, d.m);
  record(date ? "tolvex_decrypt_3des_rsa_message_th" : "tolvex_decrypt_3des_rsa_message", rc, 0,
         rc == 0 && str(d.m, mLen) == padded(secret), "message back");
}

// A missing row reaches the caller as its own code; then the connection
// and the stop.
void finish(Demo &d) {
  int rc = tolvex_encrypt_message_3des("NODEK", 5, "HELLO", &d.aLen, d.a);
  record("  tolvex_encrypt_message_3des, unknown DEK", rc, 133, true, "no row in TP_DEK");
  rc = tolvex_db_connect("localhost", d.settings.database.c_str(), "tolvex_demo", "");
  record("tolvex_db_connect", rc, 0, true, "");
  rc = tolvex_stop();
  record("tolvex_stop", rc, 0, true, "");
}

// The steps in order; a step of the operations with a dated form runs with
// the plain export and then with the _th one.
struct Step {
  void (*once)(Demo &);
  void (*bothForms)(Demo &, const char *date);
};
const Step kSteps[] = {
    {start, nullptr},      {provisioning, nullptr},  {nullptr, dek_messages},
    {nullptr, signatures}, {nullptr, auth_messages}, {nullptr, rsa_messages},
    {finish, nullptr},
};

// Prints the table of rows; the number of rows that failed.
int print_table() {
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
  return failed;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: tolvex_demo   (tolvex.ini through TOLVEX_DIR)\n");
    return argc == 2 && std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
  }
  static Demo demo;
  for (const Step &s : kSteps) {
    if (s.once) s.once(demo);
    if (s.bothForms) {
      for (const char *date : {static_cast<const char *>(nullptr), kDate}) s.bothForms(demo, date);
    }
  }
  return print_table() == 0 ? 0 : 1;
}
