// Secret-free forms of connection URLs, for messages.
#pragma once

#include <string>
#include <string_view>

namespace moxel {

// The URL with every password replaced by "xxxxx": the password of the user information and
// the value of every "password" query key (in any case or escaped spelling). It works on text
// that is not a well-formed URL too (a missing or malformed "://", a password holding "@", "?"
// or "#"), masking more than needed rather than less, so that a message about a broken URL
// never shows its secret.
std::string RedactUrl(std::string_view url);

}  // namespace moxel
