#include "signing/client.h"

#include <chrono>

#include "identity/records.h"
#include "metrics/registry.h"
#include "metrics/timed.h"
#include "tlsopts/options.h"

namespace moxel::signing {
namespace {

metrics::Scope& Mon() {
  static metrics::Scope& scope = metrics::Default().Scope("signing");
  return scope;
}

}  // namespace

Result<node::SigningResponse> CertificatesClient::Sign(const Context& ctx,
                                                       const node::SigningRequest& req) const {
  std::string body;
  if (!req.SerializeToString(&body)) return Fail(Error::Msg("signing request: encoding failed"));
  auto resp = conn_->Invoke(ctx, kSignMethod, body);
  if (!resp) return Fail(resp.error());
  node::SigningResponse out;
  // An unreadable reply gets a status code like a failure sent by the service, so callers can use
  // rpc::CodeOf for both.
  if (!out.ParseFromString(*resp)) {
    return Fail(
        rpc::StatusError(rpc::Code::kInternal, "grpc: failed to unmarshal the received message"));
  }
  return out;
}

Result<std::unique_ptr<Client>> NewClient(const Context& ctx,
                                          const std::shared_ptr<transport::Client>& tc,
                                          const std::string& address) {
  auto conn = tc->DialAddress(ctx, address);
  if (!conn) return Fail(conn.error());
  std::unique_ptr<Client> c(new Client());
  c->conn = std::move(*conn);
  // The stub keeps a bare pointer to the connection that c owns, so it must not be used once Close
  // has destroyed it.
  c->client = std::make_unique<CertificatesClient>(c->conn.get());
  return c;
}

Result<std::vector<std::vector<uint8_t>>> Client::Sign(const Context& ctx,
                                                       const std::string& token) {
  return metrics::Timed(Mon(), "Sign", [&]() -> Result<std::vector<std::vector<uint8_t>>> {
    node::SigningRequest req;
    req.set_auth_token(token);
    req.set_timestamp(std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count());
    auto resp = client->Sign(ctx, req);
    if (!resp) return Fail(resp.error());
    std::vector<std::vector<uint8_t>> chain;
    for (const auto& der : resp->chain()) chain.emplace_back(der.begin(), der.end());
    return chain;
  });
}

Error Client::Close() {
  // A second Close finds no connection and returns ok.
  if (!conn) return {};
  Error err = conn->Close();
  conn.reset();
  return err;
}

Result<std::unique_ptr<Client>> CertClientConfig::Dial(const Context& ctx,
                                                       const identity::FullIdentity& ident) const {
  auto opts = tlsopts::NewOptions(std::make_shared<const identity::FullIdentity>(ident), TLS);
  if (!opts) return Fail(opts.error());
  return NewClient(ctx, transport::NewClient(*opts), Address);
}

Result<std::vector<std::vector<uint8_t>>> CertClientConfig::Sign(
    const Context& ctx, const identity::FullIdentity& ident, const std::string& token) const {
  return metrics::Timed(Mon(), "CertClientConfig.Sign",
                        [&]() -> Result<std::vector<std::vector<uint8_t>>> {
                          auto client = Dial(ctx, ident);
                          if (!client) return Fail(client.error());
                          auto chain = (*client)->Sign(ctx, token);
                          (*client)->Close();
                          return chain;
                        });
}

}  // namespace moxel::signing
