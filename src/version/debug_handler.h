// DebugHandler: serves the build information as JSON over HTTP.
#pragma once

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace moxel::version {

// Answers any request with status 200, Content-Type application/json and Build()'s JSON
// followed by a line feed; status 500 without a body when encoding fails.
void DebugHandler(const httplib::Request& req, httplib::Response& res);

}  // namespace moxel::version
