// identity certificate-authority id
#include "cli/handlers.h"
#include "cli/records.h"

namespace moxel::cli {

Error cmdGetID(flags::Command&, const flags::Args&) { return Error::Msg("not implemented yet"); }

}  // namespace moxel::cli
