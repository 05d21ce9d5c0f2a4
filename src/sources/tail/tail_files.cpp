#include "sources/tail/tail_files.h"

#include <map>
#include <utility>

#include "files/discovery_driver.h"
#include "logging/logger.h"

namespace qcla {

namespace {

using files::Discovery;
using files::DiscoveryDriver;
using files::PathPattern;

class TailFiles;

// What the workers of one stream id follow: a file is followed at most
// once per stream, however many entries name or match it.
class StreamClaims final : public Discovery::Claims {
 public:
  bool Taken(const std::string& path) const override { return paths.count(path) > 0; }
  bool Held(const sys::FileStatus& file) const override {
    for (const auto& [path, worker] : paths) {
      const sys::FileStatus* f = worker->lastFile();
      if (f && !worker->ended() && f->SameFile(file)) return true;
    }
    return false;
  }
  std::map<std::string, std::shared_ptr<TailWorker>> paths;
  std::vector<std::weak_ptr<DiscoveryDriver>> drivers;  // every entry of the stream
};

class TailFiles final : public Source {
 public:
  TailFiles(const Config& config, RecordSink& sink, WorkerRegistry& registry,
            files::FilesLoop& loop, TailOptions options)
      : ctx{loop, sink, registry, config, options},
        fs(options.fs ? *options.fs : sys::RealFileSystem()) {}

  ~TailFiles() override { Stop(); }

  // Starts on every configured entry. REQUIRES: loop thread.
  void StartEntries() {
    for (const LogFile& entry : ctx.config.Files) startEntry(entry);
  }

  void Stop() override {
    if (stopCalled) return;
    stopCalled = true;
    ctx.loop.Call([this] {
      stopped = true;
      for (auto& driver : drivers) driver->Stop();
      // In the order they started. Stop ends each worker; the end it posts
      // finds nothing to do.
      for (auto& [id, worker] : workers) worker->Stop();
      workers.clear();
      streams.clear();
    });
  }

 private:
  void startEntry(const LogFile& entry) {
    PathPattern pattern(entry.Path);
    StreamClaims& claims = streams[entry.StreamUuid];
    bool wild = pattern.HasWildcards();
    if (!wild) {
      auto st = fs.Stat(entry.Path);
      if (!st && st.error().IsNotFound()) {
        LOG_CRITICAL("File does not exist: {}", entry.Path);
      } else if (!st && !claims.Taken(entry.Path)) {
        // Not to be looked at now (say, a parent without permission): the
        // follower's open decides, as for a file that exists.
        startWorker(entry, entry.Path, SEEK_END, false);
      }
    }
    auto driver = std::make_shared<DiscoveryDriver>(
        ctx.loop,
        Discovery(fs, pattern, Discovery::Kind::kFiles, ctx.options.maxFilesPerPattern), claims,
        ctx.options.timing.pollPeriod,
        [this, entry, wild](const std::vector<std::string>& paths, bool atStart) {
          for (const std::string& p : paths)
            startWorker(entry, p, atStart ? SEEK_END : SEEK_SET, wild);
        },
        [this, entry] {
          LOG_WARNING("{} matches more than {} files: only {} are followed", entry.Path,
                      ctx.options.maxFilesPerPattern, ctx.options.maxFilesPerPattern);
        });
    drivers.push_back(driver);
    claims.drivers.push_back(driver);
    Discovery::Scan scan = driver->Start();
    if (wild && scan.matched == 0) LOG_INFO("No file matches {} yet", entry.Path);
  }

  // One worker following `path` from `whence`, under `entry`'s stream id
  // and pattern. A file that exists from before follows from its end; one
  // that appeared later from its first byte, so none of its lines is lost.
  void startWorker(const LogFile& entry, const std::string& path, int whence, bool fromPattern) {
    if (stopped) return;
    StreamClaims& claims = streams[entry.StreamUuid];
    LOG_INFO("Forwarding log file: {}", path);
    auto worker = std::make_shared<TailWorker>(
        ctx, LogFile{path, entry.StreamUuid, entry.RegExpr}, whence, fromPattern,
        [this, id = nextId, stream = entry.StreamUuid, path] {
          // The worker may still be on the stack: let go of it afterwards.
          // Once stopped, Stop itself lets go of every worker.
          if (!stopped) ctx.loop.Post([this, id, stream, path] { workerEnded(id, stream, path); });
        });
    workers.emplace(nextId++, worker);
    claims.paths.emplace(path, worker);
    worker->Start();
  }

  // The path is no longer followed: every entry of its stream looks again.
  void workerEnded(uint64_t id, const std::string& stream, const std::string& path) {
    if (stopped) return;
    workers.erase(id);
    StreamClaims& claims = streams[stream];
    auto it = claims.paths.find(path);
    if (it == claims.paths.end()) return;
    std::shared_ptr<TailWorker> worker = std::move(it->second);
    claims.paths.erase(it);
    for (auto& weak : claims.drivers) {
      auto driver = weak.lock();
      if (!driver) continue;
      if (worker->failedForNow()) {
        driver->Forget(path);
        continue;  // the next periodic check tries again
      }
      // An error other than a missing file was met on what the path names
      // now: that is not tried again, only a new file at the path.
      const Error& e = worker->endError();
      driver->Released(path, worker->lastFile(), !e.ok() && !e.IsNotFound());
    }
  }

  TailContext ctx;
  sys::FileSystem& fs;
  // Touched on the loop thread only.
  std::map<std::string, StreamClaims> streams;
  std::vector<std::shared_ptr<DiscoveryDriver>> drivers;
  std::map<uint64_t, std::shared_ptr<TailWorker>> workers;  // by start order
  uint64_t nextId = 1;
  bool stopped = false;
  bool stopCalled = false;  // main thread
};

}  // namespace

std::unique_ptr<Source> tailFiles(const Config& config, RecordSink& sink,
                                  WorkerRegistry& registry, files::FilesLoop& loop,
                                  TailOptions options) {
  auto tail = std::make_unique<TailFiles>(config, sink, registry, loop, options);
  TailFiles* t = tail.get();
  loop.Call([t] { t->StartEntries(); });
  return tail;
}

}  // namespace qcla
