// identity certificate-authority id
#include <cstdio>
#include <string>

#include "base/format.h"
#include "cli/handlers.h"
#include "cli/records.h"
#include "identity/records.h"

namespace moxel::cli {

Error cmdGetID(flags::Command&, const flags::Args&) {
  auto ca = getIDCfg.CA.Load();
  if (!ca) return ca.error();

  std::vector<uint8_t> bytes = ca->ID.Bytes();
  std::string report = Format("base58-check node ID:\t%s\n", ca->ID.String());
  report += Format("hex node ID:\t\t%x\n", bytes);
  report += Format("node ID bytes:\t\t%v\n", bytes);
  // An ID without any set bit has no difficulty; the report then simply ends here.
  if (auto difficulty = ca->ID.Difficulty()) report += Format("difficulty:\t\t%d\n", *difficulty);
  std::fwrite(report.data(), 1, report.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace moxel::cli
