// identity certificate-authority create
#include "cli/handlers.h"
#include "cli/records.h"

namespace moxel::cli {

Error cmdNewCA(flags::Command&, const flags::Args&) { return Error::Msg("not implemented yet"); }

}  // namespace moxel::cli
