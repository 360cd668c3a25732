// zelmo_intstd_demo run as a program: every row of its round, with a key
// file and without one, and its exit status.
// Only where the demo is built for the host (not in the Windows stage).
#ifdef ZELMO_INTSTD_DEMO_PATH

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "common/util.h"
#include "handle.h"

namespace {

struct DemoRun {
  int status = -1;
  std::string out, err;
};

DemoRun run_demo(const std::string &args, const testutil::TempDir &dir) {
  DemoRun r;
  const std::string cmd = std::string(ZELMO_INTSTD_DEMO_PATH) + " " + args + " >" +
                          dir.file("out") + " 2>" + dir.file("err") + " </dev/null";
  int st = std::system(cmd.c_str());
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = testutil::read_file(dir.file("out"));
  r.err = testutil::read_file(dir.file("err"));
  return r;
}

// The rows of one round; every row ok, or every row with the given result.
std::string round_rows(const char *via, bool ok) {
  struct Step {
    const char *name;
    int want;
  } const steps[] = {
      {"password encipher (ext 1)", 0},
      {"password validate", 0},
      {"wrong password refused", 1},
      {"password re-encipher to domain 1", 0},
      {"input-key form validates", 0},
      {"password re-encipher back", 0},
      {"record MAC generate (ext 2, MD2, dom 5)", 0},
      {"record MAC validate", 0},
      {"changed record refused", 1},
      {"file MAC generate", 0},
      {"file MAC validate", 0},
      {"changed file refused", 1},
      {"data encipher (10 bytes)", 0},
      {"data decipher", 0},
      {"MAC and encipher (3 bytes)", 0},
      {"decipher and MAC", 0},
  };
  std::string out;
  char line[160];
  for (const Step &s : steps) {
    std::snprintf(line, sizeof line, "%-7s %-40s rc=%-4d expected=%-4d %s\n", via, s.name,
                  ok ? s.want : 113, s.want, ok ? "ok" : "FAILED");
    out += line;
  }
  return out;
}

TEST(IntstdDemo, EveryRowOfTheRoundAndTheExitStatus) {
  testutil::TempDir dir;
  const unsigned char master[8] = {0x13, 0x57, 0x9B, 0xDF, 0x02, 0x46, 0x8A, 0xCE};
  unsigned char enc[8];
  zelmo::encipher_master_key(master, enc);
  testutil::write_file(dir.file("zelmo.key"), std::string(reinterpret_cast<char *>(enc), 8));

  DemoRun r = run_demo(dir.file("zelmo.key") + " " + dir.path(), dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "handle  open key handle                          rc=0    expected=0    ok\n" +
                round_rows("handle", true) +
                "handle  free key handle                          rc=0    expected=0    ok\n" +
                round_rows("keyfile", true) + "zelmo_intstd round ok\n");

  // Without a key file every call fails, and the handle round is skipped.
  r = run_demo(dir.file("missing.key") + " " + dir.path(), dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "handle  open key handle                          rc=113  expected=0    FAILED\n" +
                round_rows("keyfile", false) + "zelmo_intstd round FAILED\n");

  r = run_demo(dir.file("zelmo.key"), dir);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "usage: zelmo_intstd_demo KEYFILE WORKDIR\n");
}

}  // namespace

#endif
