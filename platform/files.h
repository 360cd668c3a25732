// files.h - the file seam of the security module: handle-based reads,
// writes and seeks, size, identity, mode, remove, and replacing one file by
// another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace platform {

// What tells one file from another whatever its name: device and inode on
// POSIX, volume serial number and file index on Windows.
// What shows that a file's contents changed: its size, and its
// modification and change times (POSIX st_mtim and st_ctim; Windows
// LastWriteTime and ChangeTime), in the system's own units.
struct FileStamp {
  std::int64_t size = -1;
  std::int64_t mtime_sec = 0, mtime_nsec = 0;
  std::int64_t ctime_sec = 0, ctime_nsec = 0;
  bool operator==(const FileStamp &o) const {
    return size == o.size && mtime_sec == o.mtime_sec && mtime_nsec == o.mtime_nsec &&
           ctime_sec == o.ctime_sec && ctime_nsec == o.ctime_nsec;
  }
  bool operator!=(const FileStamp &o) const { return !(*this == o); }
};

struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity &o) const { return volume == o.volume && index == o.index; }
  bool operator!=(const FileIdentity &o) const { return !(*this == o); }
};

// An open file; closed by its destructor. Not copyable.
class File {
 public:
  enum Mode {
    // An existing regular file, for reading (kRead) or reading and writing
    // (kReadWrite). The open never waits (a FIFO without a writer, a
    // device) and anything but a regular file is refused once open, so a
    // FIFO, a device or a directory fails here. kRead follows links;
    // kReadWrite refuses a symbolic link at the name itself (POSIX
    // O_NOFOLLOW; on Windows any reparse point, opened as itself and
    // checked on the handle), so nothing is written through a link planted
    // at the name.
    kRead,
    kReadWrite,
    // A new file for writing, readable and writable by the owner only
    // (POSIX 0600; Windows: the directory's access list). Fails when the
    // name exists in any form: a file, a directory, a link (never
    // followed), a dangling link.
    kCreateNew,
  };

  File() = default;
  ~File() { close(); }
  File(const File &) = delete;
  File &operator=(const File &) = delete;

  // Opens path; false (with last_error() set) on failure.
  bool open(const char *path, Mode mode);
  bool is_open() const { return handle_ != kInvalid; }
  void close();

  // Reads up to n bytes, retrying until n arrive or the file ends: the
  // number read, or -1 on an error.
  long long read(void *buf, std::size_t n);
  // Writes n bytes: the number written (less than n on an error).
  long long write(const void *buf, std::size_t n);
  bool seek(std::int64_t offset);  // from the start of the file
  // Flushes the file's data to the device (fsync, FlushFileBuffers).
  bool sync();
  std::int64_t size();             // -1 on an error
  // The identity of the open file.
  bool identity(FileIdentity *out);
  // Size and times of the open file, read on the handle.
  bool stamp(FileStamp *out);
  // Gives this file the permission bits of other, on the descriptor
  // (POSIX; a no-op that succeeds on Windows, where files take their
  // directory's access list). False when they could not be set.
  bool copy_permissions(File &other);

 private:
  static constexpr std::intptr_t kInvalid = -1;
  std::intptr_t handle_ = kInvalid;
};

// The identity of the file path names now (links followed); false when
// there is none. Under Wine it always answers false (see the Windows side):
// it serves the database's file check only.
bool file_identity(const char *path, FileIdentity *out);
// True when path names (links followed) the very file f has open.
bool same_file(const char *path, File &f);

bool remove_file(const char *path);
// True when err (last_error()) says that a name already exists: what an
// exclusive create of a taken name fails with.
bool name_exists_error(int err);
// Fills buf with n bytes of the system's random source (getrandom;
// RtlGenRandom on Windows): names nobody can guess in advance. False when
// the source fails.
bool random_bytes(void *buf, std::size_t n);
// Opens path for appending log lines. The name is never followed as a
// link, the open never waits for a FIFO's reader, and the file is used only
// when it is a regular file with one name that the process's user owns; it
// is created owner-only. Anything else: nullptr.
std::FILE *open_log_append(const char *path);
// Gives from the name to: in one atomic step where the system replaces an
// existing file on rename; an existing file to survives a failure. A link
// at to is replaced itself, never followed.
bool replace_file(const char *from, const char *to);

}  // namespace platform
