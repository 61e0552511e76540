// The metrics facility's own browsing pages, served by the debug endpoint under /mon/:
//
//   /             an HTML index: every scope with its counters, values and tasks
//   /scope/NAME   one scope as an HTML table
//   /stats        every value as plain text, one "full.name value" per line
//   /trace        the spans collected so far as SVG (see metrics/trace.h)
//
// Paths are given without the /mon prefix. Pure functions of the registry; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "metrics/registry.h"

namespace moxel::metrics {

struct Page {
  int status = 200;
  std::string content_type;
  std::string body;
};

Page MonPage(const Registry& registry, std::string_view path);

}  // namespace moxel::metrics
