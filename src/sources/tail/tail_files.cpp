#include "sources/tail/tail_files.h"

#include <map>
#include <set>
#include <utility>

#include "core/check.h"
#include "files/discovery_driver.h"
#include "logging/logger.h"
#include "sources/tail/resume.h"

namespace qcla::tail {

namespace {

using files::Discovery;
using files::DiscoveryDriver;
using files::PathPattern;

class TailFiles;

// What the workers of one stream id follow: a file is followed at most
// once per stream, however many entries name or match it.
class StreamClaims final : public Discovery::Claims {
 public:
  bool Taken(const std::string& path) const override { return paths_.count(path) > 0; }
  bool Held(const sys::FileStatus& file) const override {
    for (const auto& [path, worker] : paths_) {
      const sys::FileStatus* f = worker->lastFile();
      if (f && !worker->ended() && f->SameFile(file)) return true;
    }
    return false;
  }
  void HeldElsewhere(const sys::FileStatus& file, const std::string&) override {
    // Its worker finds out whether its own path lost the file (then it
    // reads it to its end and lets go, and the new name is followed on).
    for (const auto& [path, worker] : paths_) {
      const sys::FileStatus* f = worker->lastFile();
      if (f && !worker->ended() && f->SameFile(file)) worker->LookAgain();
    }
  }
  std::map<std::string, std::shared_ptr<TailWorker>> paths_;
  // Files whose path went (moved away) and where reading them stood, until
  // the rescan after their worker ended has looked for them elsewhere.
  struct Moved {
    sys::FileStatus file;
    std::string from;
    int64_t offset;
  };
  std::vector<Moved> moved_;
};

class TailFiles final : public FileTail {
 public:
  TailFiles(const qcla::Config& config, RecordSink& sink, WorkerRegistry& registry,
            files::FilesLoop& loop, TailOptions options)
      : ctx_{loop, sink, registry, config, options},
        fs_(options.fs ? *options.fs : sys::RealFileSystem()) {
    for (FilePosition& p : ctx_.options.resume) {
      saved_.emplace(std::make_pair(p.stream, p.path), std::move(p));
    }
    ctx_.options.resume.clear();
  }

  ~TailFiles() override { Stop(); }

  // Starts on every configured entry. REQUIRES: loop thread.
  void StartEntries() {
    QCLA_DCHECK(ctx_.loop.InLoopContext());
    entries_.resize(ctx_.config.Files.size());
    for (size_t i = 0; i < entries_.size(); ++i) StartEntry(i);
    PruneSaved();
  }

  std::vector<FollowedFile> Followed() override {
    std::vector<FollowedFile> out;
    for (auto& [id, worker] : workers_) {
      if (worker->ended()) continue;
      out.push_back(FollowedFile{worker->logFile().StreamUuid, worker->logFile().Path,
                                 worker->LagBytes(), worker->polled()});
    }
    return out;
  }

  void Stop() override {
    if (stopCalled_) return;
    stopCalled_ = true;
    ctx_.loop.Call([this] {
      stopped_ = true;
      for (auto& e : entries_)
        if (e.driver) e.driver->Stop();
      // In the order they started. Stop ends each worker; the end it posts
      // finds nothing to do.
      for (auto& [id, worker] : workers_) worker->Stop();
      workers_.clear();
      streams_.clear();
    });
  }

 private:
  struct Entry {
    bool wild = false;
    // Made when there is something to look for: a plain path that is being
    // followed needs none, so a thousand followed files cost no discovery.
    std::shared_ptr<DiscoveryDriver> driver;
  };

  const LogFile& logFile(size_t i) const { return ctx_.config.Files[i]; }
  // The file a path without wildcards names: its escapes removed.
  std::string PlainPath(size_t i) const { return files::Unescape(logFile(i).Path); }

  void StartEntry(size_t i) {
    const LogFile& entry = logFile(i);
    StreamClaims& claims = streams_[entry.StreamUuid];
    entries_[i].wild = files::HasWildcards(entry.Path);
    if (entries_[i].wild) {
      Discovery::Scan scan = MakeDriver(i)->Start();
      if (scan.matched == 0) LOG_INFO("No file matches {} yet", entry.Path);
      return;
    }
    const std::string path = PlainPath(i);
    auto st = fs_.Stat(path);
    if (!st && st.error().IsNotFound()) {
      LOG_CRITICAL("File does not exist: {}", path);
      MakeDriver(i)->Start();
    } else if (!claims.Taken(path)) {
      // Also when the status cannot be had for another reason (say, a
      // parent without permission): the follower's open decides.
      StartWorker(i, path, ResumeAt(entry.StreamUuid, path));
    }
  }

