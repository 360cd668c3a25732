// log_names.h - the pieces of a log header that tolvex's trace and the
// zelmo module's log share: English day and month abbreviations and the
// base name of a source path.
#pragma once

namespace log_names {

// "Sun".."Sat" for 0..6 and "Jan".."Dec" for 1..12; out-of-range values wrap.
inline const char *weekday(int wday) {
  static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  return kDays[(wday % 7 + 7) % 7];
}
inline const char *month(int month1) {
  static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return kMonths[((month1 - 1) % 12 + 12) % 12];
}

// The part of path after its last backslash or slash ("" for nullptr).
inline const char *base_name(const char *path) {
  if (!path) return "";
  const char *b = path;
  for (const char *p = path; *p; ++p)
    if (*p == '\\' || *p == '/') b = p + 1;
  return b;
}

}  // namespace log_names
