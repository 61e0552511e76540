// identity certificate-authority revoke-peer
#include "cli/handlers.h"
#include "cli/records.h"

namespace moxel::cli {

Error cmdRevokePeerCA(flags::Command&, const flags::Args&) {
  return Error::Msg("not implemented yet");
}

}  // namespace moxel::cli
