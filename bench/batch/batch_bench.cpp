// What saving one archive costs on the saver threads, without the disk: the PEM of a private
// key as written here beside OpenSSL's own PEM writer (its encoder, looked up per key), and the
// whole archive of a CA and an identity (two signatures, four members). Each runs on 1 and on 8
// threads at once: a cost that a process-wide lock serialises shows as a per-thread rate that
// falls as threads are added.
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <memory>
#include <vector>

#include "cli/batch.h"
#include "crypto/key.h"
#include "crypto/pem.h"
#include "identity/generate.h"
#include "nodeid/version.h"

namespace {

using namespace moxel;

constexpr int kKeys = 64;

std::vector<identity::GeneratedKey> Keys() {
  std::vector<identity::GeneratedKey> keys;
  for (int i = 0; i < kKeys; i++)
    keys.push_back(*identity::GenerateAttempt(nodeid::LatestIDVersion()));
  return keys;
}

void BM_PrivateKeyPEM(benchmark::State& state) {
  auto keys = Keys();
  size_t i = 0;
  for (auto _ : state) {
    auto pem = crypto::PrivateKeyToPEM(keys[i++ % kKeys].Key);
    if (!pem) state.SkipWithError("encoding failed");
    benchmark::DoNotOptimize(pem);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrivateKeyPEM)->Threads(1)->Threads(8)->UseRealTime();

// The baseline: the same PEM through OpenSSL's PEM writer.
void BM_PrivateKeyPEMOpenSSL(benchmark::State& state) {
  auto keys = Keys();
  size_t i = 0;
  for (auto _ : state) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (PEM_write_bio_PrivateKey(bio.get(), keys[i++ % kKeys].Key.get(), nullptr, nullptr, 0,
                                 nullptr, nullptr) != 1) {
      state.SkipWithError("encoding failed");
    }
    benchmark::DoNotOptimize(bio);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrivateKeyPEMOpenSSL)->Threads(1)->Threads(8)->UseRealTime();

void BM_IdentityTar(benchmark::State& state) {
  auto keys = Keys();
  size_t i = 0;
  for (auto _ : state) {
    const auto& k = keys[i++ % kKeys];
    auto tar = cli::identityTar(k.Key, k.ID);
    if (!tar) state.SkipWithError("archive failed");
    benchmark::DoNotOptimize(tar);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IdentityTar)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
