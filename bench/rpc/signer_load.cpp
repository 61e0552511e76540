// Load for a signing service: C clients, each making signing requests one after another, every
// request on a new connection (TCP, TLS handshake with both chains checked, HTTP/2, one Sign
// call), as `identity authorize` makes it. Prints one line of JSON:
//   {"requests":N,"failed":F,"seconds":S,"p50_ms":X,"p99_ms":Y,"max_ms":Z}
// where N counts the requests answered.
//
//   signer_load IDENTITY_DIR ADDR CLIENTS REQUESTS_PER_CLIENT TOKEN_PREFIX FIRST_TOKEN
//
// Tokens are TOKEN_PREFIX followed by a decimal number, from FIRST_TOKEN on, one per request.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "identity/config.h"
#include "signing/client.h"
#include "tlsopts/options.h"

using namespace moxel;

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: signer_load IDENTITY_DIR ADDR CLIENTS REQUESTS_PER_CLIENT "
                 "TOKEN_PREFIX FIRST_TOKEN\n";
    return 2;
  }
  std::string dir = argv[1], addr = argv[2], prefix = argv[5];
  int clients = std::stoi(argv[3]), per_client = std::stoi(argv[4]), first = std::stoi(argv[6]);
  auto ident = identity::Config{dir + "/identity.cert", dir + "/identity.key"}.Load();
  if (!ident) {
    std::cerr << ident.error().String() << "\n";
    return 1;
  }
  tlsopts::Config tls;
  tls.PeerIDVersions = "latest";
  tls.Extensions.Revocation = false;
  auto opts = tlsopts::NewOptions(std::make_shared<identity::FullIdentity>(*ident), tls);
  if (!opts) {
    std::cerr << opts.error().String() << "\n";
    return 1;
  }
  auto transport = transport::NewClient(*opts);

  using Clock = std::chrono::steady_clock;
  std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
  std::atomic<int> failed = 0;
  std::atomic<bool> reported = false;
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; c++) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < per_client; i++) {
        std::string token = prefix + std::to_string(first + c * per_client + i);
        auto t0 = Clock::now();
        auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
        Error err;
        auto client = signing::NewClient(ctx, transport, addr);
        if (!client) {
          err = client.error();
        } else {
          auto chain = (*client)->Sign(ctx, token);
          if (!chain) err = chain.error();
          (*client)->Close();
        }
        cancel();
        if (err) {
          failed++;
          if (!reported.exchange(true)) std::cerr << "signer_load: " << err.String() << "\n";
          continue;
        }
        lat[static_cast<size_t>(c)].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    if (all.empty()) return 0.0;
    size_t i = std::min(all.size() - 1, static_cast<size_t>(p * static_cast<double>(all.size())));
    return all[i];
  };
  std::printf(
      "{\"requests\":%zu,\"failed\":%d,\"seconds\":%.4f,\"p50_ms\":%.3f,\"p99_ms\":%.3f,"
      "\"max_ms\":%.3f}\n",
      all.size(), failed.load(), seconds, pct(0.50), pct(0.99), all.empty() ? 0.0 : all.back());
  return failed.load() == 0 ? 0 : 1;
}
