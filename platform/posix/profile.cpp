// profile.cpp - a private-profile (INI) reader with the lookup rules of the
// Windows one: section and key compared without regard to case, blanks around
// names and values removed, the first matching section and the first matching
// key in it win, ';' starts a comment line, CRLF and LF line ends.
#include "platform.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace platform {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string strip(const std::string &s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_blank(s[b])) ++b;
  while (e > b && is_blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool same_name(const std::string &a, const char *b) {
  std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Reads one line (without its end) of any length; false at end of file.
bool read_line(std::FILE *f, std::string *line) {
  line->clear();
  int c;
  bool any = false;
  while ((c = std::fgetc(f)) != EOF) {
    any = true;
    if (c == '\n') break;
    line->push_back(static_cast<char>(c));
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return any;
}

// Looks the key up; true and *value when found.
bool lookup(const char *section, const char *key, const char *file, std::string *value) {
  std::FILE *f = std::fopen(file, "rb");
  if (!f) return false;
  std::string line;
  bool first_line = true;
  bool in_section = false;   // inside the first section of that name
  bool section_seen = false; // that section has been passed already
  bool found = false;
  while (read_line(f, &line)) {
    if (first_line) {
      first_line = false;
      if (line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    }
    std::string t = strip(line);
    if (t.empty() || t[0] == ';') continue;
    if (t[0] == '[') {
      std::size_t close = t.find(']');
      if (close == std::string::npos) continue;
      if (in_section) break;  // the first matching section has ended
      if (!section_seen && same_name(strip(t.substr(1, close - 1)), section)) {
        in_section = true;
        section_seen = true;
      }
      continue;
    }
    if (!in_section) continue;
    std::size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    if (!same_name(strip(t.substr(0, eq)), key)) continue;
    std::string v = strip(t.substr(eq + 1));
    // A value enclosed in matching quotes loses them.
    if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0])
      v = v.substr(1, v.size() - 2);
    *value = v;
    found = true;
    break;
  }
  std::fclose(f);
  return found;
}

}  // namespace

unsigned long get_private_profile_string(const char *section, const char *key,
                                         const char *def, char *out, unsigned long size,
                                         const char *file) {
  if (!out || size == 0) return 0;
  std::string value;
  if (!section || !key || !file || !lookup(section, key, file, &value)) {
    value = def ? def : "";
    while (!value.empty() && is_blank(value.back())) value.pop_back();
  }
  std::size_t n = value.size();
  if (n > size - 1) n = size - 1;
  std::memcpy(out, value.data(), n);
  out[n] = '\0';
  return static_cast<unsigned long>(n);
}

}  // namespace platform
