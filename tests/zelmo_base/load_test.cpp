// The shared library as an application loads it: the five exports resolve
// by name and work; internal routines are not visible.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "base_frames.h"

namespace zelmotest {
namespace {

TEST(Load, FiveExportsByNameAndNothingElse) {
  void *so = dlopen(ZELMO_BASE_SHARED_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(so, nullptr) << dlerror();
  using SetKeyfile = int32_t (*)(const char *, zelmo_param **);
  using FreeKeyfile = int32_t (*)(zelmo_param *);
  using Base = int32_t (*)(zelmo_param *, char *);
  using BaseF = int32_t (*)(const char *, char *);
  auto set_keyfile = reinterpret_cast<SetKeyfile>(dlsym(so, "zelmo_set_keyfileb"));
  auto free_keyfile = reinterpret_cast<FreeKeyfile>(dlsym(so, "zelmo_free_keyfileb"));
  auto base = reinterpret_cast<Base>(dlsym(so, "zelmo_base"));
  auto basef = reinterpret_cast<BaseF>(dlsym(so, "zelmof_base"));
  ASSERT_TRUE(set_keyfile && free_keyfile && base && basef);
  EXPECT_NE(dlsym(so, "zelmo_setenvb"), nullptr);
  EXPECT_EQ(dlsym(so, "modulo_seguridad"), nullptr);
  EXPECT_EQ(dlsym(so, "_ZN5zelmo16modulo_seguridadEPcmPKcmPKhS4_"), nullptr);

  testutil::TempDir dir;
  std::string key = dir.file("k");
  testutil::write_file(key, "12345678");
  zelmo_param *h = nullptr;
  ASSERT_EQ(set_keyfile(key.c_str(), &h), 0);
  Frame a(1, 1, 1, "CLAVE123" + std::string(8, ' '));
  Frame b(1, 1, 1, "CLAVE123" + std::string(8, ' '));
  EXPECT_EQ(base(h, a.b), 0);
  EXPECT_EQ(basef(key.c_str(), b.b), 0);
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(free_keyfile(h), 0);
  // Not closed: the log settings live until the process ends, and the leak
  // checker would lose sight of them with the library unmapped.
}

}  // namespace
}  // namespace zelmotest
