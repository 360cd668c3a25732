// profile.cpp - fuzzes the INI reader (platform::get_private_profile_string)
// on an arbitrary file: every key of tolvex.ini is looked up into buffers of
// the configuration's size and of a size taken from the input.
//
// Input: one byte choosing the entry looked up and the small buffer's size,
// then the file's content.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_env.h"
#include "platform.h"

namespace {

const char *const kEntries[][2] = {
    {"General", "Directorio"},       {"General", "NivelLog"},
    {"HSM", "HSMHost"},              {"HSM", "HSMPort"},
    {"HSM", "HSMTimeout"},           {"Database", "DBConnectAtStartUp"},
    {"Database", "DBConnectionType"}, {"Database", "DBServer"},
    {"Database", "DBName"},          {"Database", "DBUser"},
    {"Database", "DBPassword"},      {"Database", "DBDriver"},
    {"Database", "DBDialect"},       {"Database", "DBPasswordKeyFile"},
    {"Operacion", "UseExplicitLMK"}, {"Operacion", "LMK"},
    {"", ""},                        {" general ", "directorio"},
};

std::string g_path;

void lookup(const char *section, const char *key, unsigned long size) {
  // A buffer of exactly size bytes, so that a write past it is seen.
  std::vector<char> out(size);
  unsigned long n = platform::get_private_profile_string(section, key, "  def  ", out.data(),
                                                         size, g_path.c_str());
  // A value may hold a zero byte of the file: the count is of bytes copied.
  if (n >= size || out[n] != '\0') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_path = fuzzenv::temp_dir() + "/tolvex.ini";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  std::FILE *f = std::fopen(g_path.c_str(), "wb");
  if (!f) std::abort();
  if (size > 1 && std::fwrite(data + 1, 1, size - 1, f) != size - 1) std::abort();
  std::fclose(f);
  // One entry per input (each lookup reads the whole file), and the host.
  const std::size_t count = sizeof kEntries / sizeof kEntries[0];
  const auto &e = kEntries[data[0] % count];
  unsigned long small = static_cast<unsigned long>(data[0] / count) + 1;
  lookup(e[0], e[1], 512);
  lookup(e[0], e[1], small);
  lookup("HSM", "HSMHost", 512);
  return 0;
}
