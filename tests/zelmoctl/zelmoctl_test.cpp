// zelmoctl and zelmo_keyfile run as programs against real key files: the
// option conventions and failure lines, and every operation checked against
// the same operation called directly through libzelmo_intstd with the same
// key file (so the options reach the export as they should).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/util.h"
#include "progress.h"
#include "tool_run.h"
#include "zelmo.h"

namespace {

// Calls the formatting functions directly with fixed values, so no program is run. The last two
// arguments of progress_line are the elapsed seconds and the bar's width in cells.
TEST(ZelmoctlProgress, BarFollowsTheBytesAndStaysInBounds) {
  const std::uint64_t mib = 1024 * 1024;
  struct Case {
    std::uint64_t done, total;
    const char *line;
  };
  // With ten cells, 4 of 8 MiB fills five of them and shows 50%. 9 of 8 MiB must be cut to the
  // total in the bar, the percentage and the byte count alike. A total of zero counts as finished,
  // which also keeps the percentage from resting on a division by zero.
  const Case cases[] = {
      {0, 8 * mib, "[----------]   0%  0.0/8.0 MiB  1.5 s"},
      {4 * mib, 8 * mib, "[#####-----]  50%  4.0/8.0 MiB  1.5 s"},
      {8 * mib, 8 * mib, "[##########] 100%  8.0/8.0 MiB  1.5 s"},
      {9 * mib, 8 * mib, "[##########] 100%  8.0/8.0 MiB  1.5 s"},  // never past the end
      {0, 0, "[##########] 100%  0.0/0.0 MiB  1.5 s"},              // an empty file
  };
  for (const Case &c : cases) {
    EXPECT_EQ(zctl::progress_line(c.done, c.total, 1.5, 10), c.line);
  }
  // The last argument picks the spinner's frame: 1 shows the slash.
  EXPECT_EQ(zctl::spinner_line("MAC of f", 2.3, 1), "MAC of f / 2.3 s");
}

}  // namespace

#if defined(ZELMOCTL_PATH) && defined(ZELMO_KEYFILE_PATH)

