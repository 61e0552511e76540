/*
 * Returns the argument itself or, for a lone dash, one line of the stream, with the size checked
 * during reading so that endless input cannot grow the buffer without bound.
 */
#include "cli/auth_token.h"

namespace moxel::cli {

Result<std::string> ReadAuthToken(std::string_view arg, std::istream& in) {
  if (arg != "-") return std::string(arg);
  // Only the first line is read, so that a token typed at a terminal ends with Enter.
  std::string text;
  for (int c = in.get(); c != std::char_traits<char>::eof() && c != '\n'; c = in.get()) {
    // The buffer may reach 4097 bytes, so that a 4096-byte token followed by a carriage return
    // still fits; the exact limit is applied once that is removed.
    if (text.size() > kMaxAuthTokenSize) {
      return Fail(Error::New("the authorization token on standard input is longer than %d bytes",
                             kMaxAuthTokenSize));
    }
    text.push_back(static_cast<char>(c));
  }
  if (in.bad()) {
    return Fail(Error::Msg("reading the authorization token from standard input failed"));
  }
  if (text.ends_with('\r')) text.pop_back();
  if (text.size() > kMaxAuthTokenSize) {
    return Fail(Error::New("the authorization token on standard input is longer than %d bytes",
                           kMaxAuthTokenSize));
  }
  if (text.empty()) return Fail(Error::Msg("no authorization token on standard input"));
  return text;
}

}  // namespace moxel::cli
