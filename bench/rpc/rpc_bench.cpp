// Cost of a gRPC unary call over TLS and HTTP/2 on loopback, beside the floor of one plain TCP
// round trip (one byte each way) between the same threads, and the cost of a full dial
// (TCP, TLS 1.2 handshake with P-256 certificates on both sides, HTTP/2 settings).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "certs/create.h"
#include "certs/template.h"
#include "rpc/client.h"
#include "rpc/server.h"

namespace {

using namespace moxel;

template <typename T>
T Must(Result<T> r) {
  if (!r) {
    std::cerr << r.error().String() << "\n";
    std::abort();
  }
  return std::move(*r);
}

// A CA and a leaf it signed, as DER, with the leaf's key.
rpc::TLSConfig Config(bool server) {
  auto ca_key = Must(crypto::GeneratePrivateKey());
  auto ca = Must(certs::CreateSelfSignedCertificate(ca_key, Must(certs::CATemplate())));
  auto key = Must(crypto::GeneratePrivateKey());
  auto leaf = Must(certs::CreateCertificate(Must(crypto::PublicKeyFromPrivate(key)), ca_key,
                                            Must(certs::LeafTemplate()), ca));
  rpc::TLSConfig cfg;
  cfg.certificate_chain = {{leaf.Raw().begin(), leaf.Raw().end()}, {ca.Raw().begin(), ca.Raw().end()}};
  cfg.private_key = key;
  cfg.require_client_cert = server;
  cfg.verify_peer = [](const rpc::RawCerts&) { return Error(); };
  return cfg;
}

struct Fixture {
  Fixture() : server(Must(rpc::NewTLS(Config(true)))) {
    server.RegisterUnary("/b.B/Echo", [](const rpc::Call&, std::string_view req)
                                          -> Result<std::string> { return std::string(req); });
    auto lis = Must(rpc::Listener::Listen("127.0.0.1:0"));
    addr = lis->Addr();
    server.Start(std::move(lis));
    client_creds = Must(rpc::NewTLS(Config(false)));
  }
  rpc::Server server;
  std::string addr;
  std::shared_ptr<rpc::TransportCredentials> client_creds;
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_TCPRoundTrip(benchmark::State& state) {
  auto lis = Must(rpc::Listener::Listen("127.0.0.1:0"));
  std::thread echo([&] {
    auto c = Must(lis->Accept());
    uint8_t b;
    while (c->Read({&b, 1}) && !rpc::WriteAll(*c, {&b, 1})) {
    }
  });
  auto conn = Must(rpc::DialTCP(Context::Background(), lis->Addr()));
  uint8_t b = 1;
  for (auto _ : state) {
    rpc::WriteAll(*conn, {&b, 1});
    conn->Read({&b, 1});
  }
  conn->Close();
  echo.join();
}
BENCHMARK(BM_TCPRoundTrip)->UseRealTime();

void BM_UnaryCall(benchmark::State& state) {
  auto cc = Must(rpc::DialContext(Context::Background(), F().addr,
                                  {rpc::WithTransportCredentials(F().client_creds)}));
  std::string req(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(Must(cc->Invoke(Context::Background(), "/b.B/Echo", req)));
}
BENCHMARK(BM_UnaryCall)->Arg(64)->Arg(4096)->UseRealTime();

void BM_Dial(benchmark::State& state) {
  for (auto _ : state) {
    auto cc = Must(rpc::DialContext(Context::Background(), F().addr,
                                    {rpc::WithTransportCredentials(F().client_creds)}));
    cc->Close();
  }
}
BENCHMARK(BM_Dial)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
