// values.cpp - value checks, SQL script splitting and result texts.
#include "values.h"

#include <cstdio>

#include "tolvex_codes.h"

namespace cli {
namespace {

// True when the n characters of s from position from are all ASCII digits. The range is tested
// against the size first, so a short text gives false instead of being read past its end. Both
// date forms go through here before num converts anything.
bool all_digits(const std::string &s, std::size_t from, std::size_t n) {
  if (from + n > s.size()) return false;
  for (std::size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Does no checking of its own: all_digits must have passed for the same range, or the subtraction
// yields nonsense. The callers take at most 4 digits, so the int cannot overflow.
int num(const std::string &s, std::size_t from, std::size_t n) {
  int v = 0;
  for (std::size_t i = from; i < from + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// Gregorian rule: 2024 is a leap year, 1900 is not (divisible by 100), 2000 is (divisible by 400).
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Hours, minutes and seconds have no lower check because num never yields a negative from digits.
// A second of 60 is refused.
bool valid_instant(int y, int mo, int d, int h, int mi, int s) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1753 || y > 9999 || mo < 1 || mo > 12 || d < 1) return false;
  // The month indexes kDays, so its range must be tested before this line. For 2024-02 the last
  // day is 28 + 1 = 29, for 2023-02 it is 28.
  int last = kDays[mo - 1] + (mo == 2 && leap(y) ? 1 : 0);
  return d <= last && h < 24 && mi < 60 && s < 60;
}

// Fields of a 14-digit date; false when it is not one.
bool date14(const std::string &t, int f[6]) {
  // A text of another length leaves f untouched; normalize_date relies on this to keep its zeros
  // for a bare date.
  if (t.size() != 14 || !all_digits(t, 0, 14)) return false;
  f[0] = num(t, 0, 4);
  f[1] = num(t, 4, 2);
  f[2] = num(t, 6, 2);
  f[3] = num(t, 8, 2);
  f[4] = num(t, 10, 2);
  f[5] = num(t, 12, 2);
  return valid_instant(f[0], f[1], f[2], f[3], f[4], f[5]);
}

// The status of the service's answer (1 to 99, read as a number: the HSM's
// own code, a driver number or a status of the service) where no code of
// the library has a text of its own.
const char kStatusMeaning[] = "the service or the HSM refused the request (its status)";
// Upper end of the range that result_meaning answers without consulting kMeanings.
constexpr int kLastPlainStatus = 95;

// The meaning of every code of the library, by its name in the public list
// (tolvex_codes.h); the names within 1-95 are statuses and take
// kStatusMeaning.
struct Meaning {
  int code;
  const char *text;
};
// Searched from the top by result_meaning, so the order matters only if two names share a number;
// the first then wins.
const Meaning kMeanings[] = {
    {TOLVEX_OK, "success"},
    {TOLVEX_ERR_ANSWER_MISMATCH, "the answer does not belong to the request"},
    {TOLVEX_ERR_HSM_UNREACHABLE, "HSM unreachable"},
    {TOLVEX_ERR_GENERIC, "generic failure"},
    {TOLVEX_ERR_DATABASE, "a database call failed during this call"},
    {TOLVEX_ERR_CONFIG_NOT_FOUND, "tolvex.ini not found (current directory, TOLVEX_DIR, /etc, /)"},
    {TOLVEX_ERR_CFG_HSM_HOST, "[HSM] HSMHost missing or empty in tolvex.ini"},
    {TOLVEX_ERR_CFG_HSM_PORT, "[HSM] HSMPort missing or empty in tolvex.ini"},
    {TOLVEX_ERR_CFG_HSM_PORT_VALUE, "[HSM] HSMPort is not a port from 1 to 32767"},
    {TOLVEX_ERR_CFG_CONNECT_STARTUP,
     "[Database] DBConnectAtStartUp missing or empty in tolvex.ini"},
    {TOLVEX_ERR_CFG_CONNECTION_TYPE, "[Database] DBConnectionType missing or empty in tolvex.ini"},
    {TOLVEX_ERR_CFG_DB_SERVER, "[Database] DBServer missing or empty in tolvex.ini"},
    {TOLVEX_ERR_CFG_DB_NAME, "[Database] DBName missing or empty in tolvex.ini"},
    {TOLVEX_ERR_CFG_DB_USER, "[Database] DBUser missing or empty in tolvex.ini"},
    {TOLVEX_ERR_CFG_USE_EXPLICIT_LMK, "[Operacion] UseExplicitLMK missing or empty in tolvex.ini"},
    {TOLVEX_ERR_CFG_LMK, "[Operacion] LMK missing or not from 0 to 99"},
    {TOLVEX_ERR_CFG_HSM_HOSTS,
     "[HSM] HSMHosts empty, or an entry of it malformed, repeated or beyond 8"},
    {TOLVEX_ERR_CFG_DB_HOSTS,
     "[Database] DBHosts empty, or an entry of it malformed, repeated or beyond 8, or not for "
     "the dialect of the database"},
    {TOLVEX_ERR_NOT_INITIALISED, "the library is not initialised"},
    {TOLVEX_ERR_DB_CONNECT, "database connection failed"},
    {TOLVEX_ERR_NO_DATABASE, "no database connection"},
    {TOLVEX_ERR_PRIVATE_KEY_INDEX, "the private key's HSM index lookup failed"},
    {TOLVEX_ERR_HISTORIC_PRIVATE_KEY, "the historic private key lookup failed"},
    {TOLVEX_ERR_PUBLIC_KEY, "the public key lookup failed"},
    {TOLVEX_ERR_HISTORIC_PUBLIC_KEY, "the historic public key lookup failed"},
    {TOLVEX_ERR_INPUT_TOO_LONG, "an input does not fit the 4096-byte request frame"},
    {TOLVEX_ERR_BAD_ANSWER, "the answer is malformed or does not fit the 4096-byte answer buffer"},
    {TOLVEX_ERR_BAD_REQUEST, "a service request is shorter than its fields say"},
    {TOLVEX_ERR_NO_ROW_TP_PKI, "no row in TP_PKI"},
    {TOLVEX_ERR_NO_ROW_TH_PKI, "no row in TH_PKI for that date"},
    {TOLVEX_ERR_NO_ROW_TP_DEK, "no row in TP_DEK"},
    {TOLVEX_ERR_NO_ROW_TH_DEK, "no row in TH_DEK for that date"},
    {TOLVEX_ERR_NO_ROW_TP_INSTITUCION, "no row in TP_INSTITUCION"},
    {TOLVEX_ERR_NO_ROW_TH_INSTITUCION, "no row in TH_INSTITUCION for that date"},
    {TOLVEX_ERR_NO_ROW_TP_ERROR, "no row in TP_ERROR"},
};

}  // namespace

// *trimmed is written only on success and *error only on failure. The length is counted in bytes
// after trimming, so "  AB " passes as "AB", and a text of blanks alone becomes empty and is
// refused.
bool check_code(const std::string &text, const char *what, std::string *trimmed,
                std::string *error) {
  std::size_t b = text.find_first_not_of(" \t");
  std::size_t e = text.find_last_not_of(" \t");
  std::string t = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
  if (t.empty() || t.size() > 11) {
    *error = std::string(what) + " '" + text + "' must have 1 to 11 characters";
    return false;
  }
  // The unsigned type matters: where plain char is signed, bytes from 0x80 up would be negative
  // and be refused as below 0x20. A tab or line end left inside the code is caught here, while an
  // inner space is allowed.
  for (unsigned char c : t) {
    if (c < 0x20 || c == 0x7F) {
      *error = std::string(what) + " holds a control character";
      return false;
    }
  }
  *trimmed = t;
  return true;
}

bool check_date14(const std::string &text, std::string *error) {
  int f[6];
  if (date14(text, f)) return true;
  *error = "date '" + text + "' is not yyyymmddhhmmss (14 digits of a real date and time)";
  return false;
}

bool normalize_date(const std::string &text, bool endOfDay, std::string *out,
                    std::string *error) {
  // The zeros are the time of a bare date, midnight unless endOfDay replaces it.
  int f[6] = {0, 0, 0, 0, 0, 0};
  bool ok = false;
  if (date14(text, f)) {
    ok = true;
  } else if ((text.size() == 10 || text.size() == 19) && all_digits(text, 0, 4) &&
             text[4] == '-' && all_digits(text, 5, 2) && text[7] == '-' &&
             all_digits(text, 8, 2)) {
    f[0] = num(text, 0, 4);
    f[1] = num(text, 5, 2);
    f[2] = num(text, 8, 2);
    if (text.size() == 10) {
      ok = true;
      // Only a bare date is moved to the end of its day: "2024-02-29" becomes "2024-02-29
      // 23:59:59". A text with its own time keeps it, whatever endOfDay says.
      if (endOfDay) {
        f[3] = 23;
        f[4] = 59;
        f[5] = 59;
      }
    } else if ((text[10] == ' ' || text[10] == 'T') && all_digits(text, 11, 2) &&
               text[13] == ':' && all_digits(text, 14, 2) && text[16] == ':' &&
               all_digits(text, 17, 2)) {
      f[3] = num(text, 11, 2);
      f[4] = num(text, 14, 2);
      f[5] = num(text, 17, 2);
      ok = true;
    }
    // The checks above prove only the shape; this refuses a text such as "2023-02-29". The
    // 14-digit form was already validated in date14.
    ok = ok && valid_instant(f[0], f[1], f[2], f[3], f[4], f[5]);
  }
  if (!ok) {
    *error = "date '" + text + "' is not yyyymmddhhmmss, yyyy-mm-dd or 'yyyy-mm-dd hh:mm:ss'";
    return false;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", f[0], f[1], f[2], f[3], f[4],
                f[5]);
  *out = buf;
  return true;
}

std::vector<std::string> split_sql(const std::string &script) {
  std::vector<std::string> out;
  std::string current;
  bool meaningful = false;  // current holds more than blanks and comments
  std::size_t i = 0;
  // Ends the current statement. The two searches always find a character, because meaningful is
  // set only when a non-blank or a quoted text is added.
  auto flush = [&]() {
    if (meaningful) {
      std::size_t b = current.find_first_not_of(" \t\r\n");
      std::size_t e = current.find_last_not_of(" \t\r\n");
      out.push_back(current.substr(b, e - b + 1));
    }
    current.clear();
    meaningful = false;
  };
  while (i < script.size()) {
    char c = script[i];
    // The comment is dropped but its line end stays in the script for the next pass, so the words
    // on either side remain apart.
    if (c == '-' && i + 1 < script.size() && script[i + 1] == '-') {
      while (i < script.size() && script[i] != '\n') ++i;  // comment to the line end
      continue;
    }
    if (c == '/' && i + 1 < script.size() && script[i + 1] == '*') {
      std::size_t end = script.find("*/", i + 2);
      i = end == std::string::npos ? script.size() : end + 2;
      current += ' ';
      continue;
    }
    if (c == '\'' || c == '"') {
      // A quoted text, its quote doubled inside.
      std::size_t j = i + 1;
      for (;;) {
        if (j >= script.size()) break;
        if (script[j] == c) {
          // In 'it''s; ok' the doubled quote is stepped over as a pair, so the semicolon is still
          // inside the text and does not split it.
          if (j + 1 < script.size() && script[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      // j is on the closing quote, or at the end of the script when the quote is never closed; the
      // remainder then belongs to this statement. The text is copied unchanged, doubled quotes
      // included.
      std::size_t end = j < script.size() ? j + 1 : script.size();
      current.append(script, i, end - i);
      meaningful = true;
      i = end;
      continue;
    }
    if (c == ';') {
      flush();
      ++i;
      continue;
    }
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') meaningful = true;
    current += c;
    ++i;
  }
  // The last statement needs no semicolon after it.
  flush();
  return out;
}

std::string result_meaning(int code) {
  // Tested before the table, so a kMeanings entry whose code fell within 1 to 95 would never show
  // its own text.
  if (code >= 1 && code <= kLastPlainStatus) return kStatusMeaning;
  for (const Meaning &m : kMeanings) {
    if (code == m.code) return m.text;
  }
  return "unknown result code";
}

}  // namespace cli
