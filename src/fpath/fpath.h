// Path helpers: the per-user application directory, directory creation and the check that a
// directory can be written to. All functions are safe to call from any thread; they read the
// environment and the file system and keep no state.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace moxel::fpath {

// The directory where an application keeps its per-user data: ${XDG_DATA_HOME} or, when that
// is empty, ${HOME}/.local/share, joined with the words in lower case. When neither variable is
// set the result is the relative path of the words alone.
std::string ApplicationDir(std::initializer_list<std::string_view> words);

// Creates the directory and every missing parent with the given mode (less the umask). An
// existing directory is left as it is; an existing non-directory on the path is an error.
moxel::Error MkdirAll(const std::string& path, mode_t mode);

// Whether files can be created in the directory. On false, *reason (when given) says why. The
// check creates and removes a probe file named ".perm"; a file of that name that was already
// there is left untouched.
bool IsWritable(const std::string& path, moxel::Error* reason = nullptr);

}  // namespace moxel::fpath