namespace {

const std::string kCtl = ZELMOCTL_PATH;
const std::string kKeyfileTool = ZELMO_KEYFILE_PATH;
// Sixteen hexadecimal digits make the 8 bytes of a key. Both tools are given this same value, so
// their key files can be compared byte for byte.
const char kMaster[] = "0123456789ABCDEF";

using tooltest::Result;
using tooltest::run;

// Makes one shell word of any text, since commands go through a shell. A single quote inside
// closes the quoting, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An empty
// string becomes '', which is still an argument.
std::string quote(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Takes off line ends only; trailing blanks stay, so a difference in them would still show in a
// comparison.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Permission bits only, without the file type. A file that cannot be examined gives 0, so a
// comparison with 0600 fails for a missing file too.
unsigned mode_of(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Usage errors exit with 2, while the tests below expect 1 from an operation that was understood
// but failed. The rows take option values both after a blank and after an equals sign, and -1
// after --position is read as its value, not as another option. Setting ZELMO_KEYFILE to nothing
// for one command keeps a value in the caller's environment from supplying a key file.
TEST(ZelmoctlConventions, HelpVersionAndUsageErrors) {
  tooltest::expect_conventions({
      {kCtl + " --help", 0, true, "usage: zelmoctl"},
      {kCtl + " --help", 0, true, "raw frames"},  // the help says how files are done
      {kCtl + " mac-record --help", 0, true, "usage: zelmoctl mac-record"},
      {kCtl + " --version", 0, true, ZELMO_VERSION},
      {kCtl, 2, false, "no command given"},
      {kCtl + " frobnicate", 2, false, "unknown command 'frobnicate'"},
      {kCtl + " mac-record --bogus x", 2, false, "unknown option '--bogus'"},
      {kCtl + " mac-record --method", 2, false, "option '--method' needs a value"},
      {kCtl + " mac-record --method=3 x", 2, false, "--method: '3' is not a number from 1 to 2"},
      {kCtl + " mac-record --position -1 x", 2, false, "--position: '-1' is not a number"},
      {kCtl + " --log-level X encrypt x", 2, false, "--log-level: 'X' is none of D, I, E"},
      {kCtl + " --log-dir /nonexistent encrypt x", 2, false,
       "--log-dir /nonexistent: No such file or directory"},
      {kCtl + " --log-dir /etc/passwd encrypt x", 2, false, "not a directory"},
      {kCtl + " verify-record x", 2, false, "give --position P"},
      {kCtl + " encipher-password secret123", 2, false, "unexpected argument 'secret123'"},
      {kCtl + " encipher-password --ext 2", 2, false, "--ext 2 needs --src FILE"},
      {kCtl + " new-keyfile --key 0123456789ABCDEF k", 2, false, "standard input only"},
      {kCtl + " decrypt 0G", 2, false, "not hexadecimal"},
      {"ZELMO_KEYFILE= " + kCtl + " encrypt x", 2, false, "no key file"},
      {kKeyfileTool + " --help", 0, true, "usage: zelmo_keyfile"},
      {kKeyfileTool + " --version", 0, true, ZELMO_VERSION},
      {kKeyfileTool + " --bogus", 2, false, "unknown option '--bogus'"},
      {kKeyfileTool + " --key=0123 k", 2, false, "16 hexadecimal digits"},
      {kKeyfileTool + " a b", 2, false, "more than one file"},
  });
}

// A key file of a known master key, written by zelmoctl itself, and a
// handle on it for the direct calls.
class Zelmoctl : public ::testing::Test {
 protected:
  // The file must exist before the handle is opened on it. The key goes in through standard input
  // because zelmoctl refuses it on the command line. A failed ASSERT here skips the test's body.
  void SetUp() override {
    key = dir.file("z.key");
    Result k = run(kCtl + " new-keyfile --key - " + quote(key), std::string(kMaster) + "\n");
    ASSERT_EQ(k.status, 0) << k.err;
    ASSERT_EQ(zelmo_set_keyfile(key.c_str(), &h), 0);
  }
  // Runs even when SetUp stopped early, and then the handle is still null.
  void TearDown() override {
    if (h) zelmo_free_keyfile(h);
  }
  // Puts the fixture's key file ahead of the subcommand. The arguments are pasted in as they
  // stand, so callers must quote paths and text themselves.
  std::string ctl(const std::string &args) const { return kCtl + " -k " + quote(key) + " " + args; }

  testutil::TempDir dir;
  std::string key;
  zelmo_param *h = nullptr;
};

TEST_F(Zelmoctl, KeyFilesMatchTheKeyFileToolAndAreNotOverwritten) {
  EXPECT_EQ(mode_of(key), 0600u);
  const std::string other = dir.file("t.key");
  Result t = run(kKeyfileTool + " --key=" + kMaster + " " + quote(other));
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(testutil::read_file(other), testutil::read_file(key));
  // Without --force an existing file is a failure with status 1. The comparison that follows shows
  // that the refusal left the old key in place.
  Result again = run(kCtl + " new-keyfile " + quote(key));
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("exists (use --force to replace it)"), std::string::npos) << again.err;
  EXPECT_EQ(testutil::read_file(other), testutil::read_file(key));
  // No --key is given here, so the tool makes the key itself. The content must therefore differ
  // from the file of the known key, while the mode must again be 0600.
  ASSERT_EQ(run(kCtl + " new-keyfile --force " + quote(key)).status, 0);
  EXPECT_NE(testutil::read_file(other), testutil::read_file(key));  // a fresh random key
  EXPECT_EQ(mode_of(key), 0600u);
}

TEST_F(Zelmoctl, MissingOrUnreadableKeyFileIsNamed) {
  // A key file that cannot be opened is a failure of the operation, so the status is 1 and not the
  // 2 of a usage error.
  Result r = run(kCtl + " -k " + quote(dir.file("none.key")) + " encrypt x");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("zelmoctl encrypt: key file " + dir.file("none.key") +
                       ": No such file or directory"),
            std::string::npos)
      << r.err;
  // The first line end is also the last character, so the message is exactly one line.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);
  // The key file from the environment, relative to the caller's directory.
  r = run("cd " + quote(dir.path()) + " && ZELMO_KEYFILE=z.key " + kCtl + " encrypt x");
  // The relative name z.key is found only because the shell changed to the directory where SetUp
  // wrote it.
  EXPECT_EQ(r.status, 0) << r.err;
}

// The library opens any file as a key file (a short one padded with zero
// bytes); the tools say when one is unlikely to be a key file or is open
// to others, and go on.
TEST_F(Zelmoctl, DoubtfulKeyFilesAreUsedWithAWarning) {
  struct Case {
    const char *name;
    std::string content;
    unsigned mode;
    const char *warning;  // nullptr: none
  };
  // The good content is the fixture's own key file, so the rows that use it differ only in their
  // permissions.
  const std::string good = testutil::read_file(key);
  const Case cases[] = {
      {"good.key", good, 0600, nullptr},
      {"empty.key", "", 0600, "has 0 bytes; a key file has 8"},
      {"long.key", "root:x:0:0:root:/root:/bin/bash\n", 0600, "has 32 bytes"},
      {"shared.key", good, 0644, "has mode 0644: its group and others may read it;"},
      {"group.key", good, 0640, "has mode 0640: its group may read it;"},
      {"others.key", good, 0602, "has mode 0602: others may write it;"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    testutil::write_file(path, c.content);
    // Sets the mode explicitly, so that the umask of the test run has no say in it.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    Result r = run(kCtl + " -k " + quote(path) + " encrypt x");
    // A warning does not change the exit status; the command still does its work with the doubtful
    // file.
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.warning) {
      EXPECT_NE(r.err.find("zelmoctl encrypt: warning: " + path), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    } else {
      // Error output must be wholly empty, so an unexpected warning of any kind fails the good
      // file.
      EXPECT_EQ(r.err, "");
    }
  }
  // zelmo_keyfile --force says what it replaced when that was no key file.
  const std::string odd = dir.file("odd.key");
  testutil::write_file(odd, "abc");
  Result k = run(kKeyfileTool + " --force " + quote(odd));
  EXPECT_EQ(k.status, 0) << k.err;
  EXPECT_NE(k.err.find("warning: replacing a file that is no key file: " + odd + " has 3 bytes"), std::string::npos) << k.err;
  EXPECT_EQ(mode_of(odd), 0600u);
  // The three bytes were replaced by a full key of 8 bytes, not extended or partly overwritten.
  EXPECT_EQ(testutil::read_file(odd).size(), 8u);
}

TEST_F(Zelmoctl, PasswordsRoundTripAndMatchTheExport) {
  Result enc = run(ctl("encipher-password"), "CLAVE123\n");
  ASSERT_EQ(enc.status, 0) << enc.err;
  // The export overwrites the password with its result in the same buffer, so it needs a writable
  // array and not a literal. The first 8 bytes are then compared as 16 hexadecimal digits.
  char direct[16] = "CLAVE123";
  ASSERT_EQ(zelmo_generar_cryppass(h, 1, 1, direct, 0, 0, nullptr), 0);
  const std::string stored = trim(enc.out);
  EXPECT_EQ(stored, testutil::hex(reinterpret_cast<unsigned char *>(direct), 8));

  EXPECT_EQ(run(ctl("validate-password --stored " + stored), "CLAVE123\n").status, 0);
  // Differs from the enciphered password in the last character only, so a check that ignored the
  // end would be caught.
  Result wrong = run(ctl("validate-password --stored " + stored), "CLAVE124\n");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("zelmo_validar_cryppass returned 1: verification failed"),
            std::string::npos)
      << wrong.err;
  // Raw to a file and back; the password is never echoed.
  ASSERT_EQ(run(ctl("encipher-password --out " + quote(dir.file("pw.bin"))), "CLAVE123\n").status,
            0);
  EXPECT_EQ(mode_of(dir.file("pw.bin")), 0600u);
  Result viaFile = run(ctl("validate-password --stored-file " + quote(dir.file("pw.bin"))),
                       "CLAVE123\n");
  EXPECT_EQ(viaFile.status, 0) << viaFile.err;
  // Looks for the first five letters only, so a partial echo on standard output fails as well.
  EXPECT_EQ(viaFile.out.find("CLAVE"), std::string::npos);

  // Extension 2: the input-key form under a domain record's keys, checked
  // with the value itself.
  std::string src(120, 'R');
  testutil::write_file(dir.file("src"), src);
  Result e2 = run(ctl("encipher-password --ext 2 --domain 1 --src " + quote(dir.file("src"))),
                  "CLAVE123\n");
  ASSERT_EQ(e2.status, 0) << e2.err;
  char d2[16] = "CLAVE123";
  // The same 120 bytes that the command reads from --src are handed over as length and pointer. A
  // result that matches shows that --ext, --domain and the file's content all reached the export.
  ASSERT_EQ(zelmo_generar_cryppass(h, 2, 1, d2, 1, 120, src.data()), 0);
  EXPECT_EQ(trim(e2.out), testutil::hex(reinterpret_cast<unsigned char *>(d2), 8));

  Result shortPw = run(ctl("encipher-password"), "SHORT\n");
  EXPECT_EQ(shortPw.status, 1);
  EXPECT_NE(shortPw.err.find("at least 8 characters"), std::string::npos) << shortPw.err;
  // No input at all is told apart from a password that is too short, with a message of its own.
  Result none = run(ctl("encipher-password"));
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("nothing on standard input"), std::string::npos) << none.err;
}

