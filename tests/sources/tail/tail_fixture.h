// A files loop, an outbound queue and a captured agent log for the tail
// workers' tests, with short periods so that re-opens and polls are quick.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/outbound_queue.h"
#include "files/files_loop.h"
#include "logging/logger.h"
#include "sources/tail/tail_files.h"
#include "support/fixtures.h"
#include "support/take_all.h"

namespace qcla::testing {

using tail::InMemoryRegistry;
using tail::TailOptions;
using tail::tailFiles;
using tail::WorkerRegistry;

// Counts Remove calls per name.
class CountingRegistry final : public WorkerRegistry {
 public:
  void Add(const std::string&) override {}
  bool Exists(const std::string&) const override { return false; }
  void Remove(const std::string& name) override {
    std::lock_guard l(mu);
    ++removed[name];
  }
  int Removed(const std::string& name) {
    std::lock_guard l(mu);
    return removed[name];
  }

 private:
  std::mutex mu;
  std::map<std::string, int> removed;
};

class TailFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    loop.Start();
    logPath = dir / "agent.log";
    logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    logging::SetDestinationForTest(logFd);
    ASSERT_TRUE(logging::ApplyLevelSpec("<root>=TRACE").ok());
    config.AwsInstanceId = "i-0abc";
    config.Hostname = "host-1";
    options.timing.pollPeriod = std::chrono::milliseconds(300);
    options.timing.reopenDelay = std::chrono::milliseconds(200);
    options.timing.groupWait = std::chrono::milliseconds(200);
  }
  void TearDown() override {
    // Sources are stopped after the queue, as the server does: a worker
    // that still holds records then gives up waiting for room.
    queue->Stop();
    if (source) source->Stop();
    loop.Stop();
    logging::ResetForTest();
    ::close(logFd);
  }

  std::string File(const std::string& name, const std::string& content = "") {
    std::string p = dir / name;
    WriteFile(p, content);
    return p;
  }
  void Follow(std::vector<LogFile> files) {
    config.Files = std::move(files);
    source = tailFiles(config, *sink, registry, loop, options);
  }
  // Waits until every worker has opened its file and set its watch.
  void Settle() {
    loop.Call([] {});
    loop.Call([] {});
  }

  // Messages queued so far (taken out of the queue, room released).
  std::vector<LogMessage> Take() {
    auto got = testing::TakeAll(*queue);
    size_t bytes = 0;
    for (auto& m : got) bytes += m.ByteSize();
    queue->Release(bytes);
    taken.insert(taken.end(), got.begin(), got.end());
    return got;
  }
  // Texts taken so far, after waiting until `n` have arrived.
  std::vector<std::string> Texts(size_t n) {
    WaitFor([&] {
      Take();
      return taken.size() >= n;
    });
    std::vector<std::string> t;
    for (auto& m : taken) t.push_back(m.Message);
    return t;
  }
  std::string Log() { return ReadFile(logPath); }

  TempDir dir;
  files::FilesLoop loop;
  Config config;
  TailOptions options;
  std::unique_ptr<OutboundQueue> queue = std::make_unique<OutboundQueue>();
  RecordSink* sink = queue.get();
  CountingRegistry registry;
  std::unique_ptr<tail::FileTail> source;
  std::vector<LogMessage> taken;
  std::string logPath;
  int logFd = -1;
};

}  // namespace qcla::testing
