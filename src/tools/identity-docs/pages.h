// The parts of each program's manual page that its command tree cannot tell: what the program
// is for, its exit statuses, environment, files and examples (roff).
#pragma once

#include <string_view>

#include "flags/docs.h"

namespace moxel::docs {

// The texts of `program` ("identity", "identity-signer" or "kvfile") put into info; false for
// a program without texts.
bool AddPageTexts(std::string_view program, flags::ManInfo& info);

}  // namespace moxel::docs
