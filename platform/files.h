// files.h - the file seam of the security module: handle-based reads,
// writes and seeks, size, remove, and replacing one file by another.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// An open file; closed by its destructor. Not copyable.
class File {
 public:
  enum Mode {
    kRead,       // existing file, reading
    kReadWrite,  // existing file, reading and writing
    kCreate,     // created or emptied, writing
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
  std::int64_t size();             // -1 on an error

 private:
  static constexpr std::intptr_t kInvalid = -1;
  std::intptr_t handle_ = kInvalid;
};

bool remove_file(const char *path);
// Gives from the name to: in one atomic step where the system replaces an
// existing file on rename; an existing file to survives a failure.
bool replace_file(const char *from, const char *to);

}  // namespace platform
