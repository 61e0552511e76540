// Path helpers: directory creation and the check that a directory can be written to (the
// per-user application directory is config::ApplicationDir). All functions are safe to call
// from any thread; they keep no state.
#pragma once

#include <sys/types.h>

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

// The whole content of a file. Failures read "open <path>: <reason>" or "read <path>: <reason>",
// a directory among them ("read <path>: Is a directory").
Result<std::string> ReadFile(const std::string& path);

}  // namespace moxel::fpath
