// Shell-style variable expansion (path cleaning and joining are in fpath/path.h).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace moxel::config {

// Replaces $NAME and ${NAME} by lookup(NAME). A "$" followed by no name is kept; "${}" and an
// unterminated "${" are dropped.
std::string Expand(std::string_view text,
                   const std::function<std::string(std::string_view)>& lookup);
// Expand against the process environment (unset variables become empty).
std::string ExpandEnv(std::string_view text);

}  // namespace moxel::config
