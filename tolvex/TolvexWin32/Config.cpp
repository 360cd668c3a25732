// Config.cpp - finds and reads tolvex.ini into a settings value being built,
// database password under the password key of the installation.
#include "TolvexWin32/Config.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codes.h"
#include "common/DesCipher.h"
#include "common/bytes.h"
#include "Db/db_hosts.h"
#include "Db/dialect.h"
#include "common/log.h"
#include "platform.h"

namespace {

constexpr const char *kIniName = "tolvex.ini";
constexpr const char *kEnvVar = "TOLVEX_DIR";
constexpr const char *kDefaultKeyFile = "tolvex.key";
constexpr unsigned long kIniValueSize = 512;  // a value is at most 511 characters
constexpr int kIniMissing = -509;
constexpr int kDefaultHsmTimeout = tolvex::kDefaultHsmTimeoutSec;
// Bounds of HSMConnections and DBConnections.
constexpr int kMaxHsmConnections = 256;
constexpr int kMaxDbConnections = 64;

// Copies src into dst (capacity cap); a value that does not fit is cut to the
// field and the cut is logged, so no setting ever overruns its storage.
void store_text(char *dst, std::size_t cap, const char *src, const char *key) {
  std::size_t n = std::strlen(src);
  if (n >= cap) {
    LOGF('E', "initialization",
         "Initialization: El valor del parametro [%s] excede %u caracteres y se trunca", key,
         static_cast<unsigned>(cap - 1));
    n = cap - 1;
  }
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// Decimal value with the leniency of atoi (leading blanks and sign, digits up
// to the first other character, 0 when none), but without its undefined
// behaviour on overflow: the value saturates.
long long decimal_value(const char *text) { return std::strtoll(text, nullptr, 10); }

// Joins dir and the file name into out; false when the path does not fit.
bool join_path(char *out, std::size_t cap, const char *dir, const char *name) {
  int n = std::snprintf(out, cap, "%s%c%s", dir, platform::kPathSep, name);
  return n > 0 && static_cast<std::size_t>(n) < cap;
}

// Tries dir as the place of tolvex.ini; stores path and directory when found.
bool try_config_dir(TolvexConfig &cfg, const char *dir, char *candidate, std::size_t cap) {
  if (!join_path(candidate, cap, dir, kIniName)) {
    // Shown truncated in the log line that follows; never used as a path.
    candidate[cap - 1] = '\0';
    return false;
  }
  if (!platform::is_regular_file(candidate)) return false;
  store_text(cfg.configPath, sizeof cfg.configPath, candidate, "configPath");
  store_text(cfg.configDir, sizeof cfg.configDir, dir, "configDir");
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

int getConfigFilePath(TolvexConfig &cfg) {
  LOG('D', "Obteniendo la ruta del archivo de configuracion");
  char candidate[sizeof cfg.configPath];
  char cwd[262];

  bool found = false;
  if (platform::current_dir(cwd, sizeof cwd)) {
    found = try_config_dir(cfg, cwd, candidate, sizeof candidate);
  } else {
    std::snprintf(candidate, sizeof candidate, "%c%s", platform::kPathSep, kIniName);
  }
  if (!found) {
    LOG('E', "No existe el archivo de configuracion [%s]", candidate);
    LOG('E', "Se buscara el valor de la variable de entorno [%s]", kEnvVar);
    const char *env = std::getenv(kEnvVar);
    if (env) {
      LOG('E', "Se buscara en el directorio Quorvantel [%s]", env);
      found = try_config_dir(cfg, env, candidate, sizeof candidate);
      if (!found) LOG('E', "No existe el archivo de configuracion [%s]", candidate);
    } else {
      LOG('E', "No existe variable de entorno [%s]", kEnvVar);
    }
  }
  if (!found) {
    LOG('E', "Se buscara en el directorio Windows");
    std::string win = platform::windows_dir();
    found = try_config_dir(cfg, win.c_str(), candidate, sizeof candidate);
    if (!found) {
      LOG('E', "No existe el archivo de configuracion [%s]", candidate);
      // The root really searched: "C:\" on Windows, "/" on POSIX.
      std::string root = platform::root_dir() + platform::kPathSep;
      LOG('E', "Se buscara en el directorio [%s]", root.c_str());
    }
  }
  if (!found) {
    std::string root = platform::root_dir();
    found = try_config_dir(cfg, root.c_str(), candidate, sizeof candidate);
    if (!found) {
      LOG('E', "No existe el archivo de configuracion [%s]", candidate);
      LOG('E', "Error, no se encontro el archivo de configuracion");
      cfg.configPath[0] = '\0';
      cfg.configDir[0] = '\0';
      return tolvex::kConfigNotFound;
    }
  }
  LOG('D', "Archivo de configuracion [%s]", cfg.configPath);
  return 0;
}

int getConfigParam(const char *path, const char *section, const char *key, char *out) {
  char value[kIniValueSize];
  unsigned long n =
      platform::get_private_profile_string(section, key, "", value, sizeof value, path);
  if (n >= sizeof value) n = sizeof value - 1;
  value[n] = '\0';
  if (n > 0) std::memcpy(out, value, n + 1);
  platform::secure_zero(value, sizeof value);  // may have held the password
  return static_cast<int>(n);
}

int read_ini_entry(const char *path, const char *section, const char *key, char *out) {
  if (getConfigParam(path, section, key, out) > 0) return 0;
  LOG('E', "Error leyendo archivo INI. Token [%s/%s] empty or not found", section, key);
  return kIniMissing;
}

bool load_password_key(const char *path, unsigned char key[16]) {
  if (!path || !*path) return false;
  std::FILE *f = std::fopen(path, "rb");
  if (!f) return false;
  // A key file is 16 raw bytes, or 32 hexadecimal characters optionally
  // followed by a line end; anything longer than this is not a key file.
  unsigned char buf[40];
  std::size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  bool ok = false;
  if (n == 16) {
    std::memcpy(key, buf, 16);
    ok = true;
  } else if (n >= 32 && n < sizeof buf) {
    ok = true;
    for (std::size_t i = 32; i < n; ++i)
      if (!is_blank(static_cast<char>(buf[i]))) ok = false;
    unsigned char tmp[16];
    for (std::size_t i = 0; ok && i < 16; ++i) {
      int hi = tolvex::ByteReader::hex_digit(buf[2 * i]);
      int lo = tolvex::ByteReader::hex_digit(buf[2 * i + 1]);
      if (hi < 0 || lo < 0) ok = false;
      else tmp[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    if (ok) std::memcpy(key, tmp, 16);
    platform::secure_zero(tmp, sizeof tmp);
  }
  platform::secure_zero(buf, sizeof buf);
  return ok;
}

int decipher_db_password(char *password, const unsigned char key[16]) {
  std::size_t hexLen = std::strlen(password);
  // The enciphered form is the initial block plus at least one padded block.
  if (hexLen == 0 || hexLen % 16 != 0 || hexLen < 32 || hexLen / 2 >= kIniValueSize)
    return tolvex::kGenericFailure;
  unsigned char bytes[kIniValueSize];
  std::size_t count = hexLen / 2;
  for (std::size_t i = 0; i < count; ++i) {
    int hi = tolvex::ByteReader::hex_digit(static_cast<unsigned char>(password[2 * i]));
    int lo = tolvex::ByteReader::hex_digit(static_cast<unsigned char>(password[2 * i + 1]));
    if (hi < 0 || lo < 0) {
      platform::secure_zero(bytes, sizeof bytes);
      return tolvex::kGenericFailure;
    }
    bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
  }

  int rc = tolvex::kGenericFailure;
  {
    // The cipher wipes its output when it goes out of scope.
    CDesCipher cipher(key, key + 8, 3, true, true, true);
    if (cipher.process(bytes, static_cast<std::uint32_t>(count), CDesCipher::kDecipher)) {
      const unsigned char *clear = cipher.output();
      std::uint32_t clearLen = cipher.outputLength();
      // Bad padding means a wrong key or a damaged text; an embedded NUL
      // would silently shorten the password. Both are failures.
      bool hasNul = clearLen > 0 && std::memchr(clear, 0, clearLen) != nullptr;
      if (cipher.inputWasValid() && !hasNul && clearLen > 0) {
        std::memcpy(password, clear, clearLen);
        password[clearLen] = '\0';
        rc = 0;
      }
    }
  }
  platform::secure_zero(bytes, sizeof bytes);
  return rc;
}

int encipher_db_password(const char *clear, const unsigned char key[16], char *hexOut,
                         std::size_t hexCap) {
  std::size_t n = clear ? std::strlen(clear) : 0;
  if (n == 0) return tolvex::kGenericFailure;
  int rc = tolvex::kGenericFailure;
  CDesCipher cipher(key, key + 8, 3, true, true, true);
  if (cipher.process(clear, static_cast<std::uint32_t>(n), CDesCipher::kEncipher)) {
    tolvex::ByteWriter w(hexOut, hexCap);
    // The text must still fit the 511-character DBPassword value.
    if (w.put_hex(cipher.output(), cipher.outputLength()) && w.terminate() &&
        w.size() < kIniValueSize)
      rc = 0;
    else if (hexCap) hexOut[0] = '\0';
  }
  return rc;
}

namespace {

// Reads a mandatory integer entry; false (after the missing-entry log line)
// when it is missing or empty.
bool read_int(const TolvexConfig &cfg, const char *section, const char *key, int *out) {
  char value[kIniValueSize];
  if (read_ini_entry(cfg.configPath, section, key, value) != 0) return false;
  long long v = decimal_value(value);
  if (v > 0x7FFFFFFFLL) v = 0x7FFFFFFFLL;
  if (v < -0x7FFFFFFFLL) v = -0x7FFFFFFFLL;
  *out = static_cast<int>(v);
  return true;
}

bool read_text(const TolvexConfig &cfg, const char *section, const char *key, char *dst, std::size_t cap) {
  char value[kIniValueSize];
  if (read_ini_entry(cfg.configPath, section, key, value) != 0) return false;
  store_text(dst, cap, value, key);
  return true;
}

// The password key file: DBPasswordKeyFile when given (a relative name is
// taken from the configuration directory), else tolvex.key beside tolvex.ini.
void resolve_key_file(TolvexConfig &cfg, const char *given) {
  const char *name = (given && *given) ? given : kDefaultKeyFile;
  bool absolute = name[0] == '/' || name[0] == '\\' ||
                  (name[0] && name[1] == ':');
  if (absolute || !cfg.configDir[0]) {
    store_text(cfg.dbPasswordKeyFile, sizeof cfg.dbPasswordKeyFile, name,
               "DBPasswordKeyFile");
    return;
  }
  char path[sizeof cfg.dbPasswordKeyFile];
  if (!join_path(path, sizeof path, cfg.configDir, name)) {
    LOGF('E', "initialization",
         "Initialization: La ruta del archivo de clave excede %u caracteres",
         static_cast<unsigned>(sizeof path - 1));
    cfg.dbPasswordKeyFile[0] = '\0';
    return;
  }
  store_text(cfg.dbPasswordKeyFile, sizeof cfg.dbPasswordKeyFile, path,
             "DBPasswordKeyFile");
}

void decipher_configured_password(TolvexConfig &cfg) {
  LOGF('D', "initialization", "Desencriptando el password...");
  unsigned char key[16];
  if (!load_password_key(cfg.dbPasswordKeyFile, key)) {
    LOGF('E', "initialization",
         "Error, no se pudo leer la clave del password desde [%s]: el password queda como se "
         "leyo",
         cfg.dbPasswordKeyFile);
    platform::secure_zero(key, sizeof key);
    return;
  }
  int rc = decipher_db_password(cfg.dbPassword, key);
  platform::secure_zero(key, sizeof key);
  if (rc != 0) {
    LOGF('E', "initialization",
         "Error, el password no es un texto cifrado valido con la clave [%s]: queda como se leyo",
         cfg.dbPasswordKeyFile);
    return;
  }
  LOGF('D', "initialization", "Password desencriptado");
}

}  // namespace

// An optional count from min to max; missing keeps *out (the default), a
// value out of range is logged and keeps it too.
static void read_optional_count(const TolvexConfig &cfg, const char *section, const char *key, int min,
                         int max, int *out) {
  char value[kIniValueSize];
  if (getConfigParam(cfg.configPath, section, key, value) <= 0) return;
  long long n = decimal_value(value);
  if (n >= min && n <= max) {
    *out = static_cast<int>(n);
    LOG('D', "Initialization: %s[%d] cargado", key, *out);
  } else {
    LOG('E', "Initialization: Error, parametro [%s] no tiene un valor correcto. Se asume [%d]",
        key, *out);
  }
}

namespace {

// Copies [b, e) into out (capacity cap) without its surrounding blanks.
void trimmed_copy(const char *b, const char *e, char *out, std::size_t cap) {
  while (b < e && is_blank(*b)) ++b;
  while (e > b && is_blank(e[-1])) --e;
  std::size_t n = static_cast<std::size_t>(e - b);
  if (n >= cap) n = cap - 1;
  std::memcpy(out, b, n);
  out[n] = '\0';
}

bool same_host(const HsmEndpoint &a, const HsmEndpoint &b) {
  if (a.port != b.port) return false;
  for (std::size_t i = 0;; ++i) {
    unsigned char x = static_cast<unsigned char>(a.host[i]);
    unsigned char y = static_cast<unsigned char>(b.host[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
    if (x == 0) return true;
  }
}

// One entry "host:port" or "[v6]:port"; nullptr, or the reason it is refused.
const char *parse_endpoint(const char *entry, HsmEndpoint *out) {
  std::memset(out, 0, sizeof *out);
  std::size_t n = std::strlen(entry);
  if (n == 0) return "entrada vacia";
  // A blank or a semicolon inside one entry: entries written with another
  // separator, told before any reason about their parts.
  for (const char *c = entry; *c; ++c)
    if (is_blank(*c) || *c == ';')
      return "las entradas se separan con comas (host:puerto, host:puerto)";
  const char *hostB = entry, *hostE = nullptr, *portText = nullptr;
  if (entry[0] == '[') {
    const char *close = std::strchr(entry, ']');
    if (!close || close[1] != ':') return "falta el puerto";
    hostB = entry + 1;
    hostE = close;
    portText = close + 2;
    // Brackets hold an IPv6 address only, as in a URL.
    if (!std::memchr(hostB, ':', static_cast<std::size_t>(hostE - hostB)))
      return "solo una direccion IPv6 va entre corchetes";
  } else {
    const char *colon = std::strrchr(entry, ':');
    if (!colon) return "falta el puerto";
    if (std::strchr(entry, ':') != colon) return "una direccion IPv6 va entre corchetes";
    hostE = colon;
    portText = colon + 1;
  }
  std::size_t hostLen = static_cast<std::size_t>(hostE - hostB);
  if (hostLen == 0) return "falta el host";
  if (hostLen >= sizeof out->host) return "el host excede 63 caracteres";
  for (const char *c = hostB; c < hostE; ++c)
    if (is_blank(*c) || *c == '[' || *c == ']') return "caracter invalido en el host";
  if (!*portText) return "falta el puerto";
  long port = 0;
  for (const char *c = portText; *c; ++c) {
    if (*c < '0' || *c > '9') return "puerto incorrecto";
    port = port * 10 + (*c - '0');
    if (port > 65535) return "puerto incorrecto";
  }
  if (port < 1) return "puerto incorrecto";
  std::memcpy(out->host, hostB, hostLen);
  out->host[hostLen] = '\0';
  out->port = static_cast<int>(port);
  return nullptr;
}

}  // namespace

int parse_hsm_hosts(const char *text, HsmEndpoint *out, int *count, char *bad,
                    std::size_t badCap, const char **why) {
  *count = 0;
  if (badCap) bad[0] = '\0';
  *why = nullptr;
  const char *p = text ? text : "";
  const char *end = p + std::strlen(p);
  bool blankOnly = true;
  for (const char *c = p; c < end; ++c)
    if (!is_blank(*c)) blankOnly = false;
  if (blankOnly) {
    *why = "lista vacia";
    return tolvex::kCfgHsmHosts;
  }
  for (;;) {
    const char *comma = std::strchr(p, ',');
    const char *e = comma ? comma : end;
    char entry[512];
    trimmed_copy(p, e, entry, sizeof entry);
    if (badCap) std::snprintf(bad, badCap, "%s", entry);
    if (*count == TolvexConfig::kMaxHsmHosts) {
      *why = "mas de 8 entradas";
      return tolvex::kCfgHsmHosts;
    }
    HsmEndpoint ep;
    if (const char *reason = parse_endpoint(entry, &ep)) {
      *why = reason;
      return tolvex::kCfgHsmHosts;
    }
    for (int i = 0; i < *count; ++i) {
      if (same_host(out[i], ep)) {
        *why = "entrada repetida";
        return tolvex::kCfgHsmHosts;
      }
    }
    out[(*count)++] = ep;
    if (!comma) break;
    p = comma + 1;
  }
  if (badCap) bad[0] = '\0';
  return 0;
}

namespace {

// [HSM] HSMHosts, when the file has the key: the set replaces
// HSMHost/HSMPort. 0 with *present set, or kCfgHsmHosts (logged). An empty
// value counts as an empty list here, not as a missing key: whoever wrote
// the key meant a set of HSMs.
int read_hsm_hosts(TolvexConfig &cfg, bool *present) {
  *present = false;
  char value[kIniValueSize];
  const char *why = nullptr;
  char bad[128];
  if (getConfigParam(cfg.configPath, "HSM", "HSMHosts", value) <= 0) {
    // Told apart from a missing key by the default the reader returns.
    unsigned long n = platform::get_private_profile_string("HSM", "HSMHosts", "\x01", value,
                                                           sizeof value, cfg.configPath);
    if (n == 1 && value[0] == '\x01') return 0;
    value[0] = '\0';
  }
  *present = true;
  int rc = parse_hsm_hosts(value, cfg.hsmHosts, &cfg.hsmHostCount, bad, sizeof bad, &why);
  if (rc != 0) {
    cfg.hsmHostCount = 0;
    LOG('E', "Initialization: Error, entrada [%s] del parametro [HSMHosts] no es valida: %s", bad,
        why);
    return rc;
  }
  return 0;
}

// Whether the file has the key, even with an empty value (told apart from a
// missing key by the default the reader returns).
bool ini_has_key(const TolvexConfig &cfg, const char *section, const char *key) {
  char value[kIniValueSize];
  if (getConfigParam(cfg.configPath, section, key, value) > 0) return true;
  unsigned long n =
      platform::get_private_profile_string(section, key, "\x01", value, sizeof value, cfg.configPath);
  return !(n == 1 && value[0] == '\x01');
}

// [Database] DBHosts, when the file has the key: the servers the driver
// tries in order (it keeps the writable one). 0, or kCfgDbHosts (logged):
// a bad list, or one the dialect cannot take.
int read_db_hosts(TolvexConfig &cfg) {
  cfg.dbHostCount = 0;
  if (!ini_has_key(cfg, "Database", "DBHosts")) return 0;
  char value[kIniValueSize];
  if (getConfigParam(cfg.configPath, "Database", "DBHosts", value) <= 0) value[0] = '\0';
  const char *why = nullptr;
  char bad[128];
  int rc = tolvex::db::parse_db_hosts(value, cfg.dbHosts, &cfg.dbHostCount, bad, sizeof bad, &why);
  if (rc != 0) {
    cfg.dbHostCount = 0;
    LOG('E', "Initialization: Error, entrada [%s] del parametro [DBHosts] no es valida: %s", bad,
        why);
    return rc;
  }
  tolvex::db::Dialect d = tolvex::db::Dialect::kSqlServer;
  if (!(cfg.dbDialect[0] && tolvex::db::parse_dialect(cfg.dbDialect, &d)) && cfg.dbDriver[0])
    d = tolvex::db::dialect_from_driver(cfg.dbDriver);
  if (const char *no = tolvex::db::db_hosts_refused(d, cfg.dbHostCount)) {
    cfg.dbHostCount = 0;
    LOG('E', "Initialization: Error, el parametro [DBHosts] %s", no);
    return tolvex::kCfgDbHosts;
  }
  for (int i = 0; i < cfg.dbHostCount; ++i)
    LOG('D', "Initialization: DBHosts[%d] = [%s:%d]", i + 1, cfg.dbHosts[i].host,
        cfg.dbHosts[i].port);
  return 0;
}

// [HSM] HSMBalance: failover (default) or spread, in any letter case; any
// other value is logged and gives failover.
void read_hsm_balance(TolvexConfig &cfg) {
  char value[kIniValueSize];
  if (getConfigParam(cfg.configPath, "HSM", "HSMBalance", value) <= 0) return;
  auto is = [&](const char *word) {
    std::size_t i = 0;
    for (; word[i]; ++i)
      if (std::tolower(static_cast<unsigned char>(value[i])) != word[i]) return false;
    return value[i] == '\0';
  };
  if (is("failover")) cfg.hsmBalance = kHsmFailover;
  else if (is("spread")) cfg.hsmBalance = kHsmSpread;
  else
    LOG('E', "Initialization: Error, parametro [%s] no tiene un valor correcto. Se asume [%s]",
        "HSMBalance", "failover");
}

}  // namespace

namespace {

// What one reading of the file carries from one entry to a later one.
struct Reading {
  bool havePassword = false;  // DBPassword was given: deciphered once the key file is known
};

// A text field of the settings and its capacity.
template <auto F>
char *text_field(TolvexConfig &cfg, std::size_t *cap) {
  *cap = sizeof(cfg.*F);
  return cfg.*F;
}

using TextField = char *(*)(TolvexConfig &, std::size_t *);
using Step = int (*)(TolvexConfig &, Reading &);

// How an entry of tolvex.ini is read. Required entries end the start-up
// with their code when missing or empty; an optional number outside its
// bounds is logged and keeps its default; an optional text is stored when
// given; a step reads entries that depend on others.
enum class Kind { kRequiredNumber, kRequiredText, kNumber, kText, kStep };

struct Entry {
  Kind kind;
  const char *section;
  const char *key;
  int code;                   // required: the start-up's code when missing
  int def, min, max;          // numbers: the default and the values taken
  int TolvexConfig::*number;  // numbers
  TextField text;             // texts
  Step step;                  // steps
};

constexpr Entry required_number(const char *section, const char *key, int code,
                                int TolvexConfig::*field) {
  return {Kind::kRequiredNumber, section, key, code, 0, 0, 0, field, nullptr, nullptr};
}
constexpr Entry required_text(const char *section, const char *key, int code, TextField field) {
  return {Kind::kRequiredText, section, key, code, 0, 0, 0, nullptr, field, nullptr};
}
constexpr Entry number(const char *section, const char *key, int def, int min, int max,
                       int TolvexConfig::*field) {
  return {Kind::kNumber, section, key, 0, def, min, max, field, nullptr, nullptr};
}
constexpr Entry text(const char *section, const char *key, TextField field) {
  return {Kind::kText, section, key, 0, 0, 0, 0, nullptr, field, nullptr};
}
constexpr Entry step(Step s) {
  return {Kind::kStep, nullptr, nullptr, 0, 0, 0, 0, nullptr, nullptr, s};
}

// The log lines of the steps carry the name of the function that reads the
// file, as every line of the start-up always has.
constexpr char kInit[] = "initialization";

// [General] Directorio and NivelLog: where and how much is logged from here
// on (the default directory and level E when missing or wrong).
int read_general(TolvexConfig &cfg, Reading &) {
  char value[kIniValueSize];
  if (read_ini_entry(cfg.configPath, "General", "Directorio", value) == 0) {
    store_text(cfg.workDir, sizeof cfg.workDir, value, "Directorio");
  } else {
    LOGF('E', kInit, "Initialization: Error al leer Directorio Log. Se asume [%s]",
         platform::default_work_dir());
    store_text(cfg.workDir, sizeof cfg.workDir, platform::default_work_dir(), "Directorio");
  }
  log_set_work_dir(cfg.workDir);

  if (read_ini_entry(cfg.configPath, "General", "NivelLog", value) == 0) {
    if (std::strcmp(value, "ERR") == 0) cfg.logLevel = 'E';
    else if (std::strcmp(value, "DEB") == 0) cfg.logLevel = 'D';
    else if (std::strcmp(value, "INF") == 0) cfg.logLevel = 'I';
    else
      LOGF('E', kInit, "Initialization: Nivel de log invalido[%s]. Se asume [ERR]", value);
  } else {
    LOGF('E', kInit, "Initialization: Error al leer Nivel de log. Se asume [ERR]");
  }
  log_set_level(cfg.logLevel);
  LOGF('D', kInit, "Initialization: Log[%c] y Work Dir[%s] cargados", cfg.logLevel, cfg.workDir);
  return 0;
}

// [HSM] HSMHosts, or else HSMHost and HSMPort (101, 102, 103).
int read_hsm_address(TolvexConfig &cfg, Reading &) {
  bool haveHosts = false;
  if (int rc = read_hsm_hosts(cfg, &haveHosts)) return rc;
  if (haveHosts) {
    // The set replaces HSMHost and HSMPort; those show its first member
    // where it fits them. The port keeps its 16 bits, which every reader of
    // hsmPort takes unsigned (a set member may use a port above 32767).
    store_text(cfg.hsmHost, sizeof cfg.hsmHost, cfg.hsmHosts[0].host, "HSMHosts");
    cfg.hsmPort = static_cast<std::int16_t>(static_cast<std::uint16_t>(cfg.hsmHosts[0].port));
    for (int i = 0; i < cfg.hsmHostCount; ++i)
      LOGF('D', kInit, "Initialization: HSMHosts[%d] = [%s:%d]", i + 1, cfg.hsmHosts[i].host,
           cfg.hsmHosts[i].port);
    return 0;
  }
  char value[kIniValueSize];
  if (!read_text(cfg, "HSM", "HSMHost", cfg.hsmHost, sizeof cfg.hsmHost)) return 101;
  if (read_ini_entry(cfg.configPath, "HSM", "HSMPort", value) != 0) return 102;
  // Kept as a signed 16-bit number: usable ports are 1 to 32767. Larger
  // values are refused instead of wrapping round to some other port.
  long long port = decimal_value(value);
  if (port < 1 || port > 32767) {
    LOGF('E', kInit, "Initialization: Error, parametro [%s] no tiene un valor correcto", "HSMPort");
    return 103;
  }
  cfg.hsmPort = static_cast<std::int16_t>(port);
  LOGF('D', kInit, "Initialization: HSMHost[%s] y HSMPort[%d] cargados", cfg.hsmHost,
       static_cast<int>(cfg.hsmPort));
  return 0;
}

// [HSM] HSMTimeout: 1 to 86400 seconds; anything else is logged and keeps
// the default.
int read_hsm_timeout(TolvexConfig &cfg, Reading &) {
  char value[kIniValueSize];
  if (getConfigParam(cfg.configPath, "HSM", "HSMTimeout", value) <= 0) return 0;
  long long t = decimal_value(value);
  if (t >= 1 && t <= 86400) {
    cfg.hsmTimeoutSec = static_cast<int>(t);
  } else {
    LOGF('E', kInit,
         "Initialization: Error, parametro [%s] no tiene un valor correcto. Se asume [%d]",
         "HSMTimeout", kDefaultHsmTimeout);
  }
  return 0;
}

int read_balance(TolvexConfig &cfg, Reading &) {
  read_hsm_balance(cfg);
  return 0;
}

// [Database] DBServer (106); with DBHosts the list names the servers and
// DBServer may be left out.
int read_db_server(TolvexConfig &cfg, Reading &) {
  char value[kIniValueSize];
  if (ini_has_key(cfg, "Database", "DBHosts") &&
      getConfigParam(cfg.configPath, "Database", "DBServer", value) <= 0)
    return 0;
  return read_text(cfg, "Database", "DBServer", cfg.dbServer, sizeof cfg.dbServer) ? 0 : 106;
}

// [Database] DBPassword, deciphered later (read_key_file); the line of the
// database entries read so far.
int read_db_password(TolvexConfig &cfg, Reading &reading) {
  reading.havePassword =
      getConfigParam(cfg.configPath, "Database", "DBPassword", cfg.dbPassword) > 0;
  if (!reading.havePassword) {
    // Level N entries are written whatever the level.
    LOGF('N', kInit, "No se ha especificado el valor del parametro DBPassword o no existe");
  }
  // The password is never written to the log, not even enciphered: a value
  // that does not decipher stays as read and may be a clear password.
  LOGF('D', kInit,
       "Initialization: DBConnectAtStartUp[%d], DBConnectionType[%d], DBServer[%s], DBName[%s], "
       "DBUser[%s] y DBPassword[%s] cargados",
       cfg.connectAtStartUp, cfg.connectionType, cfg.dbServer, cfg.dbName, cfg.dbUser,
       reading.havePassword ? "********" : "");
  return 0;
}

int read_db_host_list(TolvexConfig &cfg, Reading &) { return read_db_hosts(cfg); }

// [Database] DBPasswordKeyFile, then the password deciphered with its key.
int read_key_file(TolvexConfig &cfg, Reading &reading) {
  char value[kIniValueSize];
  if (getConfigParam(cfg.configPath, "Database", "DBPasswordKeyFile", value) > 0)
    resolve_key_file(cfg, value);
  else
    resolve_key_file(cfg, nullptr);
  if (reading.havePassword) decipher_configured_password(cfg);
  return 0;
}

// [Operacion] UseExplicitLMK (109) and, when set, LMK: 0 to 99 (110),
// kept as two digits.
int read_lmk(TolvexConfig &cfg, Reading &) {
  if (!read_int(cfg, "Operacion", "UseExplicitLMK", &cfg.useExplicitLMK)) return 109;
  if (cfg.useExplicitLMK == 0) {
    LOGF('D', kInit, "Initialization: UseExplicitLMK[%d] LMK[%s] cargados", 0, "<<unused>>");
    return 0;
  }
  char value[kIniValueSize];
  if (read_ini_entry(cfg.configPath, "Operacion", "LMK", value) != 0) return 110;
  long long lmk = decimal_value(value);
  if (lmk < 0 || lmk > 99) {
    LOGF('E', kInit, "Initialization: Error, parametro [%s] no tiene un valor correcto", "LMK");
    return 110;
  }
  std::snprintf(cfg.lmk, sizeof cfg.lmk, "%02d", static_cast<int>(lmk));
  LOGF('D', kInit, "Se usara una LMK explicita en los comandos HSM [LMK=%s]", cfg.lmk);
  LOGF('D', kInit, "Initialization: UseExplicitLMK[%d] LMK[%s] cargados", cfg.useExplicitLMK,
       cfg.lmk);
  return 0;
}

// tolvex.ini in the order it is read: the first entry that fails ends the
// start-up with its code, and what it would have set stays as the start
// left it.
const Entry kEntries[] = {
    step(read_general),
    step(read_hsm_address),
    step(read_hsm_timeout),
    number("HSM", "HSMConnections", 0, 0, kMaxHsmConnections, &TolvexConfig::hsmConnections),
    step(read_balance),
    number("HSM", "HSMRetryAfter", tolvex::kDefaultHsmRetryAfterSec, 1, 86400,
           &TolvexConfig::hsmRetryAfterSec),
    required_number("Database", "DBConnectAtStartUp", 104, &TolvexConfig::connectAtStartUp),
    required_number("Database", "DBConnectionType", 105, &TolvexConfig::connectionType),
    step(read_db_server),
    required_text("Database", "DBName", 107, text_field<&TolvexConfig::dbName>),
    required_text("Database", "DBUser", 108, text_field<&TolvexConfig::dbUser>),
    step(read_db_password),
    text("Database", "DBDriver", text_field<&TolvexConfig::dbDriver>),
    text("Database", "DBDialect", text_field<&TolvexConfig::dbDialect>),
    number("Database", "DBConnections", 1, 1, kMaxDbConnections, &TolvexConfig::dbConnections),
    step(read_db_host_list),
    number("Database", "DBReconnect", 0, 0, 1, &TolvexConfig::dbReconnect),
    step(read_key_file),
    step(read_lmk),
};

// Starts afresh: level E, the log file reopened with the next entry, every
// setting of the file empty or at its default.
void start_afresh(TolvexConfig &cfg) {
  log_set_level('E');
  log_reset_file();
  cfg.workDir[0] = '\0';
  cfg.logLevel = 'E';
  cfg.hsmHost[0] = '\0';
  cfg.hsmPort = 0;
  cfg.hsmTimeoutSec = kDefaultHsmTimeout;
  std::memset(cfg.hsmHosts, 0, sizeof cfg.hsmHosts);
  cfg.hsmHostCount = 0;
  cfg.hsmBalance = kHsmFailover;
  std::memset(cfg.dbHosts, 0, sizeof cfg.dbHosts);
  cfg.dbHostCount = 0;
  cfg.dbServer[0] = '\0';
  platform::secure_zero(cfg.dbPassword, sizeof cfg.dbPassword);
  cfg.dbPasswordKeyFile[0] = '\0';
  cfg.lmk[0] = '\0';
  for (const Entry &e : kEntries) {
    std::size_t cap = 0;
    if (e.number) cfg.*e.number = e.def;
    if (e.text) e.text(cfg, &cap)[0] = '\0';
  }
  cfg.useExplicitLMK = 0;
}

int read_entry(TolvexConfig &cfg, const Entry &e, Reading &reading) {
  switch (e.kind) {
    case Kind::kRequiredNumber:
      return read_int(cfg, e.section, e.key, &(cfg.*e.number)) ? 0 : e.code;
    case Kind::kRequiredText: {
      std::size_t cap = 0;
      char *field = e.text(cfg, &cap);
      return read_text(cfg, e.section, e.key, field, cap) ? 0 : e.code;
    }
    case Kind::kNumber:
      read_optional_count(cfg, e.section, e.key, e.min, e.max, &(cfg.*e.number));
      return 0;
    case Kind::kText: {
      char value[kIniValueSize];
      std::size_t cap = 0;
      char *field = e.text(cfg, &cap);
      if (getConfigParam(cfg.configPath, e.section, e.key, value) > 0)
        store_text(field, cap, value, e.key);
      return 0;
    }
    case Kind::kStep:
      return e.step(cfg, reading);
  }
  return 0;
}

}  // namespace

int initialization(TolvexConfig &cfg) {
  start_afresh(cfg);
  Reading reading;
  for (const Entry &e : kEntries)
    if (int rc = read_entry(cfg, e, reading)) return rc;
  return 0;
}

namespace {

// Runs step on a copy of the published settings and publishes the result.
int on_published_copy(int (*step)(TolvexConfig &)) {
  auto next = std::make_shared<TolvexConfig>(*tolvex::published_config());
  int rc = step(*next);
  tolvex::publish_config(std::move(next));
  return rc;
}

}  // namespace

int getConfigFilePath() { return on_published_copy(&getConfigFilePath); }
int initialization() { return on_published_copy(&initialization); }

int getConfigParam(const char *section, const char *key, char *out) {
  return getConfigParam(tolvex::published_config()->configPath, section, key, out);
}

int read_ini_entry(const char *section, const char *key, char *out) {
  return read_ini_entry(tolvex::published_config()->configPath, section, key, out);
}
