#include "metrics/mon.h"

#include <vector>

#include "base/format.h"
#include "metrics/markup.h"
#include "metrics/trace.h"

namespace moxel::metrics {

namespace {

// Percent-encodes a scope name for a link.
std::string UrlPart(std::string_view in) {
  std::string out;
  for (unsigned char c : in) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += Format("%%%02X", c);
    }
  }
  return out;
}

std::string UrlDecode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    auto hex = [](char c) {
      return c >= '0' && c <= '9'   ? c - '0'
             : c >= 'a' && c <= 'f' ? c - 'a' + 10
             : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                    : -1;
    };
    if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
      out += static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

const char* kStyle =
    "<style>body{font-family:sans-serif;margin:1.5em}table{border-collapse:collapse;"
    "margin-bottom:1.5em}td,th{padding:2px 10px;border-bottom:1px solid #ddd;text-align:left}"
    "td.v{text-align:right;font-family:monospace}</style>";

// A scope's values; on the index, its heading links to the scope's own page.
void ScopeTable(std::string& out, const Scope& scope, bool link) {
  if (link) {
    out +=
        Format("<h2><a href=\"scope/%s\">%s</a></h2>\n", UrlPart(scope.name()), detail::EscapeMarkup(scope.name()));
  } else {
    out += Format("<h2>%s</h2>\n", detail::EscapeMarkup(scope.name()));
  }
  out += "<table><tr><th>name</th><th>field</th><th>value</th></tr>\n";
  scope.Stats([&](const StatKey& key, double value) {
    out += Format("<tr><td>%s</td><td>%s</td><td class=\"v\">%g</td></tr>\n", detail::EscapeMarkup(key.metric),
                  detail::EscapeMarkup(key.field), value);
  });
  out += "</table>\n";
}

}  // namespace

Page MonPage(const Registry& registry, std::string_view path) {
  Page page;
  if (path.empty() || path == "/") {
    page.content_type = "text/html; charset=utf-8";
    page.body = Format(
        "<!DOCTYPE html><html><head><title>metrics</title>%s</head><body>\n"
        "<h1>metrics</h1><p><a href=\"stats\">all values as text</a> &middot; "
        "<a href=\"trace\">trace</a></p>\n",
        kStyle);
    for (const Scope* s : registry.Scopes()) ScopeTable(page.body, *s, true);
    page.body += "</body></html>\n";
    return page;
  }
  if (path == "/stats") {
    page.content_type = "text/plain; charset=utf-8";
    registry.Stats([&](const StatKey& key, double value) {
      page.body += Format("%s %g\n", key.FullName(), value);
    });
    return page;
  }
  if (path == "/trace") {
    page.content_type = "image/svg+xml";
    page.body = TraceSVG();
    return page;
  }
  if (path.starts_with("/scope/")) {
    std::string name = UrlDecode(path.substr(7));
    for (const Scope* s : registry.Scopes()) {
      if (s->name() != name) continue;
      page.content_type = "text/html; charset=utf-8";
      page.body = Format(
          "<!DOCTYPE html><html><head><title>%s</title>%s</head><body>\n"
          "<p><a href=\"../\">all scopes</a></p>\n",
          detail::EscapeMarkup(name), kStyle);
      ScopeTable(page.body, *s, false);
      page.body += "</body></html>\n";
      return page;
    }
  }
  page.status = 404;
  page.content_type = "text/plain; charset=utf-8";
  page.body = "404 page not found\n";
  return page;
}

}  // namespace moxel::metrics
