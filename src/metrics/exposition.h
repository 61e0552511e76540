// The text exposition form of a registry, as served at /metrics:
//
//   # HELP <sanitized name> <name with newlines as blanks, backslashes doubled>
//   # TYPE <sanitized name> gauge
//   <sanitized name> <value in shortest %g form; +Inf, -Inf, NaN>
//
// for every value, in the registry's order. Every value is a reading taken when the page is
// asked for, hence a gauge. Names that sanitize alike get "_" appended until each is unique,
// because a scraper refuses a page that names one metric twice.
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
