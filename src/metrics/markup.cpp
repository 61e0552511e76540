/*
 * Rewrites text byte by byte so that it can stand in markup content or double-quoted attributes.
 */
#include "metrics/markup.h"

namespace moxel::metrics::detail {

std::string EscapeMarkup(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        // Without the cast, UTF-8 bytes could be negative and become '?'.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') {
          out += '?';
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace moxel::metrics::detail
