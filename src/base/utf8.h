// UTF-8 validation.
#pragma once

#include <string_view>

namespace moxel {

// Whether s is well-formed UTF-8: no stray or missing continuation bytes, no overlong forms, no
// surrogates (U+D800 to U+DFFF) and nothing above U+10FFFF.
bool ValidUtf8(std::string_view s);

}  // namespace moxel