TEST_F(Zelmoctl, RecordMacsMatchTheExportAndRefuseTampering) {
  // 40 bytes: the eight X at offsets 16 to 23 are the MAC slot of the cases with position 16.
  const std::string record = "ACCOUNT 00012345XXXXXXXXAMOUNT 000099.50";
  testutil::write_file(dir.file("rec"), record);
  struct Case {
    int method, ext, domain, position;  // position -1: the MAC beside the record
  };
  // Both methods run with the MAC beside the record and inside it. Position 0 is a real slot at
  // the record's start, which is why the code below tests for zero or more and not for a nonzero
  // value.
  const Case cases[] = {{1, 1, 0, -1}, {2, 1, 0, -1}, {1, 1, 0, 16}, {2, 1, 0, 16},
                        {1, 2, 1, 16}, {2, 2, 6, -1}, {2, 2, 0, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "method " << c.method << " ext " << c.ext << " domain "
                                    << c.domain << " position " << c.position);
    std::string opts = " --method " + std::to_string(c.method) + " --ext=" +
                       std::to_string(c.ext) + " --domain " + std::to_string(c.domain);
    // The command line has no way to write -1, which it rejects as a number, so a MAC beside the
    // record is asked for by leaving the option out. The export gets -1 itself.
    if (c.position >= 0) opts += " --position " + std::to_string(c.position);
    // A copy, because with a position the export writes the MAC into the record it is given.
    // Without one the MAC goes to the separate 8-byte buffer.
    std::string direct = record;
    char mac[8] = {0};
    ASSERT_EQ(zelmo_gen_mac_registro(h, c.ext, c.method, c.domain, &direct[0],
                                     static_cast<int32_t>(direct.size()), c.position, mac),
              0);
    const std::string out = dir.file("sealed");
    Result g = run(ctl("mac-record" + opts + " --out " + quote(out) + " --in " +
                       quote(dir.file("rec"))));
    ASSERT_EQ(g.status, 0) << g.err;
    // The same operation again, with the record as an argument and the result printed, so both
    // ways in and both ways out are compared with one direct call.
    Result shown = run(ctl("mac-record" + opts + " " + quote(record)));
    ASSERT_EQ(shown.status, 0) << shown.err;
    std::string verify;
    if (c.position >= 0) {
      EXPECT_EQ(testutil::read_file(out), direct);  // the record with its MAC inside
      EXPECT_EQ(trim(shown.out),
                testutil::hex(reinterpret_cast<const unsigned char *>(direct.data()),
                              direct.size()));
      verify = ctl("verify-record" + opts + " --in " + quote(out));
    } else {
      EXPECT_EQ(testutil::read_file(out), std::string(mac, 8));
      // Method 1's MAC is printed as its eight characters, method 2's as 16 hexadecimal digits.
      // The --mac option below takes back whichever form was printed.
      EXPECT_EQ(trim(shown.out), c.method == 1
                                     ? std::string(mac, 8)
                                     : testutil::hex(reinterpret_cast<unsigned char *>(mac), 8));
      EXPECT_EQ(run(ctl("verify-record" + opts + " --mac-file " + quote(out) + " --in " +
                        quote(dir.file("rec"))))
                    .status,
                0);
      verify = ctl("verify-record" + opts + " --mac " + trim(shown.out) + " --in " +
                   quote(dir.file("rec")));
    }
    Result ok = run(verify);
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "MAC valid\n");
    // One changed byte outside the MAC slot.
    std::string tampered = c.position >= 0 ? direct : record;
    // Offset 30 is the blank after AMOUNT, outside both slots used (0 to 7 and 16 to 23). Flipping
    // its lowest bit turns it into an exclamation mark.
    tampered[30] ^= 1;
    // Overwrites the very file that the verify command names, so the unchanged command line now
    // meets the altered data.
    testutil::write_file(c.position >= 0 ? out : dir.file("rec"), tampered);
    Result bad = run(verify);
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("zelmoctl verify-record: zelmo_val_mac_registro returned 1: "
                           "verification failed"),
              std::string::npos)
        << bad.err;
    EXPECT_EQ(bad.err.find('\n'), bad.err.size() - 1);
    // Puts the clean record back. Otherwise the next case would have the command work on the
    // altered one while the direct call uses the clean one.
    testutil::write_file(dir.file("rec"), record);
  }
  // A slot past the record's end is the module's 105, named.
  Result past = run(ctl("mac-record --position 35 " + quote(record)));
  EXPECT_EQ(past.status, 1);
  EXPECT_NE(past.err.find("returned 105: MAC position outside the record"), std::string::npos)
      << past.err;
  // One byte over the limit of 8174.
  Result big = run(ctl("mac-record --in -"), std::string(8175, 'x'));
  EXPECT_EQ(big.status, 1);
  EXPECT_NE(big.err.find("than 8174 bytes"), std::string::npos) << big.err;
}

