// File helpers: directory creation, the check that a directory can be written to, and reading
// whole files with an upper size (joining and cleaning paths and the per-user application
// directory are fpath/path.h; writing whole files is fpath/write.h, directory locks
// fpath/lock.h). All functions are safe to call from any thread; they keep no state.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace moxel::fpath {

// Creates the directory and every missing parent with the given mode (less the umask). An
// existing directory is left as it is; an existing non-directory on the path is an error.
moxel::Error MkdirAll(const std::string& path, mode_t mode);

// Whether files can be created in the directory. On false, *reason (when given) says why. The
// check creates and removes a probe file named ".perm"; a file of that name that was already
// there is left untouched.
bool IsWritable(const std::string& path, moxel::Error* reason = nullptr);

// The directory part of a file path: "." for a bare name, "/" for a name at the root.
std::string DirOf(const std::string& path);

// No upper size.
inline constexpr uint64_t kNoSizeLimit = UINT64_MAX;

// Reads a whole regular file, handing its bytes to sink chunk by chunk. Failures read
// "open <path>: <reason>" or "read <path>: <reason>", a directory among them
// ("read <path>: Is a directory"); a FIFO, socket or device is refused at once, without
// waiting for it ("read <path>: not a regular file"). A file of more than max_size bytes is
// refused before it is read, and as soon as more has been read if it grows meanwhile:
// "read <path>: file is larger than <max_size> bytes". The chunk buffer is wiped
// afterwards, so a file of secrets leaves no copy of them behind on the stack.
moxel::Error ReadChunks(const std::string& path,
                        const std::function<void(const char* data, size_t n)>& sink,
                        uint64_t max_size = kNoSizeLimit);

// The whole content of a file in a byte container (std::string, std::vector<uint8_t>, or a
// container of secret bytes that wipes its storage); failures as ReadChunks.
template <typename Buffer>
Result<Buffer> ReadAll(const std::string& path, uint64_t max_size = kNoSizeLimit) {
  Buffer out;
  moxel::Error err = ReadChunks(
      path, [&out](const char* data, size_t n) { out.insert(out.end(), data, data + n); },
      max_size);
  if (err) return Fail(err);
  return out;
}

inline Result<std::string> ReadFile(const std::string& path, uint64_t max_size = kNoSizeLimit) {
  return ReadAll<std::string>(path, max_size);
}

}  // namespace moxel::fpath
