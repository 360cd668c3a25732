// files.h - the file seam of the security module: handle-based reads,
// writes and seeks, size, remove, and replacing one file by another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace platform {

// An open file; closed by its destructor. Not copyable.
class File {
 public:
  enum Mode {
    kRead,       // existing file, reading
    kReadWrite,  // existing file, reading and writing
    kCreate,     // created or emptied, writing
    kCreatePrivate,  // as kCreate, readable and writable by the owner only
                     // (POSIX 0600, also when the file existed; Windows:
                     // the directory's default access)
    kCreateNew,  // created, must not exist yet; owner only as kCreatePrivate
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
  // Gives this file the permission bits of other (POSIX; a no-op that
  // succeeds on Windows, where files take their directory's access list).
  bool copy_permissions(File &other);

 private:
  static constexpr std::intptr_t kInvalid = -1;
  std::intptr_t handle_ = kInvalid;
};

// What tells one file from another whatever its name: device and inode on
// POSIX, volume serial number and file index on Windows.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity &o) const { return volume == o.volume && index == o.index; }
  bool operator!=(const FileIdentity &o) const { return !(*this == o); }
};
// The identity of the file path names now; false when there is none.
bool file_identity(const char *path, FileIdentity *out);

bool remove_file(const char *path);
// Opens path for appending log lines: created owner-only (as
// kCreatePrivate), never blocking on a FIFO or device, and refused (nullptr)
// unless it is a regular file.
std::FILE *open_log_append(const char *path);
// Gives from the name to: in one atomic step where the system replaces an
// existing file on rename; an existing file to survives a failure.
bool replace_file(const char *from, const char *to);

}  // namespace platform
