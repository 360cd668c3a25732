// libzelmo_intstd loaded the way an application loads it: by path at run
// time, every export found by its plain name, and one round of operations
// through the found addresses (which only works when the library's imports
// from libzelmo_base are bound).
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "common/util.h"
#include "dynlib.h"
#include "handle.h"
#include "zelmo.h"

namespace {

// Both tests work from this table: one compares it with the .def file, the other looks up each
// entry in the loaded library, so a new export has to be added here as well.
const char *const kExports[] = {
    "zelmo_set_keyfile", "zelmo_free_keyfile", "zelmo_setenv",
    "zelmo_generar_cryppass", "zelmof_generar_cryppass",
    "zelmo_validar_cryppass", "zelmof_validar_cryppass",
    "zelmo_cambiar_basepass", "zelmof_cambiar_basepass",
    "zelmo_gen_mac_registro", "zelmof_gen_mac_registro",
    "zelmo_val_mac_registro", "zelmof_val_mac_registro",
    "zelmo_gen_mac_reg_dominio", "zelmof_gen_mac_reg_dominio",
    "zelmo_val_mac_reg_dominio", "zelmof_val_mac_reg_dominio",
    "zelmo_gen_mac_archivo", "zelmof_gen_mac_archivo",
    "zelmo_val_mac_archivo", "zelmof_val_mac_archivo",
    "zelmo_encriptar_data", "zelmof_encriptar_data",
    "zelmo_descifrar_data", "zelmof_descifrar_data",
    "zelmo_descifrar_data2", "zelmof_descifrar_data2",
    "zelmo_cambiar_basedata", "zelmof_cambiar_basedata",
    "zelmo_mac_y_encriptar", "zelmof_mac_y_encriptar",
    "zelmo_descifra_y_mac", "zelmof_descifra_y_mac",
};

// Reads the .def file word by word and compares sets, so order does not matter. If the file cannot
// be opened, the listed set stays empty and the comparison fails.
TEST(IntstdLoad, TheWindowsExportListNamesTheSameFunctions) {
  std::ifstream def(std::string(TOLVEX_SOURCE_DIR) + "/libzelmo_intstd/zelmo_intstd.def");
  std::set<std::string> listed, want(std::begin(kExports), std::end(kExports));
  std::string word;
  // Decorated stdcall names ("name@bytes"), exported under the plain name.
  while (def >> word)
    if (word.rfind("zelmo", 0) == 0) listed.insert(word.substr(0, word.find('@')));
  EXPECT_EQ(want, listed);
  // A name repeated in the table would collapse in the set and pass the comparison above; the
  // count exposes it.
  EXPECT_EQ(33u, want.size());
}

// F comes from decltype of the declared function, which is not evaluated, so the test takes its
// signatures from the header without linking against the exports.
template <typename F>
F find(void *lib, const char *name) {
  return reinterpret_cast<F>(platform::dynlib_symbol(lib, name));
}

TEST(IntstdLoad, EveryExportResolvesAndWorks) {
  void *lib = platform::dynlib_open(ZELMO_INTSTD_SO);
  ASSERT_NE(nullptr, lib) << platform::dynlib_error();
  for (const char *name : kExports)
    EXPECT_NE(nullptr, platform::dynlib_symbol(lib, name)) << name;
  // The mangled C++ name of the internal execute(Request &, const Target &) must stay hidden.
  EXPECT_EQ(nullptr, platform::dynlib_symbol(lib, "_ZN12zelmo_intstd7executeERNS_7RequestERKNS_6TargetE"));

  testutil::TempDir dir;
  const unsigned char master[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char enc[8];
  zelmo::encipher_master_key(master, enc);
  const std::string keyfile = dir.file("k.key");
  // The explicit length of 8 keeps any zero byte in the enciphered key.
  testutil::write_file(keyfile, std::string(reinterpret_cast<char *>(enc), 8));

  auto setenv = find<decltype(&zelmo_setenv)>(lib, "zelmo_setenv");
  auto open = find<decltype(&zelmo_set_keyfile)>(lib, "zelmo_set_keyfile");
  auto close = find<decltype(&zelmo_free_keyfile)>(lib, "zelmo_free_keyfile");
  auto gen = find<decltype(&zelmo_generar_cryppass)>(lib, "zelmo_generar_cryppass");
  auto val = find<decltype(&zelmof_validar_cryppass)>(lib, "zelmof_validar_cryppass");
  auto enc_data = find<decltype(&zelmof_encriptar_data)>(lib, "zelmof_encriptar_data");
  auto dec_data = find<decltype(&zelmo_descifrar_data)>(lib, "zelmo_descifrar_data");
  // Stops here if a lookup gave null, before anything is called through it.
  ASSERT_TRUE(setenv && open && close && gen && val && enc_data && dec_data);

  EXPECT_EQ(0, setenv(0, dir.path().c_str(), 'E'));
  zelmo_param *h = nullptr;
  ASSERT_EQ(0, open(keyfile.c_str(), &h));
  char pwd[16] = "Clave123";
  // Replaces the clear password in pwd with its cryptogram, which the checks below pass as the
  // stored value.
  ASSERT_EQ(0, gen(h, 1, 1, pwd, 0, 0, nullptr));
  EXPECT_EQ(0, val(keyfile.c_str(), 1, 1, "Clave123", pwd, 0, 0, nullptr));
  EXPECT_EQ(1, val(keyfile.c_str(), 1, 1, "Clave124", pwd, 0, 0, nullptr));
  char c[16], p[16];
  // Capacities on entry, lengths on return.
  int32_t cl = sizeof c, pl = sizeof p;
  ASSERT_EQ(0, enc_data(keyfile.c_str(), 1, 5, "HELLO", &cl, c));
  // Enciphered by key file path and deciphered through the handle, so both forms must reach the
  // same key.
  ASSERT_EQ(0, dec_data(h, 1, cl, c, &pl, p));
  // The 5 characters were padded with spaces to a full 8-byte block, and deciphering keeps the
  // padding.
  EXPECT_EQ("HELLO   ", std::string(p, static_cast<std::size_t>(pl)));
  // The handle is released while the library's code is still loaded.
  EXPECT_EQ(0, close(h));
  platform::dynlib_close(lib);
}

}  // namespace
