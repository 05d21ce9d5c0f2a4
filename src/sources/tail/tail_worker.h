// TailWorker: one followed log file on the files loop. It owns the file's
// Follower, its watch in the shared Inotify and one timer, drives the
// follower and turns the records of each read chunk into LogMessages for
// the outbound queue, queued as one batch with the file's position after
// them (so a spool writes the chunk and the position in one write).
//
// Queueing never blocks the files loop: a batch goes in without waiting on
// the loop thread. When the queue is full the records stay with the
// follower, which reads nothing more meanwhile (the worker holds its
// follower back), and the worker offers them again after a short pause that
// grows while the queue stays full. Every other file keeps being served.
//
// Thread-safety: everything runs on the files loop thread; only the
// constructor may run elsewhere, before Start is posted.
#pragma once

#include <time.h>

#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "config/config.h"
#include "core/outbound_queue.h"
#include "sys/file_system.h"
#include "files/discovery.h"
#include "files/files_loop.h"
#include "sources/tail/follower.h"
#include "sources/tail/worker_registry.h"

namespace qcla::tail {

// Records that contain this text anywhere are dropped: a health checker's
// TLS handshakes that a front server logs as failures, over and over.
inline constexpr std::string_view kSslHandshakeFilter = "while SSL handshaking, client: 10.0.0.254";

struct TailOptions {
  tail::Timing timing;
  // The most files one wildcard path follows at once.
  size_t maxFilesPerPattern = 1000;
  // The most directories one wildcard path walks in one look (WARNING when reached).
  size_t maxDirectoriesPerPattern = files::Discovery::kMaxDirectories;
  // First pause before offering a refused record again; doubles up to maxRetry.
  std::chrono::milliseconds retry{10};
  std::chrono::milliseconds maxRetry{100};
  sys::FileSystem* fs = nullptr;  // null: the real file system
  // Where the last run stood in each followed file (see tailFiles); empty
  // without saved positions.
  std::vector<FilePosition> resume;
  // Drops the saved position of a file gone for good; may be empty.
  std::function<void(const std::string& stream, const std::string& path)> forget;
  // The sink keeps the positions (a spool): a restart resumes each file
  // where its accepted records end. Every followed file then saves where
  // it starts, and a stop leaves an unfinished last line or an open group
  // to the next start, which reads them whole.
  bool positionsSaved = false;
  // When the last run last saved its state; none on the first start ever.
  // A file that has no saved position and was written since then appeared
  // while no agent ran: it is read from its first byte, not its end.
  std::optional<timespec> earlierRun;
};

// What a worker shares with its siblings.
struct TailContext {
  files::FilesLoop& loop;
  RecordSink& sink;
  WorkerRegistry& registry;
  const qcla::Config& config;
  TailOptions options;
};

class TailWorker final : public tail::Host,
                         public tail::RecordOut,
                         public std::enable_shared_from_this<TailWorker> {
 public:
  // `onEnd` runs once, on the loop thread, after the worker has ended and
  // removed its path from the registry. With `quietWhenGone` a file that
  // is gone (its path names nothing when the follower looks again) ends
  // the worker without an ERROR line: a file that a wildcard path found
  // and that was renamed away is simply let go.
  // `start`: where the follower begins (Reopen is always on).
  TailWorker(TailContext& ctx, LogFile file, tail::FollowerConfig start, bool quietWhenGone,
             std::function<void()> onEnd);
  ~TailWorker() override;

  // Creates the follower, takes its start position, logs INFO "Forwarding
  // log file: PATH" (also when the file cannot be opened, before the
  // ERROR) and starts following. REQUIRES: loop thread.
  void Start();
  // Closes the follower, queues the records it has read with the sink's
  // append, waiting for room while delivery makes it (until its final
  // flush), and ends.
  // REQUIRES: loop thread.
  void Stop();

  bool ended() const { return ended_; }
  const LogFile& logFile() const { return file_; }
  // The file read last; null when the follower could not be created.
  const sys::FileStatus* lastFile() const { return follower_ ? &follower_->lastFile() : nullptr; }
  // The follower could not be created for a passing reason (no descriptor
  // left): worth trying again later.
  bool failedForNow() const { return failedForNow_; }
  // What ended the worker; ok() for a normal end or while it runs.
  const Error& endError() const { return endError_; }
  // Where reading the file stood (see Follower::readOffset); 0 without a follower.
  int64_t readOffset() const { return follower_ ? follower_->readOffset() : 0; }
  // Compares the file held and the path now, as the periodic check does:
  // the file was seen under another name.
  void LookAgain();
  // Bytes of the file not read yet (see Follower::LagBytes).
  uint64_t LagBytes() { return follower_ && !ended_ ? follower_->LagBytes() : 0; }
  // The file has no change watch (it could not be added, or there is no
  // inotify): only the periodic check finds its changes.
  bool polled() const { return unwatched_ && !ended_; }

  // tail::Host
  void Watch() override;
  void Unwatch() override;
  // tail::RecordOut
  bool Offer(std::deque<std::string>& records, const tail::ReadPosition& after) override;

 private:
  void OnEvent(const files::Inotify::Event& ev);
  void Schedule();
  void Run();
  void ArmTimer(tail::TimePoint at);
  const std::string& Timestamp();
  void End();
  void LogEnd(const Error& e);
  void SaveStartPosition();

  TailContext& ctx_;
  const LogFile file_;
  const tail::FollowerConfig start_;
  const bool quietWhenGone_;
  bool failedForNow_ = false;
  Error endError_;
  std::function<void()> onEnd_;
  sys::FileSystem& fs_;
  std::unique_ptr<tail::Follower> follower_;
  files::Inotify::Handle watch_ = 0;
  bool unwatched_ = false;  // the last try to watch failed (WARNING logged once)
  boost::asio::steady_timer timer_;
  tail::TimePoint armedAt_ = tail::TimePoint::max();
  std::chrono::milliseconds retry_;
  bool scheduled_ = false;
  bool stopping_ = false;
  bool ended_ = false;
  bool positionSaved_ = false;  // a position of this file went to the sink
  int64_t stampSecond_ = -1;
  std::string stamp_;
  std::vector<LogMessage> batch_;  // reused for every offer
};

}  // namespace qcla::tail
