// files.cpp - the Windows side of the file seam.
#include "files.h"

#include <windows.h>

namespace platform {

bool File::open(const char *path, Mode mode) {
  close();
  if (!path) return false;
  DWORD access = mode == kRead ? GENERIC_READ
                 : mode == kReadWrite ? GENERIC_READ | GENERIC_WRITE
                                      : GENERIC_WRITE;
  // Created files take the access list of their directory.
  DWORD disposition = mode == kCreateNew                             ? CREATE_NEW
                      : (mode == kCreate || mode == kCreatePrivate) ? CREATE_ALWAYS
                                                                    : OPEN_EXISTING;
  HANDLE h = ::CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  handle_ = reinterpret_cast<std::intptr_t>(h);
  return true;
}

void File::close() {
  if (handle_ != kInvalid) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kInvalid;
}

long long File::read(void *buf, std::size_t n) {
  if (handle_ == kInvalid) return -1;
  std::size_t got = 0;
  while (got < n) {
    DWORD want = static_cast<DWORD>(n - got > 0x40000000u ? 0x40000000u : n - got);
    DWORD r = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), static_cast<char *>(buf) + got, want, &r,
                    nullptr))
      return -1;
    if (r == 0) break;
    got += r;
  }
  return static_cast<long long>(got);
}

long long File::write(const void *buf, std::size_t n) {
  if (handle_ == kInvalid) return -1;
  std::size_t put = 0;
  while (put < n) {
    DWORD want = static_cast<DWORD>(n - put > 0x40000000u ? 0x40000000u : n - put);
    DWORD w = 0;
    if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), static_cast<const char *>(buf) + put,
                     want, &w, nullptr) ||
        w == 0)
      break;
    put += w;
  }
  return static_cast<long long>(put);
}

bool File::seek(std::int64_t offset) {
  LARGE_INTEGER li;
  li.QuadPart = offset;
  return handle_ != kInvalid &&
         ::SetFilePointerEx(reinterpret_cast<HANDLE>(handle_), li, nullptr, FILE_BEGIN) != 0;
}

std::int64_t File::size() {
  LARGE_INTEGER li;
  if (handle_ == kInvalid || !::GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &li)) return -1;
  return static_cast<std::int64_t>(li.QuadPart);
}

// Access comes from the directory's list; there are no mode bits to copy.
bool File::sync() {
  return handle_ != kInvalid && ::FlushFileBuffers(reinterpret_cast<HANDLE>(handle_)) != 0;
}

bool File::copy_permissions(File &) { return handle_ != kInvalid; }

std::FILE *open_log_append(const char *path) { return path ? std::fopen(path, "a") : nullptr; }

bool remove_file(const char *path) { return path && ::DeleteFileA(path) != 0; }

// MoveFileEx replaces an existing target without deleting it first. While
// another replace of the same target is under way (or a handle is open on
// it for a moment) Windows refuses with an access or sharing error: that is
// tried again for a short while (about half a second) before it fails.
bool replace_file(const char *from, const char *to) {
  if (!from || !to) return false;
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0)
      return true;
    DWORD e = ::GetLastError();
    if ((e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION) || attempt >= 50) return false;
    ::Sleep(10);
    ::SetLastError(e);
  }
}

namespace {
// Under Wine an ODBC driver is a host library in this process, locking its
// file with POSIX locks, and closing any other handle of that file drops
// them: the identity check would break the driver's locking against other
// processes. It is left out there.
bool under_wine() {
  static const bool wine = [] {
    HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}
}  // namespace

bool file_identity(const char *path, FileIdentity *out) {
  if (!path || under_wine()) return false;
  // Opened for its attributes only, sharing everything, so that the check
  // never stands in the way of the database driver.
  HANDLE h = ::CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  BOOL ok = ::GetFileInformationByHandle(h, &info);
  ::CloseHandle(h);
  if (!ok) return false;
  out->volume = info.dwVolumeSerialNumber;
  out->index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

}  // namespace platform
