// The shared library as an application loads it: the five exports resolve
// by name and work; internal routines are not visible.
#include <gtest/gtest.h>

#include "base_frames.h"
#include "support/sys.h"

namespace zelmotest {
namespace {

TEST(Load, FiveExportsByNameAndNothingElse) {
  // Not closed at the end: the log settings live until the process ends,
  // and the leak checker would lose sight of them with the library unmapped.
  static auto *so = new testsys::SharedLib(ZELMO_BASE_SHARED_PATH);
  ASSERT_TRUE(so->ok());
  // The exports' own calling convention (stdcall on Windows).
  using SetKeyfile = int32_t(ZELMO_CALL *)(const char *, zelmo_param **);
  using FreeKeyfile = int32_t(ZELMO_CALL *)(zelmo_param *);
  using Base = int32_t(ZELMO_CALL *)(zelmo_param *, char *);
  using BaseF = int32_t(ZELMO_CALL *)(const char *, char *);
  auto set_keyfile = reinterpret_cast<SetKeyfile>(so->symbol("zelmo_set_keyfileb"));
  auto free_keyfile = reinterpret_cast<FreeKeyfile>(so->symbol("zelmo_free_keyfileb"));
  auto base = reinterpret_cast<Base>(so->symbol("zelmo_base"));
  auto basef = reinterpret_cast<BaseF>(so->symbol("zelmof_base"));
  ASSERT_TRUE(set_keyfile && free_keyfile && base && basef);
  EXPECT_NE(so->symbol("zelmo_setenvb"), nullptr);
  EXPECT_EQ(so->symbol("modulo_seguridad"), nullptr);
  EXPECT_EQ(so->symbol("_ZN5zelmo16modulo_seguridadEPcmPKcmPKhS4_"), nullptr);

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
}

}  // namespace
}  // namespace zelmotest
