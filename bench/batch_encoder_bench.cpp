// Cost of building an ingest request body: batches of 500 records with
// ~120-byte log lines, encoded as JSON and form-encoded in one pass. Side by
// side in the same run: a plain copy of the same message bytes (the floor)
// and the straightforward two-pass encoding (JSON text, then form encoding).
//
// Figures: bytes_per_second is message text per second; per_record is the
// time per record of the batch.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "delivery/batch_encoder.h"

namespace {

constexpr int kBatch = 500;

std::vector<qcla::LogMessage> MakeBatch() {
  const char* paths[] = {"/api/v1/items", "/login", "/static/app.js", "/health", "/api/v2/orders"};
  const char* levels[] = {"INFO", "WARN", "ERROR", "DEBUG"};
  std::mt19937 rng(42);
  std::vector<qcla::LogMessage> batch;
  for (int i = 0; i < kBatch; ++i) {
    std::string line = "2026-12-15T05:16:" + std::to_string(10 + i % 50) + "Z " +
                       levels[rng() % 4] + " [worker-" + std::to_string(rng() % 16) + "] GET " +
                       paths[rng() % 5] + "?id=" + std::to_string(rng() % 100000) +
                       " 200 " + std::to_string(rng() % 900) +
                       "ms user=alice agent=\"curl/7.88.1\" <ok> & done";
    while (line.size() < 120) line += " pad";
    line.resize(120);
    batch.push_back(qcla::LogMessage{std::to_string(1765775770 + i), "i-0123456789abcdef0",
                                     "web-01.example.internal", std::move(line),
                                     "3f2b9c1e-5d7a-4e8b-9c0d-1a2b3c4d5e6f"});
  }
  return batch;
}

size_t MessageBytes(const std::vector<qcla::LogMessage>& batch) {
  size_t n = 0;
  for (const auto& m : batch) n += m.Message.size();
  return n;
}

void Report(benchmark::State& state, size_t messageBytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * messageBytes));
  // Seconds per record, printed with an SI prefix (e.g. "95n" is 95 ns).
  state.counters["per_record"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kBatch,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_OnePassEncoder(benchmark::State& state) {
  auto batch = MakeBatch();
  qcla::delivery::BatchEncoder encoder;
  for (auto _ : state) {
    std::string_view body = encoder.Encode("account-key-0123456789", batch);
    benchmark::DoNotOptimize(body.data());
  }
  Report(state, MessageBytes(batch));
}
BENCHMARK(BM_OnePassEncoder);

void BM_TwoPassEncoding(benchmark::State& state) {
  auto batch = MakeBatch();
  for (auto _ : state) {
    std::string body = qcla::delivery::PingBody("account-key-0123456789") + "&messages=";
    qcla::delivery::AppendFormEncoded(body, qcla::delivery::EncodeBatchJson(batch));
    benchmark::DoNotOptimize(body.data());
  }
  Report(state, MessageBytes(batch));
}
BENCHMARK(BM_TwoPassEncoding);

void BM_PlainCopy(benchmark::State& state) {
  auto batch = MakeBatch();
  std::vector<char> out(MessageBytes(batch));
  for (auto _ : state) {
    char* p = out.data();
    for (const auto& m : batch) {
      std::memcpy(p, m.Message.data(), m.Message.size());
      p += m.Message.size();
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  Report(state, MessageBytes(batch));
}
BENCHMARK(BM_PlainCopy);

}  // namespace

BENCHMARK_MAIN();
