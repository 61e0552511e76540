// HTTP/2 session plumbing shared by the client and the server.
#pragma once

#include <nghttp2/nghttp2.h>

#include <functional>
#include <string>

#include "base/error.h"
#include "rpc/conn.h"

namespace moxel::rpc {

// Writes everything the session has queued. Frames are gathered and written at once: one TLS
// record and one segment where the frames fit, instead of one per frame. rewrite, when given,
// may change the gathered bytes before they are written (it is not called when none are).
Error FlushSession(nghttp2_session* h2, Conn& conn,
                   const std::function<void(std::string& frames)>& rewrite = nullptr);

}  // namespace moxel::rpc
