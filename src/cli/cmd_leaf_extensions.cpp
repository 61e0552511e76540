// identity id extensions
#include "cli/handlers.h"
#include "cli/records.h"

namespace moxel::cli {

Error cmdLeafExtensions(flags::Command&, const flags::Args&) {
  return Error::Msg("not implemented yet");
}

}  // namespace moxel::cli
