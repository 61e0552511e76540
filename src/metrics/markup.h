// Escaping of text placed in HTML or SVG markup, by the /mon/ pages and the trace drawing.
#pragma once

#include <string>
#include <string_view>

namespace moxel::metrics::detail {

// Escapes &, <, > and "; control characters other than tab and line feed, which XML 1.0 text
// cannot hold, become '?'.
std::string EscapeMarkup(std::string_view in);

}  // namespace moxel::metrics::detail
