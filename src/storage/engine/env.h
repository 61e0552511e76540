// Env: the engine's only way to the operating system.
//
// Every file, lock, mapping and synchronisation call of the engine goes through an Env, so that
// tests can substitute one that fails, tears or counts operations. Env::Default() is the POSIX
// implementation; it is thread-safe and lives for the whole process. A File or Mapping is used
// by one DB, under that DB's own locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/duration.h"
#include "base/error.h"

namespace moxel::storage::engine {

// An open file. Errors carry the system error's text.
class File {
 public:
  virtual ~File() = default;
  // Reads up to n bytes at offset; returns the number read (short only at end of file).
  virtual Result<size_t> ReadAt(uint64_t offset, void* buf, size_t n) = 0;
  // Writes all n bytes at offset.
  virtual Error WriteAt(uint64_t offset, const void* buf, size_t n) = 0;
  // Flushes written data to the disk.
  virtual Error Sync() = 0;
  virtual Result<uint64_t> Size() = 0;
  // Sets the file's length; a longer file reads as zero in its new tail.
  virtual Error Truncate(uint64_t size) = 0;
  // Closes the file; later calls fail.
  virtual Error Close() = 0;
  // Tries once, without waiting, to take a shared or exclusive lock on this file itself (an
  // open file description lock on its first byte, which every other opener respects however it
  // reached the file: another name, a symlink, a lock file removed meanwhile). False while
  // another holder's lock conflicts. The lock lasts until the File is closed.
  virtual Result<bool> TryLock(bool shared) = 0;
};

// A read-only shared mapping of the first size() bytes of a file.
class Mapping {
 public:
  virtual ~Mapping() = default;
  virtual const uint8_t* data() const = 0;
  virtual size_t size() const = 0;
};

// An exclusive or shared lock on the first byte of a lock file, released on destruction. A shared
// lock where the lock file cannot exist (a read-only file system) holds nothing: the data file's
// own lock (File::TryLock) still keeps writers out.
class FileLock {
 public:
  virtual ~FileLock() = default;
  // Tries once, without waiting, to make the lock exclusive; false while others share it.
  // The holder deletes the lock file only when this succeeds, so that a shared holder never
  // removes the file under another one.
  virtual bool TryExclusive() = 0;
};

class Env {
 public:
  virtual ~Env() = default;
  static Env* Default();

  // Opens path for reading (and writing unless read_only), creating it with perm when missing
  // and writable.
  virtual Result<std::unique_ptr<File>> OpenFile(const std::string& path, bool read_only,
                                                 uint32_t perm) = 0;
  // Makes a missing path a file of mode perm holding content, whole or not at all: content goes
  // to a new file in the same directory, which is synchronised and then renamed to path unless
  // path exists by then; the directory is synchronised last. On failure no file is left. An
  // existing path (even a dangling symlink) is left as it is, and so is one that appears
  // meanwhile.
  virtual Error CreateFileIfMissing(const std::string& path, std::span<const uint8_t> content,
                                    uint32_t perm) = 0;
  // A new file "<path>.new-<random hex>" of mode perm, with its name. It is locked against
  // RemoveStaleTemps until the returned file is closed, also after it was renamed.
  virtual Result<std::pair<std::string, std::unique_ptr<File>>> CreateTemp(const std::string& path,
                                                                           uint32_t perm) = 0;
  // Renames from to to, replacing what to names, and synchronises the directory.
  virtual Error Rename(const std::string& from, const std::string& to) = 0;
  // Removes the files "<path>.new-<hex>" that CreateTemp made and whose makers have gone
  // without renaming them (killed, or cut off by a power failure). Files still held open by
  // their makers are left. Failures are ignored: what stays is tried again at the next opening.
  virtual void RemoveStaleTemps(const std::string& path) = 0;
  // Creates or opens the lock file at path and tries once, without waiting, to lock it. Returns
  // nullptr (and no error) when another holder, in this process or another, has it.
  virtual Result<std::unique_ptr<FileLock>> TryLock(const std::string& path, bool shared,
                                                    uint32_t perm) = 0;
  virtual Error RemoveFile(const std::string& path) = 0;
  // Maps size bytes of file (which this Env opened) read-only; size may exceed its length.
  virtual Result<std::unique_ptr<Mapping>> Map(File& file, size_t size) = 0;
  // The system's memory page size.
  virtual uint32_t PageSize() = 0;
  virtual void SleepFor(Duration d) = 0;
};

}  // namespace moxel::storage::engine
