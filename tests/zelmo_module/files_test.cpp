// The security module's file commands on files in a temporary directory:
// MACs with and without a slot (also across a 16384-byte chunk boundary),
// encipherment with the tail mask, re-encipherment, and the file errors.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "md2.h"
#include "sm.h"
#include "sm_files.h"
#include "zelmo_settings.h"

using smtest::Answer;
using smtest::Bytes;
using smtest::Cmd;
using testutil::hex;

namespace {

const unsigned char kLmk[8] = {0x0E, 0x32, 0x92, 0x32, 0xEA, 0x6D, 0x0D, 0x73};
const unsigned char kLmk2[8] = {0x10, 0x86, 0x91, 0x15, 0x19, 0x19, 0x10, 0x1F};
const unsigned char kK[8] = {0x04, 0xB9, 0x15, 0xBA, 0x43, 0xFE, 0xB5, 0xB6};
const unsigned char kK2[8] = {0x01, 0x13, 0xB9, 0x70, 0xFD, 0x34, 0xF2, 0xCE};

class ModuleFiles : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  std::string field() const { return smtest::key_field(kLmk, kK); }
  std::string path(const std::string &name) const { return dir.file(name); }

  Cmd file_cmd(const char *name_code, const std::string &name) const {
    Cmd c(name_code);
    c.add(field()).padded(dir.path(), 60).padded(name, 20);
    return c;
  }
  Answer mu(const std::string &name, const std::string &pos) const {
    return smtest::run(Cmd("gmafMU").add(field()).padded(dir.path(), 60).padded(name, 20).add(pos),
                       kLmk, kLmk2);
  }
  Answer mw(const std::string &name, const std::string &pos, const std::string &mac) const {
    return smtest::run(
        Cmd("vmafMW").add(field()).padded(dir.path(), 60).padded(name, 20).add(pos).add(mac), kLmk,
        kLmk2);
  }
};

// The DES MAC the module must give for a file's data stream: OpenSSL's
// DES-CBC over ceil((size - 8) / 8) blocks of it.
std::string expected_file_mac(const Bytes &stream, std::size_t size) {
  std::size_t blocks = size > 8 ? (size - 8 + 7) / 8 : 0;
  Bytes covered(stream.begin(), stream.begin() + static_cast<long>(std::min(stream.size(), blocks * 8)));
  covered.resize(blocks * 8, 0);
  return smtest::ossl_mac(kK, covered);
}

Bytes without_slot(const Bytes &file, std::size_t pos) {
  Bytes s(file.begin(), file.begin() + static_cast<long>(pos));
  s.insert(s.end(), file.begin() + static_cast<long>(pos + 8), file.end());
  return s;
}

