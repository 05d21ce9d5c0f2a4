#include "sources/tail/tail_files.h"

#include <map>

#include "logging/logger.h"

namespace qcla {

namespace {

class TailFiles final : public Source {
 public:
  TailFiles(const Config& config, RecordSink& sink, WorkerRegistry& registry,
            files::FilesLoop& loop, TailOptions options)
      : ctx{loop, sink, registry, config, options} {}

  ~TailFiles() override { Stop(); }

  // One worker following `file.Path` from the origin `whence`.
  void tailOne(const LogFile& file, int whence) {
    ctx.loop.Post([this, file, whence] {
      if (stopped) return;
      uint64_t id = nextId++;
      auto worker = std::make_shared<TailWorker>(ctx, file, whence, [this, id] {
        // The worker may still be on the stack: let go of it afterwards.
        // Once stopped, Stop itself lets go of every worker.
        if (!stopped) ctx.loop.Post([this, id] { workers.erase(id); });
      });
      workers.emplace(id, worker);
      worker->Start();
    });
  }

  void Stop() override {
    if (stopCalled) return;
    stopCalled = true;
    ctx.loop.Call([this] {
      stopped = true;
      for (auto& [id, worker] : workers) worker->Stop();
      workers.clear();
    });
  }

 private:
  TailContext ctx;
  // Touched on the loop thread only.
  std::map<uint64_t, std::shared_ptr<TailWorker>> workers;
  uint64_t nextId = 1;
  bool stopped = false;
  bool stopCalled = false;  // main thread
};

}  // namespace

std::unique_ptr<Source> tailFiles(const Config& config, RecordSink& sink,
                                  WorkerRegistry& registry, files::FilesLoop& loop,
                                  TailOptions options) {
  sys::FileSystem& fs = options.fs ? *options.fs : sys::RealFileSystem();
  auto tail = std::make_unique<TailFiles>(config, sink, registry, loop, options);
  for (const LogFile& file : config.Files) {
    auto st = fs.Stat(file.Path);
    if (!st && st.error().IsNotFound()) {
      LOG_CRITICAL("File does not exist: {}", file.Path);
      continue;
    }
    LOG_INFO("Forwarding log file: {}", file.Path);
    tail->tailOne(file, SEEK_END);
  }
  return tail;
}

}  // namespace qcla
