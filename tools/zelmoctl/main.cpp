// zelmoctl - the operator's command line over libzelmo_intstd: key files,
// passwords, record and file MACs, data and file encipherment, each command
// one export (or, for files, one raw frame of libzelmo_base), linked as an
// application links them.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "file_crypt.h"
#include "io.h"
#include "keyfile.h"
#include "platform.h"
#include "progress.h"
#include "tool.h"
#include "zelmo.h"

namespace {

using cli::Option;
using cli::Parsed;

// Parses the command line in two passes, global options first and then those of the named command,
// and runs that command's function from the table kCommands. Apart from new-keyfile, a command
// checks its arguments, opens the key handle, calls the library and reports the result. One Run
// object carries the options and the handle through these steps and frees the handle at the end.
// Helpers with a status pointer have already reported the error when they return false, so the
// caller only returns the status they stored.
constexpr std::size_t kRecordMax = 8174;     // 8192 - 18: the record and its header
// Two copies of 4088 bytes take 8176 of the frame's 8192. 4088 is a multiple of 8, so
// blank-padding adds nothing to data of full length.
constexpr std::size_t kDataMax = 4088;       // the frame holds the data and the result
constexpr std::size_t kSrcMax = 8690;        // the request's room for a domain record
constexpr std::size_t kPasswordMax = 256;    // longer lines are refused, not cut
constexpr std::uint64_t kProgressMin = 4u << 20;  // files from 4 MiB get a progress line

// One run of a command: its options and the key handle once opened.
struct Run : cli::Context {
  zelmo_param *handle = nullptr;
  ~Run() override {
    if (handle) zelmo_free_keyfile(handle);
  }
};

using Command = cli::Command<Run>;
using cli::failure;
using cli::from_hex;
using cli::int_option;
using cli::no_positional;
using cli::read_data;
using cli::trim_line_end;
using cli::usage_error;

const Option kKeyfile = {"keyfile", 'k', "PATH", "the key file (default: $ZELMO_KEYFILE)"};
const Option kLogDir = {"log-dir", 0, "DIR", "directory of the module's log zelYYYYMMDD.log"};
const Option kLogLevel = {"log-level", 0, "D|I|E", "log level of the module (default E)"};

// A range of codes, both ends included, that share one text: 107 and 108 use a single entry.
struct Meaning {
  int from, to;
  const char *text;
};

// Result codes of libzelmo_intstd and libzelmo_base (docs/zelmo.md,
// docs/zelmo_intstd.md).
const Meaning kMeanings[] = {
    {-2, -2, "hexadecimal text that cannot be converted"},
    {-1, -1, "hexadecimal length not a multiple of 16"},
    {0, 0, "success"},
    {1, 1, "verification failed (the password or MAC does not match)"},
    {89, 89, "the security module refused a malformed command"},
    {90, 90, "empty file name"},
    {91, 91, "the file cannot be opened or created"},
    {92, 92, "the file's size is unavailable or a read failed"},
    {93, 93, "the MAC position leaves fewer than 8 bytes, or the file is too short"},
    {94, 94, "the MAC cannot be written into the file"},
    {95, 95, "the MAC cannot be read from the file"},
    {96, 96, "the output file cannot be written completely"},
    {97, 97, "the file cannot be deleted"},
    {98, 98, "the enciphered file cannot take the original's name"},
    {101, 101, "function not supported by the base module"},
    {102, 102, "extension not supported by the function"},
    {103, 103, "method not supported by the function"},
    {104, 104, "the four key blocks are identical"},
    {105, 105, "MAC position outside the record"},
    {107, 108, "the security module's answer does not belong to the command"},
    {111, 111, "record or data longer than the 8192-byte frame"},
    {113, 113, "the key file cannot be opened or read"},
    {115, 115, "not a key handle"},
    {116, 116, "argument error"},
    {117, 117, "no memory for a key handle"},
    {118, 118, "the output buffer is too small"},
    {210, 210, "the file that supplies key pieces cannot be opened"},
    {211, 211, "malformed request or answer"},
    {212, 212, "function unknown to the conversion"},
    {299, 299, "no key for this combination of function, extension and domain"},
};

std::string meaning(int code) {
  for (const Meaning &m : kMeanings) {
    if (code >= m.from && code <= m.to) return m.text;
  }
  // Reached only by codes without an entry of their own: 50 counts as a status of the security
  // module, 250 is unknown, while 89 to 98 were found in the table.
  return code >= 2 && code <= 99 ? "error status of the security module" : "unknown result code";
}

// The one line of a failed call: the result code and its meaning.
int result_failure(const Run &r, const char *call, int rc) {
  return failure(r, std::string(call) + " returned " + std::to_string(rc) + ": " + meaning(rc));
}

// ---- values ------------------------------------------------------------------

// Writes a result: raw to the file of --out ("-": raw to standard output),
// else to standard output as text (binary results as hexadecimal).
bool emit(Run &r, const std::string &value, bool binary) {
  return cli::emit(r, "out", value, binary);
}

// A MAC as text: the DES MAC is eight hexadecimal characters already, the
// keyed-MD2 MAC is eight bytes shown as 16 hexadecimal digits.
std::string mac_text(int method, const std::string &mac) {
  return method == 1 ? mac : cli::to_hex(mac);
}

// The MAC to check: --mac in its text form or --mac-file with its 8 raw
// bytes (as --out writes them). False after printing the error.
bool mac_option(Run &r, int method, std::string *mac, int *status) {
  // Callers make sure that at least one of the two options is present; with neither, the empty
  // --mac ends in the usage error at the bottom.
  const bool inlineGiven = r.opt.has("mac"), fileGiven = r.opt.has("mac-file");
  if (inlineGiven && fileGiven) {
    *status = usage_error(r, "give --mac or --mac-file, not both");
    return false;
  }
  std::string error;
  if (fileGiven) {
    // The limit is above 8 so that a file slightly too long is read and gets the message about its
    // size. Eight characters followed by a newline make 9 bytes and are refused.
    if (!cli::read_input(r.opt.get("mac-file"), 64, mac, &error)) {
      *status = failure(r, error);
      return false;
    }
    if (mac->size() != 8) {
      *status = failure(r, r.opt.get("mac-file") + ": a MAC file holds exactly 8 bytes");
      return false;
    }
    return true;
  }
  const std::string t = r.opt.get("mac");
  std::string bytes;
  // from_hex serves only as a test for digits here: bytes is dropped and *mac keeps the eight
  // characters as typed, letter case included.
  if (method == 1 && t.size() == 8 && from_hex(t + t, &bytes)) {
    *mac = t;
    return true;
  }
  // Here the decoded form counts: 16 digits become the 8 raw bytes the library compares.
  if (method != 1 && t.size() == 16 && from_hex(t, &bytes)) {
    *mac = bytes;
    return true;
  }
  *status = usage_error(r, method == 1 ? "--mac: a DES MAC is 8 hexadecimal characters"
                                       : "--mac: a keyed-MD2 MAC is 16 hexadecimal digits");
  return false;
}

// The domain record of --src (at most max bytes) in *src, *given telling
// whether the option is there; false, with the exit status, when it cannot
// be read.
bool src_option(Run &r, std::size_t max, std::string *src, bool *given, int *status) {
  *given = r.opt.has("src");
  // Absent is not an error; *src stays as it was. The separate flag lets callers tell an empty
  // domain record from none.
  if (!*given) return true;
  std::string error;
  if (!cli::read_input(r.opt.get("src"), max, src, &error)) {
    *status = failure(r, error);
    return false;
  }
  return true;
}

// Opens the key handle of --keyfile (or $ZELMO_KEYFILE) after applying the
// log settings; 0, or the exit status after printing why.
int open_handle(Run &r) {
  if (r.opt.has("log-dir") || r.opt.has("log-level")) {
    std::string dir = r.opt.has("log-dir") ? r.opt.get("log-dir") : platform::initial_log_dir();
    char level = r.opt.has("log-level") ? r.opt.get("log-level")[0] : 'E';
    if (dir.size() > 260) return usage_error(r, "--log-dir: longer than 260 characters");
    zelmo_setenv(0, dir.c_str(), level);
  }
  std::string path = r.opt.get("keyfile");
  if (path.empty()) {
    const char *env = std::getenv("ZELMO_KEYFILE");
    path = env ? cli::absolute(env) : "";
  }
  if (path.empty()) return usage_error(r, "no key file: give --keyfile PATH or set ZELMO_KEYFILE");
  std::string problem;
  if (!cli::regular_file(path, &problem)) return failure(r, "key file " + problem);
  for (const std::string &w : zkf::key_file_warnings(path)) cli::warning(r, w);
  int rc = zelmo_set_keyfile(path.c_str(), &r.handle);
  if (rc != 0) {
    r.handle = nullptr;
    return failure(r, "zelmo_set_keyfile returned " + std::to_string(rc) + ": " + meaning(rc) +
                          " (" + path + ")");
  }
  return 0;
}

// ---- files ---------------------------------------------------------------

// The file argument of a file command, split into its directory and a name
// the module's frames carry; the command then works in that directory.
struct FileArg {
  // path is absolute and goes into messages; name is what the module gets, and it is valid only
  // after enter_dir has made dir the current directory.
  std::string path, dir, name;
  std::uint64_t size = 0;
};

// A command that writes into the file (no_link) refuses a symbolic link:
// the module does the same on its own open, whatever the name holds by then.
bool file_arg(Run &r, FileArg *f, int *status, bool no_link = false) {
  if (r.opt.positional.size() != 1) {
    *status = usage_error(r, "give one FILE");
    return false;
  }
  f->path = cli::absolute(r.opt.positional[0]);
  struct stat st {};
  if ((no_link ? ::lstat(f->path.c_str(), &st) : ::stat(f->path.c_str(), &st)) != 0) {
    *status = failure(r, r.opt.positional[0] + ": " + std::strerror(errno));
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    *status = failure(r, r.opt.positional[0] +
                             ": a symbolic link; --position writes into the file, give the "
                             "file itself");
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *status = failure(r, r.opt.positional[0] + ": not a regular file");
    return false;
  }
  f->size = static_cast<std::uint64_t>(st.st_size);
  const std::size_t slash = f->path.find_last_of('/');
  f->dir = slash == 0 ? "/" : f->path.substr(0, slash);
  f->name = f->path.substr(slash + 1);
  if (f->name.size() > zctl::kFileNameMax ||
      f->name.find_first_of(" \t\r\n") != std::string::npos) {
    *status = failure(r, r.opt.positional[0] +
                             ": the module takes file names of at most 20 characters without "
                             "blanks; rename the file or give a link with such a name");
    return false;
  }
  return true;
}

// Changes to the file's directory: the module's frames name the file there.
bool enter_dir(Run &r, const FileArg &f, int *status) {
  // From here on relative paths mean something else; the file options must have been made absolute
  // before.
  if (::chdir(f.dir.c_str()) == 0) return true;
  *status = failure(r, "cannot enter " + f.dir + ": " + std::strerror(errno));
  return false;
}

bool progress_wanted(const Run &r, const FileArg &f) {
  // All three must hold: not switched off, a file of at least 4194304 bytes, and a terminal on
  // standard error, so that logs and pipes get no progress line.
  return !r.opt.has("no-progress") && f.size >= kProgressMin && ::isatty(STDERR_FILENO);
}

std::uint64_t file_size(const std::string &path) {
  struct stat st {};
  // A file that does not exist yet counts as 0, so progress starts at zero until the module has
  // created its output.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The size of the file the module is writing for output in the current
// directory: a fresh file of this process, "<output>.<pid>.<random>.tmp", that
// takes its final name when it is whole.
std::uint64_t output_size(const std::string &output) {
  const std::string prefix = output + "." + std::to_string(::getpid()) + ".";
  std::uint64_t size = 0;
  if (DIR *d = ::opendir(".")) {
    while (const dirent *e = ::readdir(d))
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) size = file_size(e->d_name);
    ::closedir(d);
  }
  return size;
}

// The FILE argument of a file command checked, the key handle opened and
// the file's directory entered.
bool open_file(Run &r, FileArg *f, int *status, bool no_link = false) {
  if (!file_arg(r, f, status, no_link)) return false;
  if ((*status = open_handle(r)) != 0) return false;
  return enter_dir(r, *f, status);
}

// Base module function fn (11 or 12) on the file, with a progress line
// over the size of output, the file the module writes.
int run_file_function(Run &r, const FileArg &f, int fn, const std::string &title,
                      const std::string &output) {
  zctl::Progress progress(progress_wanted(r, f), title, f.size,
                          [output]() { return output_size(output); });
  int rc = zctl::file_function(r.handle, fn, f.name);
  progress.stop();
  return rc;
}

// ---- the commands ----------------------------------------------------------

int cmd_new_keyfile(Run &r) {
  std::string path;
  // FILE wins over --keyfile. The option serves only when no argument is given: "--keyfile k
  // new-keyfile" creates k.
  if (r.opt.positional.size() == 1)
    path = r.opt.positional[0];
  else if (r.opt.positional.empty() && r.opt.has("keyfile"))
    path = r.opt.get("keyfile");
  else
    return usage_error(r, "give one FILE");
  // A key typed as an argument would show in the process list and the shell history.
  if (r.opt.has("key") && r.opt.get("key") != "-")
    return usage_error(r, "--key: the master key is read from standard input only ('--key -')");
  unsigned char master[8];
  std::string error;
  // A failure skips the write but not the wipe: ok carries the result past secure_zero, and error
  // keeps the text of the first step that failed.
  bool ok = r.opt.has("key") ? zkf::read_master_key_stdin(master, &error)
                             : zkf::random_master_key(master, &error);
  ok = ok && zkf::write_key_file(path, master, r.opt.has("force"), &error);
  platform::secure_zero(master, sizeof master);
  if (!ok) return failure(r, error);
  std::printf("%s\n", path.c_str());
  return 0;
}

// Checks and reads the options the password commands share.
struct PasswordArgs {
  int ext = 1, domain = 0;
  std::string src;
  bool hasSrc = false;
};

bool password_args(Run &r, PasswordArgs *a, int *st) {
  // Evaluation stops at the first failing check, so just one error is reported and *st belongs to
  // it.
  if (!int_option(r, "ext", 1, 2, 1, &a->ext, st) ||
      !int_option(r, "domain", 0, 6, 0, &a->domain, st) ||
      !src_option(r, kSrcMax, &a->src, &a->hasSrc, st) || !no_positional(r, st))
    return false;
  // Only extension 2 is checked for a missing record. For the domains that use one, its absence is
  // passed to the library as a null pointer with length 0.
  if (a->ext == 2 && !a->hasSrc) {
    *st = usage_error(r, "--ext 2 needs --src FILE (the domain record)");
    return false;
  }
  return true;
}

// The clear password: standard input or a prompt without echo, at least 8
// characters (of which the first 8 count).
bool read_password(Run &r, bool confirm, std::string *pw, int *st) {
  std::string error;
  if (!cli::read_secret("Password: ", confirm, kPasswordMax, pw, &error)) {
    *st = failure(r, "no password read: " + error);
    return false;
  }
  // The export takes a NUL-ended string, so a NUL inside would cut the password short: "abc", a
  // NUL and "defgh" have 9 characters but would count as 3. A password of exactly 8 passes.
  if (pw->size() < 8 || pw->find('\0') != std::string::npos) {
    cli::wipe(pw);
    *st = failure(r, "the password must have at least 8 characters and no NUL");
    return false;
  }
  return true;
}

// Opens the key handle and moves the password into a NUL-ended buffer for
// the export; the string is wiped either way.
bool open_with_password(Run &r, std::string *pw, std::vector<char> *buf, int *st) {
  // The handle comes first, so that when it fails no second copy of the password has been made
  // yet.
  if ((*st = open_handle(r)) != 0) {
    cli::wipe(pw);
    return false;
  }
  buf->assign(pw->begin(), pw->end());
  // The buffer is one byte longer than the password and writable, because encipher-password gets
  // its result back in place. The value is copied by length, so the raw bytes of an input-key form
  // may contain zeros.
  buf->push_back('\0');
  cli::wipe(pw);
  return true;
}

int cmd_encipher_password(Run &r) {
  PasswordArgs a;
  int st = 0;
  if (!password_args(r, &a, &st)) return st;
  std::string pw;
  // Asked twice, since a typing error would otherwise be enciphered and stored without notice.
  if (!read_password(r, true, &pw, &st)) return st;
  if (pw.size() > 8)
    std::fprintf(stderr, "zelmoctl encipher-password: note: only the first 8 characters count\n");
  std::vector<char> buf;
  if (!open_with_password(r, &pw, &buf, &st)) return st;
  int rc = zelmo_generar_cryppass(r.handle, a.ext, 1, buf.data(), a.domain,
                                  static_cast<int32_t>(a.src.size()),
                                  a.hasSrc ? a.src.data() : nullptr);
  // The first eight bytes of the buffer now hold the result, and they are copied out before the
  // wipe. The wipe covers the whole buffer and comes before the test of rc, because after a
  // failure the clear password may still be there.
  std::string result(buf.data(), 8);
  platform::secure_zero(buf.data(), buf.size());
  if (rc != 0) return result_failure(r, "zelmo_generar_cryppass", rc);
  return emit(r, result, true) ? 0 : 1;
}

int cmd_validate_password(Run &r) {
  PasswordArgs a;
  int st = 0;
  if (!password_args(r, &a, &st)) return st;
  std::string stored, error;
  // Equal flags mean both or neither; both cases are refused.
  if (r.opt.has("stored") == r.opt.has("stored-file"))
    return usage_error(r, "give one of --stored HEX and --stored-file FILE");
  if (r.opt.has("stored")) {
    // The length is tested apart because from_hex accepts any even number of digits.
    if (r.opt.get("stored").size() != 16 || !from_hex(r.opt.get("stored"), &stored))
      return usage_error(r, "--stored: the stored form is 16 hexadecimal digits");
  } else {
    if (!cli::read_input(r.opt.get("stored-file"), 64, &stored, &error)) return failure(r, error);
    if (stored.size() != 8)
      return failure(r, r.opt.get("stored-file") + ": a stored form is exactly 8 bytes");
  }
  // Extension 1 checks the clear password; extension 2 the input-key form
  // (8 bytes as 16 hexadecimal digits), which stands for the password.
  std::string pw;
  // Both branches leave at least eight bytes in pw, so the code below is the same for a clear
  // password and for an input-key form.
  if (a.ext == 1) {
    if (!read_password(r, false, &pw, &st)) return st;
  } else {
    std::string text;
    if (!cli::read_secret("Input-key value (16 hexadecimal digits): ", false, 64, &text,
                          &error))
      return failure(r, "no value read: " + error);
    bool ok = text.size() == 16 && from_hex(text, &pw);
    // Wiped before the test, so that mistyped text is cleared as well.
    cli::wipe(&text);
    if (!ok) return failure(r, "the input-key value is 16 hexadecimal digits");
  }
  std::vector<char> buf;
  if (!open_with_password(r, &pw, &buf, &st)) return st;
  int rc = zelmo_validar_cryppass(r.handle, a.ext, 1, buf.data(), stored.data(), a.domain,
                                  static_cast<int32_t>(a.src.size()),
                                  a.hasSrc ? a.src.data() : nullptr);
  // Done before rc is looked at, so a refused password is wiped like a valid one.
  platform::secure_zero(buf.data(), buf.size());
  if (rc != 0) return result_failure(r, "zelmo_validar_cryppass", rc);
  std::printf("password valid\n");
  return 0;
}

// Options of the MAC commands: method, extension, domain, position (-1:
// none).
struct MacArgs {
  // The defaults are those of the options. Position 0 is a real offset, so the commands test for
  // >= 0 and not for a nonzero value.
  int method = 1, ext = 1, domain = 0, position = -1;
};

bool mac_args(Run &r, bool withMethod, MacArgs *a, int *st) {
  if (withMethod && !int_option(r, "method", 1, 2, 1, &a->method, st)) return false;
  // Set although no option asks for it, because mac_option picks the accepted text form by method:
  // for files, 16 digits.
  if (!withMethod) a->method = 2;  // file MACs are keyed MD2
  return int_option(r, "ext", 1, 2, 1, &a->ext, st) &&
         int_option(r, "domain", 0, 6, 0, &a->domain, st) &&
         int_option(r, "position", 0, 99999, -1, &a->position, st);
}

int cmd_mac_record(Run &r) {
  MacArgs a;
  std::string data;
  int st = 0;
  if (!mac_args(r, true, &a, &st) || !read_data(r, kRecordMax, false, &data, &st)) return st;
  if ((st = open_handle(r)) != 0) return st;
  char mac[8] = {0};
  // The record is passed writable: with a position the MAC is placed inside it and the whole
  // record is the result, without one the MAC comes back in mac.
  int rc = zelmo_gen_mac_registro(r.handle, a.ext, a.method, a.domain, &data[0],
                                  static_cast<int32_t>(data.size()), a.position, mac);
  if (rc != 0) return result_failure(r, "zelmo_gen_mac_registro", rc);
  // With a position the record comes back with its MAC inside.
  if (a.position >= 0) return emit(r, data, true) ? 0 : 1;
  // Built with an explicit length, as a keyed-MD2 MAC may contain zero bytes.
  const std::string m(mac, 8);
  // binary is false because mac_text has already made the MAC printable; true would turn a DES MAC
  // into hexadecimal a second time. With --out the eight raw bytes are written, the form
  // --mac-file reads.
  return emit(r, r.opt.has("out") ? m : mac_text(a.method, m), false) ? 0 : 1;
}

int cmd_verify_record(Run &r) {
  MacArgs a;
  std::string data, mac;
  int st = 0;
  if (!mac_args(r, true, &a, &st)) return st;
  const bool macGiven = r.opt.has("mac") || r.opt.has("mac-file");
  // Exactly one source is allowed. The flags are equal when both or neither is given, and no input
  // has been read yet.
  if (macGiven == (a.position >= 0))
    return usage_error(r, "give --position P (the MAC inside the record) or --mac / --mac-file");
  if ((macGiven && !mac_option(r, a.method, &mac, &st)) ||
      !read_data(r, kRecordMax, false, &data, &st))
    return st;
  if ((st = open_handle(r)) != 0) return st;
  // A null MAC pointer goes with a position: the MAC to check is then the one in the record.
  int rc = zelmo_val_mac_registro(r.handle, a.ext, a.method, a.domain, data.data(),
                                  static_cast<int32_t>(data.size()), a.position,
                                  macGiven ? mac.data() : nullptr);
  if (rc != 0) return result_failure(r, "zelmo_val_mac_registro", rc);
  std::printf("MAC valid\n");
  return 0;
}

int cmd_mac_file(Run &r) {
  MacArgs a;
  FileArg f;
  int st = 0;
  if (!mac_args(r, false, &a, &st) || !open_file(r, &f, &st, a.position >= 0)) return st;
  char mac[8] = {0};
  zctl::Progress progress(progress_wanted(r, f), "MAC of " + f.name, f.size, nullptr);
  int rc = zelmo_gen_mac_archivo(r.handle, a.ext, a.domain, "", f.name.c_str(), a.position,
                                 mac);
  progress.stop();
  if (rc != 0) return result_failure(r, "zelmo_gen_mac_archivo", rc);
  if (a.position >= 0) {
    std::printf("%s: MAC written at bytes %d to %d\n", f.path.c_str(), a.position,
                a.position + 7);
    return 0;
  }
  const std::string m(mac, 8);
  return emit(r, m, true) ? 0 : 1;
}

int cmd_verify_file(Run &r) {
  MacArgs a;
  FileArg f;
  std::string mac;
  int st = 0;
  if (!mac_args(r, false, &a, &st)) return st;
  const bool macGiven = r.opt.has("mac") || r.opt.has("mac-file");
  if (macGiven == (a.position >= 0))
    return usage_error(r, "give --position P (the MAC inside the file) or --mac / --mac-file");
  // The MAC option is checked before the file and the key, so a mistyped MAC costs no key handle
  // and no directory change.
  if ((macGiven && !mac_option(r, a.method, &mac, &st)) || !open_file(r, &f, &st)) return st;
  zctl::Progress progress(progress_wanted(r, f), "MAC of " + f.name, f.size, nullptr);
  int rc = zelmo_val_mac_archivo(r.handle, a.ext, a.domain, "", f.name.c_str(), a.position,
                                 macGiven ? mac.data() : nullptr);
  progress.stop();
  if (rc != 0) return result_failure(r, "zelmo_val_mac_archivo", rc);
  std::printf("MAC valid\n");
  return 0;
}

// Output room of the data functions: the padded result of 4088 bytes.
char g_out[4096];

int cmd_encrypt(Run &r) {
  std::string data;
  int st = 0;
  if (!read_data(r, kDataMax, false, &data, &st)) return st;
  if ((st = open_handle(r)) != 0) return st;
  // Goes in as the room in g_out and comes back as the length of the result: 10 bytes of data
  // return 16, printed as 32 digits.
  int32_t len = sizeof g_out;
  int rc = zelmo_encriptar_data(r.handle, 1, static_cast<int32_t>(data.size()), data.data(), &len,
                                g_out);
  // The clear data is wiped before the test of rc, so both outcomes are covered.
  cli::wipe(&data);
  if (rc != 0) return result_failure(r, "zelmo_encriptar_data", rc);
  return emit(r, std::string(g_out, static_cast<std::size_t>(len)), true) ? 0 : 1;
}

int cmd_decrypt(Run &r) {
  std::string data;
  int ext = 1, st = 0;
  if (!int_option(r, "ext", 1, 2, 1, &ext, &st) || !read_data(r, kDataMax, true, &data, &st))
    return st;
  if ((st = open_handle(r)) != 0) return st;
  int32_t len = sizeof g_out;
  int rc = zelmo_descifrar_data(r.handle, ext, static_cast<int32_t>(data.size()), data.data(),
                                &len, g_out);
  if (rc != 0) return result_failure(r, "zelmo_descifrar_data", rc);
  std::string clear(g_out, static_cast<std::size_t>(len));
  // The clear text is now in the string, so the static buffer, which would keep it until the
  // process ends, is emptied.
  platform::secure_zero(g_out, sizeof g_out);
  // The result is held in ok so that the string is wiped even when writing fails.
  bool ok = emit(r, clear, true);
  cli::wipe(&clear);
  return ok ? 0 : 1;
}

int cmd_encrypt_file(Run &r) {
  FileArg f;
  int st = 0;
  if (!open_file(r, &f, &st)) return st;
  // The module writes a fresh file beside it (name.cif.<pid>.<random>.tmp) and
  // renames it over the file: its size is the work done.
  int rc = run_file_function(r, f, 11, "enciphering " + f.name, f.name + ".cif");
  if (rc != 0) return result_failure(r, "zelmo_base (function 11, encipher a file)", rc);
  return 0;
}

int cmd_decrypt_file(Run &r) {
  FileArg f;
  int st = 0;
  if (!open_file(r, &f, &st)) return st;
  // A relative name, valid because open_file has changed to the file's directory; the message and
  // the comparison below use the full path.
  const std::string ucf = f.name + ".ucf";
  // A stale output would show as progress before the module truncates it.
  ::unlink(ucf.c_str());
  int rc = run_file_function(r, f, 12, "deciphering " + f.name, ucf);
  if (rc != 0) return result_failure(r, "zelmo_base (function 12, decipher a file)", rc);
  std::string out = f.dir + "/" + ucf;
  // --out was made absolute in main, so it can be compared with the full path; when both name the
  // same file there is nothing to move.
  if (r.opt.has("out") && r.opt.get("out") != out) {
    // The module cannot write to another name, so its output is moved afterwards. rename replaces
    // an existing target but cannot cross file systems; in that case the clear file stays, and the
    // message says where.
    if (::rename(ucf.c_str(), r.opt.get("out").c_str()) != 0)
      return failure(r, "cannot move " + out + " to " + r.opt.get("out") + ": " +
                            std::strerror(errno) + " (the clear file stays at " + out + ")");
    out = r.opt.get("out");
  }
  std::printf("%s\n", out.c_str());
  return 0;
}

// ---- the command table -------------------------------------------------------

const Option kIn = {"in", 0, "FILE", "read the data from FILE ('-': standard input)"};
// Unlike the printed form, the output has no newline and no hexadecimal, even for "-".
const Option kOut = {"out", 'o', "FILE", "write the result raw to FILE ('-': standard output)"};
const Option kExt = {"ext", 0, "N", "extension 1 or 2 (default 1)"};
const Option kDomain = {"domain", 0, "D", "key domain 0-6 (default 0)"};
const Option kSrc = {"src", 0, "FILE", "the domain record (domains 1, 2, 5, 6; needed by --ext 2)"};
const Option kMethod = {"method", 0, "N", "1 DES MAC (default), 2 keyed MD2"};
const Option kPosition = {"position", 0, "P", "byte offset of the 8-byte MAC slot, 0-99999"};
const Option kMac = {"mac", 0, "MAC",
                     "the MAC: 8 hexadecimal characters (DES), 16 hexadecimal digits (MD2)"};
const Option kMacFile = {"mac-file", 0, "FILE", "read the MAC's 8 bytes from FILE"};
const Option kNoProgress = {"no-progress", 0, nullptr, "no progress line on the terminal"};

const std::vector<Command> kCommands = {
    {"new-keyfile", "[--key -] [--force] FILE",
     "create a key file (mode 0600) holding a random master key, or the one read from "
     "standard input",
     {{"key", 0, "-", "read the master key (16 hexadecimal digits) from standard input"},
      {"force", 'f', nullptr, "replace FILE if it exists"}},
     cmd_new_keyfile},
    {"encipher-password", "[--ext N] [--domain D] [--src FILE] [--out FILE]",
     "encipher a password read from standard input (or asked twice without echo); prints "
     "the 8-byte enciphered form as hexadecimal",
     {kExt, kDomain, kSrc, kOut},
     cmd_encipher_password},
    {"validate-password",
     "(--stored HEX | --stored-file FILE) [--ext N] [--domain D] [--src FILE]",
     "check a password read from standard input (or asked without echo) against its "
     "stored form",
     {{"stored", 0, "HEX", "the stored form, 16 hexadecimal digits"},
      {"stored-file", 0, "FILE", "read the stored form's 8 bytes from FILE"}, kExt, kDomain,
      kSrc},
     cmd_validate_password},
    {"mac-record",
     "[--method N] [--ext N] [--domain D] [--position P] [--out FILE] [DATA | --in FILE]",
     "MAC a record: prints the MAC, or with --position the record with the MAC inside "
     "(as hexadecimal unless --out)",
     {kMethod, kExt, kDomain, kPosition, kIn, kOut},
     cmd_mac_record},
    {"verify-record",
     "(--position P | --mac MAC | --mac-file FILE) [--method N] [--ext N] [--domain D] "
     "[DATA | --in FILE]",
     "check the MAC of a record",
     {kMethod, kExt, kDomain, kPosition, kMac, kMacFile, kIn},
     cmd_verify_record},
    {"mac-file", "[--position P] [--ext N] [--domain D] [--out FILE] FILE",
     "keyed-MD2 MAC of a file: written into the file at --position, else printed",
     {kExt, kDomain, kPosition, kOut, kNoProgress},
     cmd_mac_file},
    {"verify-file", "(--position P | --mac HEX | --mac-file FILE) [--ext N] [--domain D] FILE",
     "check the keyed-MD2 MAC of a file",
     {kExt, kDomain, kPosition, kMac, kMacFile, kNoProgress},
     cmd_verify_file},
    {"encrypt", "[--out FILE] [DATA | --in FILE]",
     "encipher up to 4088 bytes (blank-padded to a multiple of 8); prints hexadecimal",
     {kIn, kOut},
     cmd_encrypt},
    {"decrypt", "[--ext N] [--out FILE] [HEX | --in FILE [--hex]]",
     "decipher data of encrypt (HEX argument, or --in raw bytes); prints the clear data, "
     "blank-padded, as hexadecimal unless --out",
     {{"ext", 0, "N", "1 (default), or 2 for data under the domain-0 input key"}, kIn,
      {"hex", 0, nullptr, "the --in data is hexadecimal text"}, kOut},
     cmd_decrypt},
    {"encrypt-file", "FILE",
     "encipher FILE in place (base module function 11 through zelmo_base)",
     {kNoProgress},
     cmd_encrypt_file},
    {"decrypt-file", "[--out FILE] FILE",
     "decipher FILE into FILE.ucf, or --out (base module function 12 through zelmo_base)",
     {kOut, kNoProgress},
     cmd_decrypt_file},
};

// Before each command: the log level and directory checked (the module
// drops its log silently where it cannot write).
int prepare(Run &r) {
  if (r.opt.has("log-dir")) {
    const std::string d = r.opt.get("log-dir");
    struct stat st {};
    if (::stat(d.c_str(), &st) != 0)
      return usage_error(r, "--log-dir " + d + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return usage_error(r, "--log-dir " + d + ": not a directory");
    if (::access(d.c_str(), W_OK | X_OK) != 0)
      return usage_error(r, "--log-dir " + d + ": not writable: " + std::strerror(errno));
  }
  if (r.opt.has("log-level")) {
    const std::string l = r.opt.get("log-level");
    if (l.size() != 1 || !std::strchr("DIEdie", l[0]))
      return usage_error(r, "--log-level: '" + l + "' is none of D, I, E");
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // Files the module writes (enciphered and clear copies) are the user's
  // alone.
  ::umask(077);
  const cli::ToolInfo info = {
      "zelmoctl",
      "[--keyfile PATH] [--log-dir DIR] [--log-level L]",
      "Runs the operations of libzelmo_intstd from the shell with the key file\n"
      "--keyfile names (or $ZELMO_KEYFILE). Passwords are read from standard input or\n"
      "asked without echo, never taken from an argument. Binary results are printed\n"
      "as hexadecimal, or written raw with --out.\n\n"
      "libzelmo_intstd has no export for whole files: encrypt-file and decrypt-file\n"
      "run the base module's functions 11 and 12 through zelmo_base with raw frames,\n"
      "under the key blocks the library uses for its data functions (a file and\n"
      "'encrypt' data share the data key). File names reach the module as at most\n"
      "20 characters without blanks; the command works in the file's directory.\n"
      "A file of 4 MiB or more gets a progress line on standard error when it is a\n"
      "terminal: a bar over the bytes the module has written for encrypt-file and\n"
      "decrypt-file, a spinner with the elapsed time for the MACs (they only read).\n\n"
      "Exit status: 0 success, 1 the operation failed or did not verify (one line on\n"
      "standard error with the result code and its meaning), 2 a usage error.",
      {kKeyfile, kLogDir, kLogLevel},
      std::string("zelmoctl (tolvex) ") + TOLVEX_VERSION + ", zelmo.h " + ZELMO_VERSION,
      // File names, made absolute before a file command changes directory.
      {"in", "out", "src", "stored-file", "mac-file", "keyfile", "log-dir"}};
  return cli::run_tool(info, kCommands, prepare, argc, argv);
}
