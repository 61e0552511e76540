// Exclusive locks on directories, for commands that must be the only writer of the files in
// them.
//
// A directory is locked through a hidden lock file in it, named by the caller, with flock, which
// the kernel releases when the process ends however it ends; the file is removed again when the
// lock is released, so a directory keeps no trace of a finished command. A lock is never waited
// for: when another process holds it, locking fails at once with ErrLocked.
//
// A DirLocks is used from one thread and released by its destructor.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace moxel::fpath {

// The class of a lock that another process holds.
inline constexpr ErrorClass ErrLocked{"lock error"};

class DirLocks {
 public:
  // A directory to lock. mode: 0 to skip a directory that does not exist; otherwise the mode
  // (less the umask) of the directory and its missing parents when they must be made, which are
  // removed again on release if they are still empty.
  struct Dir {
    std::string path;
    mode_t mode = 0;
  };

  DirLocks() = default;
  DirLocks(DirLocks&& other) noexcept;
  DirLocks& operator=(DirLocks&& other) noexcept;
  ~DirLocks();

  // What a lock is for: the name of its file in each directory, and what the directory's files
  // are, for the error when another process holds one.
  struct Purpose {
    std::string file_name;  // ".identity.lock"
    std::string files;      // "identity files"
  };

  // Locks every directory of the list, each once however often it is named, in one fixed order
  // (by device and inode), so that two processes that lock overlapping lists never both fail
  // for each other. On failure nothing stays locked. A lock held by another process fails with
  // ErrLocked: "another command is working on the <files> in \"<dir>\"".
  static Result<DirLocks> Lock(const std::vector<Dir>& dirs, const Purpose& purpose);

  // Releases every lock now.
  void Release();

 private:
  struct Held {
    std::string dir;
    std::string file;
    int fd = -1;
  };
  std::vector<Held> held_;
  std::vector<std::string> made_;  // directories made for a lock, deepest first
};

}  // namespace moxel::fpath