TEST_F(ModuleFiles, DesMacPositionZeroNeedsNineBytes) {
  smtest::write_bytes(path("eight"), smtest::seq(8));
  EXPECT_EQ(mu("eight", "00000").head(), "gmafMV93");

  Bytes nine = smtest::seq(9, 4);
  smtest::write_bytes(path("nine"), nine);
  Answer a = mu("nine", "00000");
  ASSERT_EQ(a.head(), "gmafMV00");
  // The MAC covers the 9th byte, zero-padded to one block.
  Bytes one = {nine[8], 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(a.text(8, 8), smtest::ossl_mac(kK, one));
  Bytes after = smtest::read_bytes(path("nine"));
  EXPECT_EQ(std::string(after.begin(), after.begin() + 8), a.text(8, 8));
  EXPECT_EQ(after[8], nine[8]);
  // The slot is never part of the MAC: it verifies from the file and
  // regenerating gives the same MAC.
  EXPECT_EQ(mw("nine", "00000", "????????").head(), "vmafMX00");
  EXPECT_EQ(mu("nine", "00000").text(8, 8), a.text(8, 8));
}

TEST_F(ModuleFiles, MacSlotAcrossChunkBoundary) {
  // Slot positions at, just before and across the 16384-byte boundary.
  for (std::size_t pos : {std::size_t{16380}, std::size_t{16384}, std::size_t{16376}, std::size_t{0}}) {
    SCOPED_TRACE(pos);
    Bytes file = smtest::seq(40003, static_cast<unsigned>(pos));
    smtest::write_bytes(path("big"), file);
    Answer a = mu("big", [&] {
      char t[8];
      std::snprintf(t, sizeof t, "%05zu", pos);
      return std::string(t);
    }());
    ASSERT_EQ(a.head(), "gmafMV00");
    EXPECT_EQ(a.text(8, 8), expected_file_mac(without_slot(file, pos), file.size()));
  }
}

TEST_F(ModuleFiles, DesMacWithoutPositionComparesWithGivenMac) {
  Bytes file = smtest::seq(20, 9);
  smtest::write_bytes(path("rec"), file);
  Answer a = mu("rec", "XXXXX");
  ASSERT_EQ(a.head(), "gmafMV00");
  // Without a slot the MAC still covers ceil((20 - 8) / 8) = 2 blocks.
  EXPECT_EQ(a.text(8, 8), expected_file_mac(file, file.size()));
  EXPECT_EQ(smtest::read_bytes(path("rec")), file);  // not written into the file
  EXPECT_EQ(mw("rec", "XXXXX", a.text(8, 8)).head(), "vmafMX00");
  std::string wrong = a.text(8, 8);
  wrong[3] = wrong[3] == '0' ? '1' : '0';
  EXPECT_EQ(mw("rec", "XXXXX", wrong).head(), "vmafMX01");
}

TEST_F(ModuleFiles, Md2MacOfFileEqualsMd2OfStreamUnderDecipheredTable) {
  Bytes table(256);
  for (int i = 0; i < 256; ++i) table[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i * 5 + 1);
  Bytes file = smtest::seq(20000, 2);
  smtest::write_bytes(path("m"), file);
  auto mq = [&](const std::string &pos) {
    return smtest::run(Cmd("gmafMQ").add(table).padded(dir.path(), 60).padded("m", 20).add(pos),
                       kLmk, kLmk2);
  };
  auto ms = [&](const std::string &pos, const Bytes &mac) {
    return smtest::run(
        Cmd("vmafMS").add(table).padded(dir.path(), 60).padded("m", 20).add(pos).add(mac), kLmk,
        kLmk2);
  };
  // Reference: the table with bytes 20-27 and 200-207 deciphered under LMK.
  Bytes t = table;
  Bytes p1 = smtest::ecb_dec(kLmk, Bytes(t.begin() + 20, t.begin() + 28));
  Bytes p2 = smtest::ecb_dec(kLmk, Bytes(t.begin() + 200, t.begin() + 208));
  std::copy(p1.begin(), p1.end(), t.begin() + 20);
  std::copy(p2.begin(), p2.end(), t.begin() + 200);
  // ... and then ranked into a permutation.
  Bytes ranked(256);
  zelmo::md2_rank_table(t.data(), ranked.data());
  auto md2_of = [&](const Bytes &s) {
    zelmo::Md2 md2(ranked.data());
    md2.update(s.data(), s.size());
    unsigned char d[16];
    md2.final(d);
    return Bytes(d, d + 8);
  };

  Answer none = mq("XXXXX");
  ASSERT_EQ(none.head(), "gmafMR00");
  EXPECT_EQ(none.bytes(8, 8), md2_of(file));
  EXPECT_EQ(ms("XXXXX", none.bytes(8, 8)).head(), "vmafMT00");

  Answer slot = mq("16380");
  ASSERT_EQ(slot.head(), "gmafMR00");
  EXPECT_EQ(slot.bytes(8, 8), md2_of(without_slot(file, 16380)));
  EXPECT_EQ(ms("16380", Bytes(8, '?')).head(), "vmafMT00");
  // A changed byte outside the slot is detected.
  Bytes changed = smtest::read_bytes(path("m"));
  changed[19999] ^= 1;
  smtest::write_bytes(path("m"), changed);
  EXPECT_EQ(ms("16380", Bytes(8, '?')).head(), "vmafMT01");
}

TEST_F(ModuleFiles, FileMacErrors) {
  smtest::write_bytes(path("f"), smtest::seq(30));
  EXPECT_EQ(mu("", "XXXXX").head(), "gmafMV90");        // empty name
  {
    // The open failure is logged by the MAC routine of the method.
    smtest::LogCapture log;
    EXPECT_EQ(mu("missing", "XXXXX").head(), "gmafMV91");
    Answer mq = smtest::run(
        Cmd("gmafMQ").add(Bytes(256, 7)).padded(dir.path(), 60).padded("missing", 20).add("XXXXX"),
        kLmk, kLmk2);
    EXPECT_EQ(mq.head(), "gmafMR91");
    std::string text = log.text();
    EXPECT_NE(text.find("==>genera_mac_file :error al abrir el archivo " + path("missing")),
              std::string::npos) << text;
    EXPECT_NE(text.find("==>genera_mac_file_md2 :error al abrir el archivo " + path("missing")),
              std::string::npos) << text;
  }
  EXPECT_EQ(mu("f", "00023").head(), "gmafMV93");       // 23 + 8 > 30
  EXPECT_EQ(mu("f", "00022").head(), "gmafMV00");       // exactly fits
  // The same name in a directory that does not exist does not open.
  Answer a = smtest::run(
      Cmd("gmafMU").add(field()).padded(dir.path() + "/nodir", 60).padded("f", 20).add("XXXXX"),
      kLmk, kLmk2);
  EXPECT_EQ(a.head(), "gmafMV91");
}

// ZG on 20 bytes: two ECB blocks, then the last 4 bytes XORed with the
// first four mask bytes; the file keeps its name and no ".cif" remains; ZI
// restores the content into "<name>.ucf".
TEST_F(ModuleFiles, EncipherTwentyBytesAndBack) {
  Bytes plain = smtest::seq(20, 7);
  smtest::write_bytes(path("doc"), plain);
  smtest::LogCapture log;
  ASSERT_EQ(smtest::run(file_cmd("efilZG", "doc"), kLmk, kLmk2).head(), "efilZH00");
  Bytes c = smtest::read_bytes(path("doc"));
  ASSERT_EQ(c.size(), 20u);
  EXPECT_EQ(Bytes(c.begin(), c.begin() + 16),
            smtest::ecb_enc(kK, Bytes(plain.begin(), plain.begin() + 16)));
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(c[static_cast<std::size_t>(16 + i)],
              plain[static_cast<std::size_t>(16 + i)] ^ zelmo::settings::kTailMask[i]);
  EXPECT_NE(::access(path("doc.cif").c_str(), F_OK), 0);

  ASSERT_EQ(smtest::run(file_cmd("dfilZI", "doc"), kLmk, kLmk2).head(), "dfilZJ00");
  EXPECT_EQ(smtest::read_bytes(path("doc.ucf")), plain);
  EXPECT_EQ(smtest::read_bytes(path("doc")), c);  // ZI leaves the input alone
  // ZI opens its output with the same log line as ZG, under its own name;
  // ZG names the fresh file it writes before it takes the original's name.
  std::string text = log.text();
  EXPECT_NE(text.find("==>encripfile :encrypfile: Abriendo archivo output[" + path("doc.cif.")),
            std::string::npos) << text;
  EXPECT_TRUE(dir.names() == std::vector<std::string>({"doc", "doc.ucf"})) << text;
  EXPECT_NE(text.find("==>decrypfile :encrypfile: Abriendo archivo output[" + path("doc.ucf") + "]"),
            std::string::npos) << text;
}

TEST_F(ModuleFiles, EncipherEmptyAndMultiChunkFiles) {
  smtest::write_bytes(path("empty"), {});
  ASSERT_EQ(smtest::run(file_cmd("efilZG", "empty"), kLmk, kLmk2).head(), "efilZH00");
  EXPECT_TRUE(smtest::read_bytes(path("empty")).empty());
  ASSERT_EQ(smtest::run(file_cmd("dfilZI", "empty"), kLmk, kLmk2).head(), "dfilZJ00");
  EXPECT_TRUE(smtest::read_bytes(path("empty.ucf")).empty());

  Bytes big = smtest::seq(3 * 16384 + 13, 1);
  smtest::write_bytes(path("big"), big);
  ASSERT_EQ(smtest::run(file_cmd("efilZG", "big"), kLmk, kLmk2).head(), "efilZH00");
  Bytes c = smtest::read_bytes(path("big"));
  std::size_t whole = big.size() / 8 * 8;
  EXPECT_EQ(Bytes(c.begin(), c.begin() + static_cast<long>(whole)),
            smtest::ecb_enc(kK, Bytes(big.begin(), big.begin() + static_cast<long>(whole))));
  ASSERT_EQ(smtest::run(file_cmd("dfilZI", "big"), kLmk, kLmk2).head(), "dfilZJ00");
  EXPECT_EQ(smtest::read_bytes(path("big.ucf")), big);
}

TEST_F(ModuleFiles, EncipherFailuresLeaveTheOriginal) {
  EXPECT_EQ(smtest::run(file_cmd("efilZG", "absent"), kLmk, kLmk2).head(), "efilZH91");
  EXPECT_EQ(smtest::run(file_cmd("efilZG", ""), kLmk, kLmk2).head(), "efilZH90");
  EXPECT_EQ(smtest::run(file_cmd("dfilZI", "absent"), kLmk, kLmk2).head(), "dfilZJ91");
  // Whatever stands at "<name>.cif" (a directory, a link to a device) is
  // neither used nor changed: the output is a fresh file of the call's own.
  Bytes plain = smtest::seq(24, 3);
  smtest::write_bytes(path("keep"), plain);
  ASSERT_EQ(::mkdir(path("keep.cif").c_str(), 0700), 0);
  EXPECT_EQ(smtest::run(file_cmd("efilZG", "keep"), kLmk, kLmk2).head(), "efilZH00");
  EXPECT_EQ(smtest::read_bytes(path("keep")), smtest::ecb_enc(kK, plain));
  EXPECT_EQ(::rmdir(path("keep.cif").c_str()), 0);
  smtest::write_bytes(path("full"), plain);
  ASSERT_EQ(::symlink("/dev/full", path("full.cif").c_str()), 0);
  EXPECT_EQ(smtest::run(file_cmd("efilZG", "full"), kLmk, kLmk2).head(), "efilZH00");
  EXPECT_EQ(smtest::read_bytes(path("full")), smtest::ecb_enc(kK, plain));
  char target[64] = {};
  EXPECT_GT(::readlink(path("full.cif").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/dev/full");
}

// ZK: decipher under K(A), encipher under K2(B) into "kuvobtmp.xlt" in the
// current directory; the final partial block is copied unchanged.
TEST_F(ModuleFiles, ReencipherIntoTheTemporaryFile) {
  Bytes plain = smtest::seq(29, 8);
  Bytes c(plain);
  Bytes head = smtest::ecb_enc(kK, Bytes(plain.begin(), plain.begin() + 24));
  std::copy(head.begin(), head.end(), c.begin());
  smtest::write_bytes(path("old"), c);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  Cmd zk("tfilZK");
  zk.add(field()).add(smtest::key_field(kLmk2, kK2)).padded(dir.path(), 60).padded("old", 20);
  Answer a;
  std::string text;
  {
    smtest::LogCapture log;
    a = smtest::run(zk, kLmk, kLmk2);
    text = log.text();
  }
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_EQ(a.head(), "tfilZL00");
  EXPECT_NE(text.find("==>decryp_encrypfile :encrypfile: Abriendo archivo output[kuvobtmp.xlt]"),
            std::string::npos) << text;
  EXPECT_EQ(text.find(" Opening file["), std::string::npos) << text;
  Bytes out = smtest::read_bytes(path("kuvobtmp.xlt"));
  ASSERT_EQ(out.size(), 29u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 24),
            smtest::ecb_enc(kK2, Bytes(plain.begin(), plain.begin() + 24)));
  EXPECT_EQ(Bytes(out.begin() + 24, out.end()), Bytes(c.begin() + 24, c.end()));
  EXPECT_EQ(smtest::read_bytes(path("old")), c);

  // Named file and output the same: refused, the file unchanged.
  smtest::write_bytes(path("kuvobtmp.xlt"), c);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  Cmd same("tfilZK");
  same.add(field()).add(smtest::key_field(kLmk2, kK2)).padded("", 60).padded("kuvobtmp.xlt", 20);
  Answer b = smtest::run(same, kLmk, kLmk2);
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(b.head(), "tfilZL91");
  EXPECT_EQ(smtest::read_bytes(path("kuvobtmp.xlt")), c);
}

// A writer that appends to the input while a file command runs: a reader
// that, armed with a path, appends to that file right after the command's
// first read of it returns.
const char kAppended[] = "written while the command ran";
struct AppendingReads final : zelmo::InputReader {
  std::string append_to;
  int reads = 0;
  long long read(platform::File &in, void *buf, std::size_t n) override {
    long long got = zelmo::file_reads().read(in, buf, n);
    ++reads;
    if (!append_to.empty()) {
      std::ofstream(append_to, std::ios::binary | std::ios::app) << kAppended;
      append_to.clear();
    }
    return got;
  }
};

// ZG, ZI and ZK on a file another writer appends to while they read it:
// status 92, the input keeps everything written to it (ZG does not replace
// it), and no output or temporary is left.
TEST_F(ModuleFiles, InputWrittenMeanwhileGives92AndLosesNothing) {
  struct Case {
    const char *code, *answer;
  };
  const Case cases[] = {{"efilZG", "efilZH92"}, {"dfilZI", "dfilZJ92"}, {"tfilZK", "tfilZL92"}};
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);  // ZK writes into the current directory
  for (const Case &c : cases) {
    Bytes input = smtest::seq(40000, 5);
    smtest::write_bytes(path("w"), input);
    Cmd cmd(c.code);
    cmd.add(field());
    if (std::string(c.code) == "tfilZK") cmd.add(smtest::key_field(kLmk2, kK2));
    cmd.padded(dir.path(), 60).padded("w", 20);
    AppendingReads writer;
    writer.append_to = path("w");
    Answer a;
    a.len = zelmo::modulo_seguridad(a.buf.data(), a.buf.size(), cmd.b.data(), cmd.b.size(), kLmk,
                                    kLmk2, writer);
    EXPECT_GT(writer.reads, 0) << "the command did not read through the reader";
    EXPECT_TRUE(writer.append_to.empty()) << "nothing was appended";
    EXPECT_EQ(a.head(), c.answer);
    input.insert(input.end(), kAppended, kAppended + std::strlen(kAppended));
    EXPECT_EQ(smtest::read_bytes(path("w")), input) << c.code;
    EXPECT_EQ(dir.names(), std::vector<std::string>({"w"})) << c.code;
  }
  // Unchanged meanwhile, the same file is enciphered as ever.
  EXPECT_EQ(smtest::run(file_cmd("efilZG", "w"), kLmk, kLmk2).head(), "efilZH00");
  ASSERT_EQ(::chdir(cwd), 0);
}

TEST_F(ModuleFiles, EmptyPathMeansCurrentDirectory) {
  Bytes plain = smtest::seq(16, 1);
  smtest::write_bytes(path("here"), plain);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  Answer a = smtest::run(Cmd("efilZG").add(field()).padded("", 60).padded("here", 20), kLmk, kLmk2);
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(a.head(), "efilZH00");
  EXPECT_EQ(smtest::read_bytes(path("here")), smtest::ecb_enc(kK, plain));
}

}  // namespace
