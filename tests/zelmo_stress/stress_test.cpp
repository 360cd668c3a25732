// Many threads on one shared key handle: every operation family through the
// exports of libzelmo_intstd (and files through raw frames of libzelmo_base),
// each result compared with the one computed before the threads start,
// while another thread keeps changing the log directory and level and opens,
// uses and frees handles of its own. Built with ThreadSanitizer it also
// shows the races.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/util.h"
#include "support/sys.h"
#include "support/zelmo_frames.h"
#include "zelmo.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::string;
using testsys::join;


using testutil::read_file;
using testutil::write_file;
using zelmotest::file_frame;
using zelmotest::Frame;

// Deterministic upper-case text, so a repeated run gets the same input. With seed 0 it begins
// AHOVC, with seed 1 it begins at N. As 7 and 26 share no factor, the bytes pass through the whole
// alphabet before repeating after 26.
Bytes pattern(std::size_t n, unsigned seed) {
  Bytes b(n, '\0');
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>('A' + (i * 7 + seed * 13) % 26);
  return b;
}

// What one worker sends, and every answer expected for it.
struct Work {
  // The file names carry the worker's number. Workers share one directory but not a file, so a
  // wrong file result points at the module and not at the test.
  std::string file_dir, mac_file, crypt_file;
  // Eight characters and a NUL. The password calls write their answer over their input, so
  // run_round works on copies and this one stays as it was.
  char pwd[9];
  Bytes src, record, data, seal_in, crypt_plain;
  // Expected.
  Bytes stored, iw_form, rebased, mac1, rec2, cipher, sealed, macf, crypt_cipher;
};

// Each worker has an Outcome of its own and the main thread reads it after the join, so neither
// the counter nor the string needs a lock.
struct Outcome {
  int failures = 0;
  std::string first;
  void check(bool ok, const char *what) {
    if (ok) return;
    // Later failures are only counted: the first label is the useful one, since one bad answer
    // often makes the following checks fail too.
    if (failures++ == 0) first = what;
  }
};

