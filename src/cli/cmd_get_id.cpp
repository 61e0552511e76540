// identity certificate-authority id
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/writer.h"
#include "cli/handlers.h"
#include "cli/records.h"
#include "identity/records.h"
#include "process/output.h"

namespace moxel::cli {
namespace {

std::string TextReport(const nodeid::NodeID& id, const std::vector<uint8_t>& bytes,
                       const Result<uint16_t>& difficulty) {
  std::string report = Format("base58-check node ID:\t%s\n", id.String());
  report += Format("hex node ID:\t\t%x\n", bytes);
  report += Format("node ID bytes:\t\t%v\n", bytes);
  // An ID without any set bit has no difficulty; the report then simply ends here.
  if (difficulty) report += Format("difficulty:\t\t%d\n", *difficulty);
  return report;
}

}  // namespace

// The JSON report: {"node_id": Base58Check text, "node_id_hex": the 32 bytes, "difficulty":
// number, or null for an ID without any set bit}.
Error cmdGetID(flags::Command&, const flags::Args&) {
  auto ca = getIDCfg.CA.Load();
  if (!ca) return ca.error();

  std::vector<uint8_t> bytes = ca->ID.Bytes();
  auto difficulty = ca->ID.Difficulty();
  std::string report;
  if (process::Json()) {
    nlohmann::ordered_json j;
    j["node_id"] = ca->ID.String();
    j["node_id_hex"] = process::Hex(bytes);
    j["difficulty"] = nullptr;
    if (difficulty) j["difficulty"] = *difficulty;
    report = j.dump(2) + "\n";
  } else {
    report = TextReport(ca->ID, bytes, difficulty);
  }
  // The report is the command's whole result: losing it (a full disk, a closed pipe) fails.
  FdWriter out(1);
  if (Error err = out.Write(report)) {
    return Error::New("unable to write the node ID report: %v", err);
  }
  return {};
}

}  // namespace moxel::cli
