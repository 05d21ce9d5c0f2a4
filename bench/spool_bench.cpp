// Cost of the disk spool on the append path: batches of 500 records with
// 120-byte log lines (one read chunk of a followed file), encoded,
// checksummed, framed and written in one write each, with a Sync once a
// second from a thread of its own as the agent does. Side by side in the
// same run: the same batches into the memory-only outbound queue (the cost
// without the spool), and reading the spool back for delivery.
//
// Figures: per_record is the CPU time per record of the appending thread; bytes_per_record the
// bytes written to the segment files per record (headers and block tails included);
// syncs_per_second the fdatasync/fsync calls per second; items per second the records per second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/outbound_queue.h"
#include "sys/crc32c.h"
#include "spool/spool.h"

namespace {

constexpr int kBatch = 500;

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    path_ = std::string(base && *base ? base : "/tmp") + "/qcla-spool-bench-XXXXXX";
    if (mkdtemp(path_.data()) == nullptr) std::abort();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::vector<qcla::LogMessage> MakeBatch() {
  const char* paths[] = {"/api/v1/items", "/login", "/static/app.js", "/health", "/api/v2/orders"};
  std::mt19937 rng(42);
  std::vector<qcla::LogMessage> batch;
  for (int i = 0; i < kBatch; ++i) {
    std::string line = "2026-12-15T05:16:" + std::to_string(10 + i % 50) + "Z INFO GET " +
                       paths[rng() % 5] + "?id=" + std::to_string(rng() % 100000) + " 200 " +
                       std::to_string(rng() % 900) + "ms user=alice";
    while (line.size() < 120) line += " pad";
    line.resize(120);
    batch.push_back(qcla::LogMessage{std::to_string(1765775770 + i), "i-0123456789abcdef0",
                                     "web-01.example.internal", std::move(line),
                                     "3f2b9c1e-5d7a-4e8b-9c0d-1a2b3c4d5e6f"});
  }
  return batch;
}

void PerRecord(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
  state.counters["per_record"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBatch,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Calls Sync once a second until destroyed.
class Syncer {
 public:
  explicit Syncer(qcla::spool::Spool& spool)
      : thread_([this, &spool] {
          std::unique_lock lock(mu_);
          while (!cv_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; })) {
            lock.unlock();
            (void)spool.Sync();
            lock.lock();
          }
        }) {}
  ~Syncer() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Reads and commits everything, so that Sync deletes the delivered segments
// and the benchmark's disk use stays bounded.
void Deliver(qcla::spool::Spool& spool) {
  for (;;) {
    auto b = spool.Read(kBatch);
    if (!b || b->messages.empty()) return;
    spool.Commit(b->end, b->messages.size());
  }
}

void BM_SpoolAppend(benchmark::State& state) {
  auto messages = MakeBatch();
  TempDir dir;
  auto spool = std::move(*qcla::spool::Spool::Open({dir.path()}));
  auto start = std::chrono::steady_clock::now();
  uint64_t syncsBefore = spool->stats().syncs;
  {
    Syncer syncer(*spool);
    qcla::spool::SpoolBatch batch;
    int64_t n = 0;
    for (auto _ : state) {
      batch.Clear();
      for (const auto& m : messages) batch.Add(m);
      auto r = spool->Append(batch);
      if (r && r->status == qcla::spool::AppendStatus::kFull) {
        // Appending runs faster than the once-a-second sync deletes what was
        // delivered, so the bound can be reached between two syncs: deliver
        // and sync out of the timing, as the agent's sync thread would, and
        // append again.
        state.PauseTiming();
        Deliver(*spool);
        (void)spool->Sync();
        state.ResumeTiming();
        r = spool->Append(batch);
      }
      if (!r || r->status != qcla::spool::AppendStatus::kAppended) {
        state.SkipWithError("append failed");
        break;
      }
      if (++n % 2000 == 0) {
        state.PauseTiming();
        Deliver(*spool);
        state.ResumeTiming();
      }
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto st = spool->stats();
  PerRecord(state);
  state.counters["bytes_per_record"] =
      static_cast<double>(st.bytesWritten) / (static_cast<double>(state.iterations()) * kBatch);
  state.counters["syncs_per_second"] = static_cast<double>(st.syncs - syncsBefore) / seconds;
  state.SetLabel(qcla::sys::Crc32cIsAccelerated() ? "crc32c: sse4.2" : "crc32c: boost");
}
BENCHMARK(BM_SpoolAppend)->MinTime(3);

// The same batches copied into the memory-only queue: the cost without the
// spool.
void BM_MemoryOnlyQueue(benchmark::State& state) {
  auto messages = MakeBatch();
  qcla::OutboundQueue queue(size_t{1} << 30);
  int64_t n = 0;
  for (auto _ : state) {
    for (const auto& m : messages) {
      qcla::LogMessage copy = m;
      queue.TryAppend(std::move(copy));
    }
    if (++n % 200 == 0) {
      state.PauseTiming();
      auto taken = queue.TakeBlocks();
      queue.Release(queue.waitingBytes());
      state.ResumeTiming();
    }
  }
  PerRecord(state);
}
BENCHMARK(BM_MemoryOnlyQueue);

// Delivery reading the spool back (from the page cache): read and commit.
void BM_SpoolReadBack(benchmark::State& state) {
  auto messages = MakeBatch();
  TempDir dir;
  auto spool = std::move(*qcla::spool::Spool::Open({dir.path()}));
  qcla::spool::SpoolBatch batch;
  for (const auto& m : messages) batch.Add(m);
  for (auto _ : state) {
    state.PauseTiming();
    (void)spool->Append(batch);
    state.ResumeTiming();
    auto b = spool->Read(kBatch);
    spool->Commit(b->end, b->messages.size());
    benchmark::DoNotOptimize(b->messages.data());
  }
  PerRecord(state);
}
BENCHMARK(BM_SpoolReadBack);

// The checksum alone, by instruction and by table, over one batch's bytes.
void BM_Crc32c(benchmark::State& state) {
  std::string bytes(kBatch * 200, 'x');
  bool software = state.range(0) == 1;
  for (auto _ : state) {
    uint32_t c = software ? qcla::sys::Crc32cSoftware(0, bytes) : qcla::sys::Crc32c(bytes);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.SetLabel(software ? "boost" : "dispatch");
}
BENCHMARK(BM_Crc32c)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
