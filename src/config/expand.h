// Shell-style variable expansion and lexical path cleaning.
#pragma once

#include <functional>
#include <initializer_list>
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
// Lexical cleaning: repeated separators, "." and resolvable ".." removed; "" becomes ".".
std::string CleanPath(std::string_view path);
// The non-empty elements joined with "/" and cleaned; "" when every element is empty. An element
// starting with "/" does not restart the path: JoinPath({"ids", "/etc"}) is "ids/etc".
std::string JoinPath(std::initializer_list<std::string_view> elements);

}  // namespace moxel::config
