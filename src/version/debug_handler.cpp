#include "version/debug_handler.h"

#include <httplib.h>

#include <memory>

#include "base/format.h"
#include "log/logger.h"
#include "version/build.h"

namespace moxel::version {

void DebugHandler(const httplib::Request&, httplib::Response& res) {
  auto json = Build().Marshal();
  if (!json) {
    res.status = 500;
    return;
  }
  res.status = 200;
  auto body = std::make_shared<std::string>(*json + "\n");
  // The body goes out after this handler returns; a provider sees whether the write worked.
  res.set_content_provider(
      body->size(), "application/json",
      [body](size_t offset, size_t length, httplib::DataSink& sink) {
        if (!sink.write(body->data() + offset, length)) {
          log::L().Error(Format("error writing data to client %v",
                                Error::Msg("connection closed while writing")));
          return false;
        }
        return true;
      });
}

}  // namespace moxel::version
