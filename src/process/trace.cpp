/*
 * Renders one timed task as a small SVG picture and writes it to a file descriptor that the caller
 * keeps open and owns. The bar has a fixed size whatever the duration; the elapsed time appears
 * only as text.
 */
#include "process/trace.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/duration.h"
#include "base/format.h"

namespace moxel::process {
namespace {

// Replaces characters one at a time, so an inserted "&amp;" is not escaped again: "a<b&c" becomes
// "a&lt;b&amp;c".
std::string XMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Error WriteTraceSVG(int fd, std::string_view name, std::chrono::system_clock::time_point start,
                    std::chrono::system_clock::time_point end) {
  auto took = std::chrono::duration_cast<Duration>(end - start);
  std::string label = XMLEscape(Format("%s (%s)", name, FormatDuration(took)));
  std::string svg = Format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"800\" height=\"60\" "
      "font-family=\"monospace\" font-size=\"12\">\n"
      "  <rect x=\"10\" y=\"20\" width=\"780\" height=\"24\" fill=\"#8fbcdb\" stroke=\"#345\"/>\n"
      "  <text x=\"16\" y=\"36\">%s</text>\n"
      "  <text x=\"10\" y=\"14\">0s</text>\n"
      "  <text x=\"790\" y=\"14\" text-anchor=\"end\">%s</text>\n"
      "</svg>\n",
      label, XMLEscape(FormatDuration(took)));
  std::string_view rest = svg;
  // A write may take only part of the text, so the loop drops what was accepted and goes on. After
  // an error, the part already written stays in the file.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New("write: %s", std::strerror(errno));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace moxel::process