TEST_F(Zelmoctl, DataRoundTripsAndMatchesTheExport) {
  const std::string clear = "Importe 000123,45 EUR";  // 21 bytes, padded to 24
  Result e = run(ctl("encrypt --in -"), clear);
  ASSERT_EQ(e.status, 0) << e.err;
  char direct[64];
  // Goes in as the buffer's capacity, 64, and comes back as the length written, 24.
  int32_t len = sizeof direct;
  ASSERT_EQ(zelmo_encriptar_data(h, 1, static_cast<int32_t>(clear.size()), clear.data(), &len,
                                 direct),
            0);
  ASSERT_EQ(len, 24);
  EXPECT_EQ(trim(e.out), testutil::hex(reinterpret_cast<unsigned char *>(direct), 24));

  Result d = run(ctl("decrypt --out - " + trim(e.out)));
  ASSERT_EQ(d.status, 0) << d.err;
  // The padding is not removed: three blanks bring 21 bytes to 24, and deciphering cannot tell
  // them from data.
  EXPECT_EQ(d.out, clear + "   ");  // blank-padded
  ASSERT_EQ(run(ctl("encrypt -o " + quote(dir.file("c.bin")) + " " + quote(clear))).status, 0);
  Result raw = run(ctl("decrypt --in " + quote(dir.file("c.bin"))));
  ASSERT_EQ(raw.status, 0) << raw.err;
  // Input from a file is taken as raw bytes, and without --out the clear text is printed in
  // hexadecimal.
  EXPECT_EQ(trim(raw.out), testutil::hex(reinterpret_cast<const unsigned char *>(
                                             (clear + "   ").data()),
                                         24));
  // With --hex the input is hexadecimal text instead, and the line end that encrypt printed after
  // it is accepted.
  Result hexIn = run(ctl("decrypt --hex --out - --in -"), e.out);
  EXPECT_EQ(hexIn.out, clear + "   ");
  // One byte over the limit of 4088.
  Result tooLong = run(ctl("encrypt --in -"), std::string(4089, 'a'));
  EXPECT_EQ(tooLong.status, 1);
  EXPECT_NE(tooLong.err.find("than 4088 bytes"), std::string::npos) << tooLong.err;
}