  const std::shared_ptr<DiscoveryDriver>& MakeDriver(size_t i) {
    const LogFile& entry = logFile(i);
    Entry& e = entries_[i];
    e.driver = std::make_shared<DiscoveryDriver>(
        ctx_.loop,
        Discovery(fs_, PathPattern(entry.Path), Discovery::Kind::kFiles,
                  ctx_.options.maxFilesPerPattern, ctx_.options.maxDirectoriesPerPattern),
        streams_[entry.StreamUuid], ctx_.options.timing.pollPeriod,
        [this, i](const std::vector<std::string>& paths, bool atStart) {
          // A plain path is looked for only once it was found missing: a
          // file there at the first scan came after that, and is new.
          if (atStart && entries_[i].wild) {
            StartFound(i, paths);
            return;
          }
          for (const std::string& p : paths) {
            StartWorker(i, p, FoundLater(logFile(i).StreamUuid, p));
          }
        },
        [this, i] {
          LOG_WARNING("{} matches more than {} files: only {} are followed", logFile(i).Path,
                      ctx_.options.maxFilesPerPattern, ctx_.options.maxFilesPerPattern);
        });
    return e.driver;
  }

  // The files a pattern matched at start, resumed as a plain path is. A
  // match that another match's resume reads (its saved file under a rotated
  // name, or a generation rotated since) is not followed on its own: it is
  // let go as a file already read, as a rotated copy found later would be.
  void StartFound(size_t i, const std::vector<std::string>& paths) {
    const std::string& stream = logFile(i).StreamUuid;
    // Only a file with a saved position reads others first.
    std::map<std::string, FollowerConfig> resumed;
    std::set<std::string> readByOthers;
    for (const std::string& p : paths) {
      if (!saved_.count({stream, p})) continue;
      FollowerConfig c = ResumeAt(stream, p);
      if (!c.first.empty()) readByOthers.insert(c.first);
      readByOthers.insert(c.then.begin(), c.then.end());
      resumed.emplace(p, std::move(c));
    }
    for (const std::string& p : paths) {
      if (readByOthers.count(p)) {
        auto st = fs_.Stat(p);
        entries_[i].driver->Released(p, st ? &*st : nullptr, /*triedNow=*/false);
      } else if (auto it = resumed.find(p); it != resumed.end()) {
        StartWorker(i, p, std::move(it->second));
      } else {
        StartWorker(i, p, ResumeAt(stream, p));
      }
    }
  }

  // One worker following `path` from `whence`, under entry `i`'s stream id
  // and pattern. A file that exists from before follows from its end; one
  // that appeared later from its first byte, so none of its lines is lost.
  void StartWorker(size_t i, const std::string& path, FollowerConfig start) {
    if (stopped_) return;
    const LogFile& entry = logFile(i);
    StreamClaims& claims = streams_[entry.StreamUuid];
    auto worker = std::make_shared<TailWorker>(
        ctx_, LogFile{path, entry.StreamUuid, entry.RegExpr}, std::move(start), entries_[i].wild,
        [this, id = nextId_, stream = entry.StreamUuid, path] {
          // The worker may still be on the stack: let go of it afterwards.
          // Once stopped, Stop itself lets go of every worker.
          if (!stopped_)
            ctx_.loop.Post([this, id, stream, path] { WorkerEnded(id, stream, path); });
        });
    workers_.emplace(nextId_++, worker);
    claims.paths_.emplace(path, worker);
    worker->Start();
  }

  // Where a file found after the start starts: from its first byte, or,
  // when it is a file followed under another name until that name went
  // (its directory renamed), where reading it stood.
  FollowerConfig FoundLater(const std::string& stream, const std::string& path) {
    auto st = fs_.Stat(path);
    for (const StreamClaims::Moved& m : streams_[stream].moved_) {
      // At the path it went from, the same device and inode is a new file
      // that took a deleted one's freed inode, not the file moved away.
      if (path == m.from) continue;
      if (!st || !st->SameFile(m.file) || st->size < m.offset) continue;
      LOG_INFO("{} is now {}: following it on at byte {}", m.from, path, m.offset);
      return FollowerConfig{m.offset, SEEK_SET};
    }
    return FollowerConfig{0, SEEK_SET};
  }

