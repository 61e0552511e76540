// The text exposition form of a registry, as served at /metrics:
//
//   # HELP <sanitized name> <name with newlines as blanks, backslashes doubled>
//   # TYPE <sanitized name> gauge|counter
//   <sanitized name> <value in shortest %g form; +Inf, -Inf, NaN>
//
// for every value, in the registry's order, a counter where the registry knows the value only
// rises. A histogram is one family of its own:
//
//   # HELP <name> <help>
//   # TYPE <name> histogram
//   <name>_bucket{le="<bound>"} <count no larger>   ... up to le="+Inf"
//   <name>_sum <sum>
//   <name>_count <count>
//
// Names that sanitize alike get "_" appended until each is unique, because a scraper refuses a
// page that names one metric twice; a histogram keeps its _bucket, _sum and _count names free.
#pragma once

#include <string>
#include <string_view>

#include "metrics/registry.h"

namespace moxel::metrics {

// A name fit for the text form: "_" in front when it begins with an ASCII digit, then every
// character (UTF-8) that is not an ASCII letter turned into "_" ("2xx rate" becomes "__xx_rate").
std::string SanitizeName(std::string_view name);

std::string ExpositionText(const Registry& registry);

}  // namespace moxel::metrics