TEST_F(Zelmoctl, FilesEncipherUnderTheDataKeyAndRoundTrip) {
  // Several 16 KiB chunks of the module and a partial last block.
  std::string content;
  // 100005 bytes are six full chunks of 16384 and 1701 more. Divided by 8 they leave 5, so the
  // last block is partial.
  for (int i = 0; content.size() < 100005; ++i) content += "line " + std::to_string(i) + "\n";
  content.resize(100005);
  const std::string f = dir.file("data.bin");
  testutil::write_file(f, content);
  const unsigned mode = mode_of(f);
  Result e = run(ctl("encrypt-file " + quote(f)));
  ASSERT_EQ(e.status, 0) << e.err;
  const std::string enciphered = testutil::read_file(f);
  // Unlike the data export, the file operation adds no padding to the partial block.
  ASSERT_EQ(enciphered.size(), content.size());
  // The same data key as the data export: the first 16 bytes agree.
  char direct[16];
  int32_t len = sizeof direct;
  // Sixteen bytes are two whole blocks, so the export pads nothing and its output can be compared
  // directly.
  ASSERT_EQ(zelmo_encriptar_data(h, 1, 16, content.data(), &len, direct), 0);
  EXPECT_EQ(enciphered.substr(0, 16), std::string(direct, 16));
  // Enciphered in place, the file keeps the permissions it had.
  EXPECT_EQ(mode_of(f), mode);

  const std::string back = dir.file("back.bin");
  Result d = run(ctl("decrypt-file --out " + quote(back) + " " + quote(f)));
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(trim(d.out), back);
  EXPECT_EQ(testutil::read_file(back), content);
  // A new output file gets 0600, whatever the mode of the enciphered file.
  EXPECT_EQ(mode_of(back), 0600u);
  // Without --out the clear text goes to a new name ending in .ucf. This relies on the previous
  // command having left the enciphered file as it was.
  Result beside = run(ctl("decrypt-file " + quote(f)));
  ASSERT_EQ(beside.status, 0) << beside.err;
  EXPECT_EQ(testutil::read_file(f + ".ucf"), content);

  // A name the module's frame cannot carry is refused before anything runs.
  const std::string longName = dir.file("a-name-of-twenty-one.x");
  testutil::write_file(longName, "x");
  Result r = run(ctl("encrypt-file " + quote(longName)));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("at most 20 characters without blanks"), std::string::npos) << r.err;
  EXPECT_EQ(testutil::read_file(longName), "x");
  r = run(ctl("encrypt-file " + quote(dir.file("missing"))));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
}