// Runs every operation once; with expect == nullptr it records the answers
// into w (the reference run), else it compares with them.
void run_round(zelmo_param *h, Work &w, Outcome *o) {
  const bool record = o == nullptr;
  Outcome dummy;
  Outcome &out = record ? dummy : *o;
  const int32_t sl = static_cast<int32_t>(w.src.size());

  // Passwords: stored form, check (right and wrong), input-key form,
  // re-encipherment.
  char pwd[9];
  std::memcpy(pwd, w.pwd, 9);
  out.check(zelmo_generar_cryppass(h, 1, 1, pwd, 0, 0, nullptr) == 0, "generar ext 1");
  Bytes stored(pwd, 8);
  std::memcpy(pwd, w.pwd, 9);
  out.check(zelmo_generar_cryppass(h, 2, 1, pwd, 1, sl, w.src.data()) == 0, "generar ext 2");
  Bytes iw(pwd, 8);
  out.check(zelmo_validar_cryppass(h, 1, 1, w.pwd, stored.data(), 0, 0, nullptr) == 0,
            "validar right");
  char wrong[9];
  std::memcpy(wrong, w.pwd, 9);
  wrong[3] ^= 1;
  out.check(zelmo_validar_cryppass(h, 1, 1, wrong, stored.data(), 0, 0, nullptr) == 1,
            "validar wrong");
  char rebased[8];
  out.check(zelmo_cambiar_basepass(h, 1, 1, stored.data(), rebased, 1, sl, w.src.data()) == 0,
            "cambiar_basepass");

  // Record MACs: DES without a slot, MD2 with a slot, and their checks.
  char mac1[8];
  Bytes rec(w.record);
  out.check(zelmo_gen_mac_registro(h, 1, 1, 0, &rec[0], static_cast<int32_t>(rec.size()), -1,
                                   mac1) == 0,
            "gen_mac_registro 1");
  out.check(zelmo_val_mac_registro(h, 1, 1, 0, rec.data(), static_cast<int32_t>(rec.size()), -1,
                                   mac1) == 0,
            "val_mac_registro 1");
  Bytes rec2(w.record);
  out.check(zelmo_gen_mac_registro(h, 1, 2, 0, &rec2[0], static_cast<int32_t>(rec2.size()), 20,
                                   nullptr) == 0,
            "gen_mac_registro 2");
  out.check(zelmo_val_mac_registro(h, 1, 2, 0, rec2.data(), static_cast<int32_t>(rec2.size()),
                                   20, nullptr) == 0,
            "val_mac_registro 2");

  // Data there and back.
  char cipher[64];
  int32_t clen = sizeof cipher;
  out.check(zelmo_encriptar_data(h, 1, static_cast<int32_t>(w.data.size()), w.data.data(), &clen,
                                 cipher) == 0,
            "encriptar_data");
  char plain[64];
  int32_t plen = sizeof plain;
  out.check(zelmo_descifrar_data(h, 1, clen, cipher, &plen, plain) == 0, "descifrar_data");
  Bytes padded(w.data);
  padded.resize((w.data.size() + 7) / 8 * 8, ' ');
  out.check(Bytes(plain, static_cast<std::size_t>(plen)) == padded, "data round trip");

  // MAC and encipher a record, then back.
  char seal[128] = {0};
  std::memcpy(seal, w.seal_in.data(), w.seal_in.size());
  int32_t slen = static_cast<int32_t>(w.seal_in.size());
  out.check(zelmo_mac_y_encriptar(h, 1, 1, 0, &slen, seal, 0, nullptr) == 0, "mac_y_encriptar");
  Bytes sealed(seal, static_cast<std::size_t>(slen));
  out.check(zelmo_descifra_y_mac(h, 1, 1, 0, &slen, seal, 0, nullptr) == 0, "descifra_y_mac");
  out.check(Bytes(seal, w.seal_in.size()) == w.seal_in, "sealed round trip");

  // File MAC of this worker's own file, with the MAC beside it.
  char macf[8];
  out.check(zelmo_gen_mac_archivo(h, 1, 0, w.file_dir.c_str(), w.mac_file.c_str(), -1, macf) == 0,
            "gen_mac_archivo");
  out.check(zelmo_val_mac_archivo(h, 1, 0, w.file_dir.c_str(), w.mac_file.c_str(), -1, macf) == 0,
            "val_mac_archivo");

  // Encipher this worker's file in place (11), decipher it beside (12).
  const std::string path = join(w.file_dir, w.crypt_file);
  write_file(path, w.crypt_plain);
  Frame enc = file_frame(11, w.file_dir, w.crypt_file);
  out.check(zelmo_base(h, enc.b.data()) == 0, "function 11");
  Bytes crypt_cipher = read_file(path);
  Frame dec = file_frame(12, w.file_dir, w.crypt_file);
  out.check(zelmo_base(h, dec.b.data()) == 0, "function 12");
  out.check(read_file(path + ".ucf") == w.crypt_plain, "file round trip");

  if (record) {
    w.stored = stored;
    w.iw_form = iw;
    w.rebased = Bytes(rebased, 8);
    w.mac1 = Bytes(mac1, 8);
    w.rec2 = rec2;
    w.cipher = Bytes(cipher, static_cast<std::size_t>(clen));
    w.sealed = sealed;
    w.macf = Bytes(macf, 8);
    w.crypt_cipher = crypt_cipher;
    return;
  }
  out.check(stored == w.stored, "stored form");
  out.check(iw == w.iw_form, "input-key form");
  out.check(Bytes(rebased, 8) == w.rebased, "rebased password");
  out.check(Bytes(mac1, 8) == w.mac1, "record MAC 1");
  out.check(rec2 == w.rec2, "record with MAC 2");
  out.check(Bytes(cipher, static_cast<std::size_t>(clen)) == w.cipher, "ciphertext");
  out.check(sealed == w.sealed, "sealed record");
  out.check(Bytes(macf, 8) == w.macf, "file MAC");
  out.check(crypt_cipher == w.crypt_cipher, "enciphered file");
}

// Every line of the module's logs is either a header or a message line that
// follows one: lines of different threads never interleave.
int count_torn_lines(const std::string &dir, int *lines) {
  // A directory that can't be opened sets ec and yields no entries, so it adds nothing to either
  // count.
  int torn = 0;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind("zel", 0) != 0) continue;
    std::istringstream in(read_file(e.path().string()));
    std::string line;
    // Starts over for each file, as every log file has to open with a header.
    bool expect_message = false;
    while (std::getline(in, line)) {
      ++*lines;
      bool message = line.rfind("==>", 0) == 0;
      bool header = line.size() > 40 && line.find("zelmobas") != std::string::npos;
      // Two headers in a row count one torn line, because the second stands where a message was
      // due. Two messages in a row also count one, because the second has no header before it.
      if (expect_message ? !message : !header) ++torn;
      // Follows the line actually seen and not the one expected, so a single torn line doesn't
      // make all the following ones count as torn.
      expect_message = header;
    }
  }
  return torn;
}

