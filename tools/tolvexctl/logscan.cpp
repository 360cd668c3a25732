// logscan.cpp - error entries of one process in the library's log.
#include "logscan.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace tvx {
namespace {

// The value between the quotes after label in text, up to the quote before
// next (the following field's label): a driver's message may itself hold
// quotes followed by a blank. "" when label is absent.
std::string quoted_after(const std::string &text, const char *label, const char *next) {
  std::size_t at = text.find(label);
  if (at == std::string::npos) return "";
  at += std::strlen(label);
  std::size_t end = text.find(std::string("\" ") + next, at);
  if (end == std::string::npos) {
    end = text.rfind('"');
    if (end == std::string::npos || end < at) end = text.size();
  }
  return text.substr(at, end - at);
}

}  // namespace

std::vector<std::string> log_reasons(const std::string &logText, unsigned long pid,
                                     int sinceSecond, const char *sourceFile) {
  std::vector<std::string> out;
  std::istringstream in(logText);
  std::string header, body;
  while (std::getline(in, header)) {
    // "Sat Jan 02 15:16:48.123 2027:   tolvex   12345(678) file.cpp   12 [E]"
    int day = 0, h = 0, m = 0, s = 0, ms = 0, year = 0, line = 0;
    unsigned long p = 0, tid = 0;
    char level = 0;
    char file[64] = "";
    if (std::sscanf(header.c_str(), "%*s %*s %d %d:%d:%d.%d %d: %*s %lu(%lu) %63s %d [%c]", &day,
                    &h, &m, &s, &ms, &year, &p, &tid, file, &line, &level) != 11)
      continue;
    if (!std::getline(in, body)) break;
    if (level != 'E' || p != pid || h * 3600 + m * 60 + s < sinceSecond) continue;
    if (sourceFile && std::strcmp(file, sourceFile) != 0) continue;
    if (body.compare(0, 4, "===>") != 0) continue;
    const std::size_t colon = body.find(": ");
    if (colon == std::string::npos) continue;
    std::string msg = body.substr(colon + 2);
    if (msg.compare(0, 6, "Row #:") == 0) {
      msg = quoted_after(msg, "Source: \"", "Description: ") + ": " +
            quoted_after(msg, "Description: \"", "Help File: ");
    } else if (msg.compare(0, 6, "OLE DB") == 0 || msg.compare(0, 9, "No OLE DB") == 0) {
      continue;  // the frame of a dump, not a reason
    }
    bool seen = false;
    for (const std::string &o : out) seen = seen || o == msg;
    if (!seen) out.push_back(msg);
  }
  return out;
}

std::string read_tail(const std::string &path, std::size_t maxBytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  const std::streamoff from =
      size > static_cast<std::streamoff>(maxBytes) ? size - static_cast<std::streamoff>(maxBytes) : 0;
  in.seekg(from);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (from > 0) {
    const std::size_t nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  return text;
}

std::string log_path(const std::string &workDir, int year, int month, int day) {
  char name[32];
  std::snprintf(name, sizeof name, "tolvsec%04d%02d%02d.log", year, month, day);
  return workDir + "/" + name;
}

}  // namespace tvx