  // Where a file that exists from before starts: where the last run left
  // it, when it saved a position for it; from its end otherwise, unless it
  // was written since the last run (it appeared while no agent ran).
  FollowerConfig ResumeAt(const std::string& stream, const std::string& path) {
    auto it = saved_.find({stream, path});
    if (it == saved_.end()) {
      if (ctx_.options.earlierRun && WrittenSince(path, *ctx_.options.earlierRun)) {
        LOG_INFO("Reading {} from its first byte: it was written since the last run", path);
        return FollowerConfig{0, SEEK_SET};
      }
      return FollowerConfig{0, SEEK_END};
    }
    ResumePlan plan = PlanResume(path, &it->second);
    if (plan.missing > 0) {
      LOG_WARNING("{} is {} bytes shorter than when it was read last: reading on from its end",
                  plan.from == ResumePlan::From::kRotated ? plan.rotated : path, plan.missing);
    }
    switch (plan.from) {
      case ResumePlan::From::kEnd:
        return FollowerConfig{0, SEEK_END};
      case ResumePlan::From::kOffset:
        LOG_INFO("Resuming {} at byte {}", path, plan.offset);
        return FollowerConfig{plan.offset, SEEK_SET};
      case ResumePlan::From::kStart:
        LOG_INFO("Resuming {} from its first byte: the file read last is gone", path);
        return FollowerConfig{0, SEEK_SET};
      case ResumePlan::From::kRotated: {
        std::string later;
        for (const std::string& g : plan.generations) later += ", then " + g;
        LOG_INFO("Resuming {} in {} (renamed) at byte {}{}, then the new file from its first byte",
                 path, plan.rotated, plan.offset, later);
        return FollowerConfig{plan.offset, SEEK_SET, true, plan.rotated,
                              std::move(plan.generations)};
      }
    }
    return FollowerConfig{0, SEEK_END};
  }

  // Drops the saved positions that nothing configured follows and whose
  // file exists nowhere any more; those of configured paths are replaced
  // as their files are read.
  void PruneSaved() {
    if (!ctx_.options.forget) return;
    for (const auto& [key, position] : saved_) {
      if (Configured(position.stream, position.path) || SavedFileExists(position)) continue;
      ctx_.options.forget(position.stream, position.path);
    }
    saved_.clear();
  }

  bool Configured(const std::string& stream, const std::string& path) const {
    for (const LogFile& f : ctx_.config.Files) {
      if (f.StreamUuid != stream) continue;
      if (!files::HasWildcards(f.Path)) {
        if (files::Unescape(f.Path) == path) return true;
      } else if (Matches(PathPattern(f.Path), path)) {
        return true;
      }
    }
    return false;
  }

  // Whether `path` is one that `pattern` matches, segment by segment.
  static bool Matches(const PathPattern& pattern, const std::string& path) {
    std::vector<std::string> names;
    size_t at = 0;
    while (at <= path.size()) {
      size_t slash = path.find('/', at);
      if (slash == std::string::npos) slash = path.size();
      std::string name = path.substr(at, slash - at);
      if (!name.empty() && name != ".") names.push_back(std::move(name));
      at = slash + 1;
    }
    if (names.size() != pattern.size()) return false;
    for (size_t i = 0; i < names.size(); ++i) {
      if (!pattern.Matches(i, names[i])) return false;
    }
    return true;
  }

  // The path is no longer followed: every entry of its stream that names
  // or may match it looks again.
  void WorkerEnded(uint64_t id, const std::string& stream, const std::string& path) {
    if (stopped_) return;
    workers_.erase(id);
    StreamClaims& claims = streams_[stream];
    auto it = claims.paths_.find(path);
    if (it == claims.paths_.end()) return;
    std::shared_ptr<TailWorker> worker = std::move(it->second);
    claims.paths_.erase(it);
    const sys::FileStatus* last = worker->lastFile();
    const bool moved = last && worker->endError().IsNotFound();
    if (moved) claims.moved_.push_back({*last, path, worker->readOffset()});
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (logFile(i).StreamUuid != stream) continue;
      if (!entries_[i].wild && PlainPath(i) != path) continue;
      const std::shared_ptr<DiscoveryDriver>& driver =
          entries_[i].driver ? entries_[i].driver : MakeDriver(i);
      if (worker->failedForNow()) {
        driver->Forget(path);  // the next periodic check tries again
        continue;
      }
      // An error other than a missing file was met on what the path names
      // now: that is not tried again, only a new file at the path.
      const Error& e = worker->endError();
      driver->Released(path, worker->lastFile(), !e.ok() && !e.IsNotFound(), e.IsNotFound());
    }
    if (moved) {
      // Once the rescans just posted have looked for it under other names.
      ctx_.loop.Post([this, stream] {
        if (!stopped_) streams_[stream].moved_.clear();
      });
    }
  }

  TailContext ctx_;
  sys::FileSystem& fs_;
  // Touched on the loop thread only.
  std::map<std::string, StreamClaims> streams_;
  std::vector<Entry> entries_;  // as config.Files
  std::map<uint64_t, std::shared_ptr<TailWorker>> workers_;  // by start order
  // The positions the last run saved, until every entry has started.
  std::map<std::pair<std::string, std::string>, FilePosition> saved_;
  uint64_t nextId_ = 1;
  bool stopped_ = false;
  bool stopCalled_ = false;  // main thread
};

}  // namespace

std::unique_ptr<FileTail> tailFiles(const qcla::Config& config, RecordSink& sink,
                                    WorkerRegistry& registry, files::FilesLoop& loop,
                                    TailOptions options) {
  auto tail = std::make_unique<TailFiles>(config, sink, registry, loop, options);
  TailFiles* t = tail.get();
  loop.Call([t] { t->StartEntries(); });
  return tail;
}

}  // namespace qcla::tail