TEST_F(Zelmoctl, FileMacsMatchTheExportAndRefuseTampering) {
  const std::string name = "mac.txt";
  const std::string f = dir.file(name);
  // Eight blanks reserve the slot that the MAC fills later.
  testutil::write_file(f, std::string(8, ' ') + "a file whose MAC sits in its first eight bytes\n");
  const std::string copy = testutil::read_file(f);

  // Without a position the MAC is printed and the file is unchanged.
  Result m = run(ctl("mac-file " + quote(f)));
  ASSERT_EQ(m.status, 0) << m.err;
  char mac[8];
  // The export takes the directory and the name apart, where the command takes one path. The -1
  // asks for the MAC without writing it into the file.
  ASSERT_EQ(zelmo_gen_mac_archivo(h, 1, 0, dir.path().c_str(), name.c_str(), -1, mac), 0);
  EXPECT_EQ(trim(m.out), testutil::hex(reinterpret_cast<unsigned char *>(mac), 8));
  EXPECT_EQ(testutil::read_file(f), copy);
  EXPECT_EQ(run(ctl("verify-file --mac " + trim(m.out) + " " + quote(f))).status, 0);

  // With a position it is written into the file and checked there.
  Result w = run(ctl("mac-file --position 0 " + quote(f)));
  ASSERT_EQ(w.status, 0) << w.err;
  // Only the eight bytes of the slot may change; everything after them must be as before.
  EXPECT_EQ(testutil::read_file(f).substr(8), copy.substr(8));
  EXPECT_NE(testutil::read_file(f).substr(0, 8), copy.substr(0, 8));
  // No MAC is passed, since the one to check stands in the file at position 0.
  EXPECT_EQ(zelmo_val_mac_archivo(h, 1, 0, dir.path().c_str(), name.c_str(), 0, nullptr), 0);
  // Run from the root directory, to show that the result does not depend on where the caller
  // stands.
  Result ok = run("cd / && " + ctl("verify-file --position 0 " + quote(f)));
  EXPECT_EQ(ok.status, 0) << ok.err;
  std::string changed = testutil::read_file(f);
  // Offset 20 lies in the text, beyond the slot's 0 to 7, so the stored MAC itself stays intact
  // and the check fails on the content.
  changed[20] ^= 1;
  testutil::write_file(f, changed);
  Result bad = run(ctl("verify-file --position 0 " + quote(f)));
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("zelmo_val_mac_archivo returned 1: verification failed"),
            std::string::npos)
      << bad.err;
}

}  // namespace

#endif