TEST(ZelmoStress, SharedHandleUnderConcurrentSetenvAndHandles) {
  const std::string dir = testsys::make_temp_dir("zelmo-stress-");
  ASSERT_FALSE(dir.empty());
  const std::string log_a = join(dir, "logA"), log_b = join(dir, "logB");
  ASSERT_TRUE(fs::create_directory(log_a));
  ASSERT_TRUE(fs::create_directory(log_b));
  // The two key files differ, so an answer computed under the wrong handle's key shows up as a
  // difference from its reference.
  write_file(join(dir, "one.key"), Bytes("\x13\x57\x9B\xDF\x24\x68\xAC\xE0", 8));
  write_file(join(dir, "two.key"), Bytes("\x02\x46\x8A\xCE\x13\x57\x9B\xDF", 8));
  ASSERT_EQ(zelmo_setenv(0, log_a.c_str(), 'E'), 0);

  zelmo_param *h = nullptr;
  ASSERT_EQ(zelmo_set_keyfile(join(dir, "one.key").c_str(), &h), 0);

  const int kThreads = 6;
  const int kRounds = 25;
  // Sized once before any thread starts and not resized afterwards, so the references into it stay
  // valid.
  std::vector<Work> work(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    Work &w = work[t];
    w.file_dir = dir;
    w.mac_file = "mac" + std::to_string(t);
    w.crypt_file = "crypt" + std::to_string(t);
    // Always eight characters: "pw" and six digits, for example 5 * 7919 gives "pw039595".
    std::snprintf(w.pwd, sizeof w.pwd, "pw%06d", t * 7919);
    w.src = pattern(200, static_cast<unsigned>(t));
    // Lengths grow with t, so the workers end at different places in an 8-byte block: 100 to 105
    // leave remainders 4, 5, 6, 7, 0 and 1.
    w.record = pattern(100 + static_cast<std::size_t>(t), static_cast<unsigned>(t) + 1);
    w.data = pattern(50 + static_cast<std::size_t>(t), static_cast<unsigned>(t) + 2);
    w.seal_in = pattern(30 + static_cast<std::size_t>(t), static_cast<unsigned>(t) + 3);
    // Worker 0 has 40000 bytes, a whole number of blocks; the others, such as 40003 or 40006, end
    // in a partial one.
    w.crypt_plain = pattern(40000 + 3 * static_cast<std::size_t>(t), static_cast<unsigned>(t) + 4);
    write_file(join(dir, w.mac_file), pattern(5000 + static_cast<std::size_t>(t), 9));
    run_round(h, w, nullptr);  // the reference answers, one thread
  }
  // The other handle's reference: function 1 on key file two.
  char other_ref[9] = "otherpw1";
  {
    zelmo_param *h2 = nullptr;
    ASSERT_EQ(zelmo_set_keyfile(join(dir, "two.key").c_str(), &h2), 0);
    ASSERT_EQ(zelmo_generar_cryppass(h2, 1, 1, other_ref, 0, 0, nullptr), 0);
    ASSERT_EQ(zelmo_free_keyfile(h2), 0);
  }

  // Tells the environment thread when to stop: each worker takes one off after its last round, so
  // the disturbance lasts as long as any worker runs.
  std::atomic<int> running{kThreads};
  std::vector<Outcome> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; everything else is captured by
    // reference and outlives the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) run_round(h, work[t], &outcomes[t]);
      running.fetch_sub(1);
    });
  }
  // The environment thread: directory, level, and handles of its own.
  int env_calls = 0, env_failures = 0;
  // The two counters are plain ints: only this thread changes them, and the main thread reads them
  // after the join.
  std::thread env([&] {
    const char levels[] = {'D', 'i', 'E', 'w'};
    while (running.load() > 0) {
      const std::string &d = env_calls % 2 ? log_b : log_a;
      // Directory and level change together: 'D' and 'E' go with logA, 'i' and 'w' with logB. The
      // mixed case also requires that lower-case levels are accepted.
      if (zelmo_setenv(0, d.c_str(), levels[env_calls % 4]) != 0) ++env_failures;
      zelmo_param *h2 = nullptr;
      if (zelmo_set_keyfile(join(dir, "two.key").c_str(), &h2) != 0) {
        ++env_failures;
      } else {
        char p[9] = "otherpw1";
        if (zelmo_generar_cryppass(h2, 1, 1, p, 0, 0, nullptr) != 0 ||
            std::memcmp(p, other_ref, 8) != 0)
          ++env_failures;
        if (zelmo_free_keyfile(h2) != 0) ++env_failures;
      }
      ++env_calls;
    }
  });
  for (std::thread &t : threads) t.join();
  env.join();

  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(outcomes[t].failures, 0) << "thread " << t << ": first failure " << outcomes[t].first;
  EXPECT_EQ(env_failures, 0);
  // Zero would mean that the environment thread never got a turn and the workers ran undisturbed.
  EXPECT_GT(env_calls, 0);
  EXPECT_EQ(zelmo_free_keyfile(h), 0);
  // Moves the log out of the test's directory first, so the two log directories are at rest while
  // they are counted and then removed.
  zelmo_setenv(0, testsys::temp_base().c_str(), 'E');

  int lines = 0;
  int torn = count_torn_lines(log_a, &lines) + count_torn_lines(log_b, &lines);
  EXPECT_EQ(torn, 0) << "of " << lines << " log lines";
  std::printf("%d threads x %d rounds of 23 operations, %d environment rounds, %d log lines\n",
              kThreads, kRounds, env_calls, lines);
  testsys::remove_tree(dir);
  EXPECT_FALSE(fs::exists(dir));
}

