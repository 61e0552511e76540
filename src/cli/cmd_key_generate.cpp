// identity batch-generate
#include "cli/handlers.h"
#include "cli/records.h"

namespace moxel::cli {

Error cmdKeyGenerate(flags::Command&, const flags::Args&) {
  return Error::Msg("not implemented yet");
}

}  // namespace moxel::cli
