// Writing whole files so that no reader, crash or kill ever finds one half-written.
//
// A file is first written to a hidden temporary file in its own directory, named
// ".<name>.<pid>.<n>.tmp" (with the name cut short where that would not fit a directory entry),
// and synced to disk. Placing it is then a single step: a rename over
// the old file (Placement::kReplace), or, for a file that must be new, a rename that refuses to
// replace anything (kNew; a link where the file system lacks that rename), so a file that
// appeared meanwhile is never replaced. kFirstFree places a new file under the first of a list
// of names that is free, for backups. Each placement is followed by a sync of the directory, so
// the order of placements is the order a crash can reveal; a placement whose sync fails has
// failed. A file is never rewritten where it lies: another user's file whose owner a new file
// cannot take is refused.
//
// A FileSet stages all its files before it places any, so the files of one set appear one right
// after another. Staging removes the temporary files that earlier writers of the same name left
// behind when they were killed (those of processes that no longer exist).
//
// A FileSet is used from one thread; different sets may run on different threads.
//
// A NewFile is for a file whose name is chosen only once its bytes are safely on disk (numbered
// archives): it is written and synced with no name at all where the file system offers unnamed
// files, so a killed writer leaves nothing behind, and under a hidden ".<stem>-XXXXXX.part"
// elsewhere. Place then names it without ever replacing a file, answering false for a name
// that is taken so that the caller can pick the next one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace moxel::fpath {

enum class Placement {
  // Replace the file if it exists (a symbolic link is followed and its target replaced). An
  // existing file keeps its permissions (unless the mode asked for is private, no access for
  // group or others, which it then gets) and owner; where the owner cannot be kept (another
  // user's file, writable through its group) staging fails and the file is left as it is.
  kReplace,
  // Create the file; placing fails with "File exists" when it exists by then.
  kNew,
  // Create the file under the first free name of the candidates.
  kFirstFree,
};

class FileSet {
 public:
  // The i-th name (from 0) to try for a kFirstFree file; an empty name ends the list.
  using Names = std::function<std::string(unsigned i)>;

  FileSet() = default;
  FileSet(const FileSet&) = delete;
  FileSet& operator=(const FileSet&) = delete;
  // Removes the temporary files of everything not placed.
  ~FileSet();

  // Writes data to a synced temporary file beside path; nothing shows under path yet. A new
  // file gets mode (less the umask). For kFirstFree, path names the temporary file (and the
  // leftovers cleaned) and names gives the candidates. label, when not empty, prefixes the
  // errors of this file's placement ("<label>: <error>"). Errors read "<op> <path>: <reason>".
  moxel::Error Stage(const std::string& path, std::span<const uint8_t> data, mode_t mode,
                     Placement placement, std::string label = {}, Names names = {});

  // Places the staged files in the order they were staged, stopping at the first failure.
  // When that failure comes before any kReplace file was placed, the new files already
  // placed are removed again, so the set changed nothing; after a replacement they stay.
  moxel::Error Commit();

  // Where each staged file was placed, in staging order (after Commit; empty when not placed).
  const std::vector<std::string>& Placed() const { return placed_; }

 private:
  struct Entry {
    std::string target;  // the resolved path (kReplace) or the path asked for
    std::string tmp;     // the synced temporary file; empty once placed
    Placement placement = Placement::kReplace;
    std::string label;
    Names names;
    mode_t mode = 0;
  };
  moxel::Error Place(Entry& e, std::string& placed_at);

  std::vector<Entry> entries_;
  std::vector<std::string> placed_;
};

class NewFile {
 public:
  // kAny takes an unnamed file where the file system offers one and the hidden file elsewhere;
  // kNamed always takes the hidden file.
  enum class Staging { kAny, kNamed };

  // Writes data to a new file in dir with mode (whatever the umask says) and syncs it. shown is
  // the path that errors name: "<op> <shown>: <reason>". Nothing is left behind on failure.
  static Result<NewFile> Write(const std::string& dir, std::span<const uint8_t> data, mode_t mode,
                               const std::string& shown, Staging staging = Staging::kAny,
                               std::string_view stem = "new");

  NewFile(NewFile&& o) noexcept;
  NewFile& operator=(NewFile&&) = delete;
  // Removes the file unless it was placed.
  ~NewFile();

  // Gives the file the name path, a name in the directory it was written in; false when a file
  // of that name exists, which is left alone. After true the file is placed and Place must not
  // be called again. The directory is not synced: a crash of the machine may forget the
  // name, but never shows it on a short file.
  Result<bool> Place(const std::string& path);

 private:
  NewFile() = default;
  int fd_ = -1;
  std::string temp_path_;  // empty for an unnamed file
};

// One file written as a set of one.
moxel::Error WriteFile(const std::string& path, std::span<const uint8_t> data, mode_t mode,
                       Placement placement = Placement::kReplace);

// Removes the temporary files ".<name>.<pid>.<n>.tmp" of path's name whose process no longer
// exists. Failures are ignored: a leftover that stays is only clutter.
void RemoveStaleTemps(const std::string& path);

}  // namespace moxel::fpath
