// platform.cpp - the Windows side of the platform layer.
#include "platform.h"

#include <windows.h>

#include <string>

#include "shared/side.h"

namespace platform {

// Supplies paths, file checks, profile strings, time, ids and error texts through thin wrappers
// over the ANSI Win32 calls. The functions share no state. The directory lookups treat a returned
// length of zero as failure and one that reaches the buffer size as a path that did not fit, and
// refuse the result in both cases.
const char kPathSep = '\\';

std::string side::system_windows_dir() {
  char buf[MAX_PATH + 1];
  UINT n = ::GetWindowsDirectoryA(buf, sizeof buf);
  if (n == 0 || n >= sizeof buf) return std::string();
  return std::string(buf, n);
}

std::string side::system_root_dir() { return "C:"; }

std::string root_dir_display() { return "C:\\"; }

const char *default_work_dir() { return "C:\\TEMP"; }
const char *initial_log_dir() { return "C:\\Temp"; }

std::string temp_dir() {
  char buf[MAX_PATH + 2];
  DWORD n = ::GetTempPathA(sizeof buf, buf);
  if (n == 0 || n >= sizeof buf) return std::string();
  // Windows ends this path with a backslash, so "C:\TEMP\" is trimmed to "C:\TEMP". The size test
  // keeps a lone separator from becoming an empty string.
  std::string dir(buf, n);
  while (dir.size() > 1 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
}

// On failure out holds an empty string, provided it has room for one.
bool current_dir(char *out, std::size_t size) {
  if (!out || size == 0) return false;
  DWORD n = ::GetCurrentDirectoryA(static_cast<DWORD>(size), out);
  if (n == 0 || n >= size) {
    out[0] = '\0';
    return false;
  }
  return true;
}

bool is_regular_file(const char *path) {
  if (!path || !*path) return false;
  DWORD attr = ::GetFileAttributesA(path);
  return attr != INVALID_FILE_ATTRIBUTES &&
         (attr & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

unsigned long get_private_profile_string(const char *section, const char *key,
                                         const char *def, char *out, unsigned long size,
                                         const char *file) {
  if (!out || size == 0) return 0;
  // A null section or key would make the system reader list names instead.
  if (!section || !key || !file) {
    // Does the default-value case by hand: copy at most size - 1 characters, then drop trailing
    // blanks and tabs. With size 4 and "ab  " it copies "ab ", trims to "ab" and returns 2.
    const char *d = def ? def : "";
    unsigned long n = 0;
    while (d[n] && n + 1 < size) {
      out[n] = d[n];
      ++n;
    }
    while (n > 0 && (out[n - 1] == ' ' || out[n - 1] == '\t')) --n;
    out[n] = '\0';
    return n;
  }
  return ::GetPrivateProfileStringA(section, key, def ? def : "", out, size, file);
}

LocalTime local_now() {
  SYSTEMTIME st;
  ::GetLocalTime(&st);
  LocalTime t;
  t.year = st.wYear;
  t.month = st.wMonth;
  t.day = st.wDay;
  t.weekday = st.wDayOfWeek;
  t.hour = st.wHour;
  t.minute = st.wMinute;
  t.second = st.wSecond;
  t.millisecond = st.wMilliseconds;
  return t;
}

unsigned long process_id() { return ::GetCurrentProcessId(); }
unsigned long thread_id() { return ::GetCurrentThreadId(); }
void sleep_ms(unsigned ms) { ::Sleep(ms); }

void secure_zero(void *p, std::size_t n) {
  // Unlike a plain memset, SecureZeroMemory is not optimised away when the buffer is not read
  // again.
  if (p && n) ::SecureZeroMemory(p, n);
}

int last_error() { return static_cast<int>(::GetLastError()); }

std::string error_text(int err) {
  char buf[512];
  // No insert arguments are passed, so placeholders such as %1 in a system message must be left
  // unexpanded. The line end is trimmed afterwards, and a text with nothing left counts as
  // unknown.
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(err), 0, buf, sizeof buf, nullptr);
  while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == ' ')) --n;
  if (n == 0) return "Unknown error";
  return std::string(buf, n);
}

}  // namespace platform
