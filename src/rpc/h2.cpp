/*
 * Empties an nghttp2 session's send queue into one buffer and writes that to the connection in a
 * single WriteAll.
 */
#include "rpc/h2.h"

#include <string>

namespace moxel::rpc {

Error FlushSession(nghttp2_session* h2, Conn& conn,
                   const std::function<void(std::string& frames)>& rewrite) {
  std::string out;
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(h2, &data);
    if (n < 0) return Error::New("http2: %s", nghttp2_strerror(static_cast<int>(n)));
    if (n == 0) break;
    // Copied at once, because the next mem_send call invalidates data.
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  if (out.empty()) return {};
  if (rewrite) rewrite(out);
  return WriteAll(conn, {reinterpret_cast<const uint8_t*>(out.data()), out.size()});
}

}  // namespace moxel::rpc
