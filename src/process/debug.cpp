#include "process/debug.h"

namespace moxel::process {

// The endpoint is not served yet: nothing listens.
Error initDebug(const log::Logger&, std::string_view) { return {}; }

}  // namespace moxel::process
