// secret_file.h - the one writer of files that hold secrets (key files,
// the simulator's LMK and state): a new file beside the target, created
// exclusively with mode 0600, written and synced, then put in place by a
// link (the target must not exist) or a rename (the target is replaced),
// and the directory synced. A reader never sees a partial file, and an old
// file stays whole until the new one is complete.
#pragma once

#include <string>

namespace secret_file {

enum class Mode {
  kCreate,   // fails (errno EEXIST) when path exists
  kReplace,  // replaces path
};

// Writes data to path. False with *error naming the file; errno tells the
// cause (EEXIST: kCreate found path). *dirSynced, when given, tells whether
// the directory entry was synced too (the file is in place either way).
bool write(const std::string &path, const std::string &data, Mode mode, std::string *error,
           bool *dirSynced = nullptr);

// The start of the temporary names beside path ("name.tmp."), followed by
// the writer's process id, a dot and a counter.
std::string temporary_prefix(const std::string &path);

}  // namespace secret_file
