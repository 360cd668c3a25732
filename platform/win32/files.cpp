// files.cpp - the Windows side of the file seam.
#include "files.h"

#include <windows.h>
#include <aclapi.h>
#include <ntsecapi.h>
#include <fcntl.h>
#include <io.h>

namespace platform {

namespace {

// A handle kept only when it is an ordinary file on a disk: a character
// device (NUL, CON), a pipe or a directory is refused.
bool is_disk_file(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  return ::GetFileType(h) == FILE_TYPE_DISK && ::GetFileInformationByHandle(h, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool handle_identity(HANDLE h, FileIdentity *out) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return false;
  out->volume = info.dwVolumeSerialNumber;
  out->index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

// True when the file's owner is this process's user, or the owner the
// process gives to what it creates (the Administrators group for an
// elevated process).
bool owned_by_us(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, &sd) != ERROR_SUCCESS)
    return false;
  bool ok = false;
  HANDLE token = nullptr;
  if (owner && ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    union {
      TOKEN_USER user;
      TOKEN_OWNER def;
      unsigned char bytes[512];
    } buf;
    DWORD len = 0;
    if (::GetTokenInformation(token, TokenUser, &buf, sizeof buf, &len))
      ok = ::EqualSid(owner, buf.user.User.Sid) != 0;
    if (!ok && ::GetTokenInformation(token, TokenOwner, &buf, sizeof buf, &len))
      ok = ::EqualSid(owner, buf.def.Owner) != 0;
    ::CloseHandle(token);
  }
  ::LocalFree(sd);
  return ok;
}

}  // namespace

bool File::open(const char *path, Mode mode) {
  close();
  if (!path) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  HANDLE h;
  if (mode == kCreateNew) {
    // CREATE_NEW fails when the name exists in any form, a link included;
    // the file takes the access list of its directory.
    h = ::CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
  } else {
    // For writing, a link (reparse point) at the name is opened as itself
    // and then refused on the handle, so a write never goes through it.
    const bool write = mode != kRead;
    DWORD access = write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
    DWORD flags = FILE_ATTRIBUTE_NORMAL | (write ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    h = ::CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                      flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    if (!is_disk_file(h)) {
      ::CloseHandle(h);
      ::SetLastError(ERROR_INVALID_FUNCTION);
      return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (write && (!::GetFileInformationByHandle(h, &info) ||
                  (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)) {
      ::CloseHandle(h);
      ::SetLastError(ERROR_CANT_RESOLVE_FILENAME);
      return false;
    }
  }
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

bool File::sync() {
  return handle_ != kInvalid && ::FlushFileBuffers(reinterpret_cast<HANDLE>(handle_)) != 0;
}

bool File::identity(FileIdentity *out) {
  return handle_ != kInvalid && handle_identity(reinterpret_cast<HANDLE>(handle_), out);
}

namespace {
// FILETIME-style 100 ns units since 1601 as seconds and nanoseconds.
void split_time(const LARGE_INTEGER &t, std::int64_t *sec, std::int64_t *nsec) {
  *sec = t.QuadPart / 10000000;
  *nsec = (t.QuadPart % 10000000) * 100;
}
}  // namespace

bool File::stamp(FileStamp *out) {
  if (handle_ == kInvalid) return false;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  FILE_BASIC_INFO basic;
  LARGE_INTEGER size;
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
      !::GetFileSizeEx(h, &size))
    return false;
  out->size = static_cast<std::int64_t>(size.QuadPart);
  split_time(basic.LastWriteTime, &out->mtime_sec, &out->mtime_nsec);
  split_time(basic.ChangeTime, &out->ctime_sec, &out->ctime_nsec);
  return true;
}

// Access comes from the directory's list; there are no mode bits to copy.
bool File::copy_permissions(File &) { return handle_ != kInvalid; }

std::FILE *open_log_append(const char *path) {
  if (!path) return nullptr;
  // A link (reparse point) at the name is opened as itself and then
  // refused; only an ordinary disk file with one name that this user owns
  // receives lines. Delete is not shared, as with the runtime's own open: a
  // log removed while open would stay behind as a pending delete that keeps
  // its directory from being removed.
  HANDLE h = ::CreateFileA(path, FILE_APPEND_DATA | READ_CONTROL,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      info.nNumberOfLinks != 1 || !owned_by_us(h)) {
    ::CloseHandle(h);
    return nullptr;
  }
  int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(h), _O_APPEND | _O_WRONLY);
  if (fd < 0) {
    ::CloseHandle(h);
    return nullptr;
  }
  std::FILE *f = ::_fdopen(fd, "a");
  if (!f) ::_close(fd);
  return f;
}

bool remove_file(const char *path) { return path && ::DeleteFileA(path) != 0; }

bool name_exists_error(int err) { return err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS; }

// RtlGenRandom (advapi32's SystemFunction036), in chunks its length takes.
bool random_bytes(void *buf, std::size_t n) {
  unsigned char *p = static_cast<unsigned char *>(buf);
  while (n > 0) {
    ULONG take = static_cast<ULONG>(n > 0x10000u ? 0x10000u : n);
    if (!::RtlGenRandom(p, take)) return false;
    p += take;
    n -= take;
  }
  return true;
}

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

// Opened for its attributes only, sharing everything.
bool path_identity(const char *path, FileIdentity *out) {
  HANDLE h = ::CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = handle_identity(h, out);
  ::CloseHandle(h);
  return ok;
}
}  // namespace

bool file_identity(const char *path, FileIdentity *out) {
  if (!path || under_wine()) return false;
  return path_identity(path, out);
}

// The files compared here are the security module's inputs and outputs,
// never a database file, so the Wine restriction above does not apply.
bool same_file(const char *path, File &f) {
  FileIdentity a, b;
  return path && path_identity(path, &a) && f.identity(&b) && a == b;
}

}  // namespace platform