// Function 13 from several threads at once in one directory: each call
// leaves a whole result in "kuvobtmp.xlt" (the last one wins), never a mix
// of two, and no temporary file is left behind.
TEST(ZelmoStress, ConcurrentReencipherIntoTheSameOutputLeavesAWholeResult) {
  const std::string dir = testsys::make_temp_dir("zelmo-stress-");
  ASSERT_FALSE(dir.empty());
  write_file(join(dir, "one.key"), Bytes("\x13\x57\x9B\xDF\x24\x68\xAC\xE0", 8));
  zelmo_param *h = nullptr;
  ASSERT_EQ(zelmo_set_keyfile(join(dir, "one.key").c_str(), &h), 0);
  // The working directory belongs to the whole process, so it is changed before the threads start
  // and restored after the last join.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir);

  const int kThreads = 4;
  auto frame13 = [&](int t) {
    std::vector<char> b(ZELMO_FRAME_SIZE, 0);
    std::memcpy(b.data(), "130101", 6);
    std::memcpy(b.data() + 6,
                "3210456789ABCDEFFEDCBA98765432101032547698BADCFEA1B2C3D4E5F60718", 64);
    std::memcpy(b.data() + 70, "00000", 5);
    // As in FileFrame, the count of bytes from offset 80 on: 64 characters, then 60 for the
    // directory and 20 for the name.
    std::memcpy(b.data() + 75, "00144", 5);
    std::memcpy(b.data() + 80,
                "0F1E2D3C4B5A697813579BDF02468ACE2301674589ABCDEFFFEEDDCCBBAA9988", 64);
    std::memset(b.data() + 144, ' ', 80);
    std::memcpy(b.data() + 144, dir.data(), dir.size());
    std::string name = "in" + std::to_string(t);
    std::memcpy(b.data() + 204, name.data(), name.size());
    return b;
  };
  std::vector<Bytes> expected(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    write_file(join(dir, "in" + std::to_string(t)), pattern(120000, static_cast<unsigned>(t)));
    std::vector<char> b = frame13(t);
    ASSERT_EQ(zelmo_base(h, b.data()), 0);
    // Read after each call, because the next one replaces the same output file.
    expected[t] = read_file(join(dir, "kuvobtmp.xlt"));
  }
  for (int round = 0; round < 4; ++round) {
    // Starts at -1, so an entry that no thread has set can't pass for success.
    std::vector<int> rc(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // Each thread builds its own frame, so the handle and the output name are what the calls
        // share.
        std::vector<char> b = frame13(t);
        rc[t] = zelmo_base(h, b.data());
      });
    for (std::thread &t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(rc[t], 0) << t;
    Bytes out = read_file(join(dir, "kuvobtmp.xlt"));
    bool whole = false;
    // The result must equal one reference in full; a file begun by one call and finished by
    // another matches none.
    for (const Bytes &e : expected) whole = whole || out == e;
    EXPECT_TRUE(whole) << "round " << round;
  }
  // Leaves the directory before it is removed.
  fs::current_path(cwd);
  // Counts names with ".tmp" in them. The result's own name has "tmp" without the dot before it,
  // so it isn't counted.
  int leftovers = 0;
  for (const auto &e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".tmp") != std::string::npos) ++leftovers;
  EXPECT_EQ(leftovers, 0);
  ASSERT_TRUE(fs::exists(join(dir, "kuvobtmp.xlt")));
  // Owner-only where files have modes (on Windows the directory's ACL).
  if (testsys::has_file_modes()) {
    // The mask drops the file-type bits and keeps the permissions.
    EXPECT_EQ(testsys::file_mode(join(dir, "kuvobtmp.xlt")) & 0777, 0600);
  }
  EXPECT_EQ(zelmo_free_keyfile(h), 0);
  testsys::remove_tree(dir);
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
