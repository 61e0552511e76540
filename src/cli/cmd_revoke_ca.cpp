// identity certificate-authority revoke
#include "cli/handlers.h"
#include "cli/records.h"

namespace moxel::cli {

Error cmdRevokeCA(flags::Command&, const flags::Args&) { return Error::Msg("not implemented yet"); }

}  // namespace moxel::cli
