#include "sync/thread.h"

#include <system_error>

namespace moxel::sync {

Error ThreadError(std::string_view what, const std::exception& e) {
  // A refused clone is EAGAIN; the library's text for it names the errno, not the cause.
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) {
    return Error::New("unable to start %s: %s", what, se->code().message());
  }
  return Error::New("unable to start %s: %s", what, e.what());
}

}  // namespace moxel::sync
