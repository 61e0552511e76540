// Lexical path helpers and the per-user application directory. Nothing here touches the file
// system; every function is safe to call from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace moxel::fpath {

// Lexical cleaning: repeated separators, "." and resolvable ".." removed; "" becomes ".".
std::string CleanPath(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when every element is empty. An element
// starting with "/" does not restart the path: JoinPath({"ids", "/etc"}) is "ids/etc".
std::string JoinPath(std::initializer_list<std::string_view> elements);

// The per-user directory for the words, lower-cased and joined with "/" under
// ${XDG_DATA_HOME:-$HOME/.local/share}; the relative path of the words when neither is set.
std::string ApplicationDir(std::initializer_list<std::string_view> words);

}  // namespace moxel::fpath
