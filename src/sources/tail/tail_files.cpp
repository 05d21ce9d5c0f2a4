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
  bool Taken(const std::string& path) const override { return paths.count(path) > 0; }
  bool Held(const sys::FileStatus& file) const override {
    for (const auto& [path, worker] : paths) {
      const sys::FileStatus* f = worker->lastFile();
      if (f && !worker->ended() && f->SameFile(file)) return true;
    }
    return false;
  }
  void HeldElsewhere(const sys::FileStatus& file, const std::string&) override {
    // Its worker finds out whether its own path lost the file (then it
    // reads it to its end and lets go, and the new name is followed on).
    for (const auto& [path, worker] : paths) {
      const sys::FileStatus* f = worker->lastFile();
      if (f && !worker->ended() && f->SameFile(file)) worker->LookAgain();
    }
  }
  std::map<std::string, std::shared_ptr<TailWorker>> paths;
  // Files whose path went (moved away) and where reading them stood, until
  // the rescan after their worker ended has looked for them elsewhere.
  struct Moved {
    sys::FileStatus file;
    std::string from;
    int64_t offset;
  };
  std::vector<Moved> moved;
};

class TailFiles final : public FileTail {
 public:
  TailFiles(const qcla::Config& config, RecordSink& sink, WorkerRegistry& registry,
            files::FilesLoop& loop, TailOptions options)
      : ctx{loop, sink, registry, config, options},
        fs(options.fs ? *options.fs : sys::RealFileSystem()) {
    for (FilePosition& p : ctx.options.resume) {
      saved.emplace(std::make_pair(p.stream, p.path), std::move(p));
    }
    ctx.options.resume.clear();
  }

  ~TailFiles() override { Stop(); }

  // Starts on every configured entry. REQUIRES: loop thread.
  void StartEntries() {
    QCLA_DCHECK(ctx.loop.InLoopContext());
    entries.resize(ctx.config.Files.size());
    for (size_t i = 0; i < entries.size(); ++i) startEntry(i);
    pruneSaved();
  }

  std::vector<FollowedFile> Followed() override {
    std::vector<FollowedFile> out;
    for (auto& [id, worker] : workers) {
      if (worker->ended()) continue;
      out.push_back(FollowedFile{worker->logFile().StreamUuid, worker->logFile().Path,
                                 worker->lagBytes(), worker->polled()});
    }
    return out;
  }

  void Stop() override {
    if (stopCalled) return;
    stopCalled = true;
    ctx.loop.Call([this] {
      stopped = true;
      for (auto& e : entries)
        if (e.driver) e.driver->Stop();
      // In the order they started. Stop ends each worker; the end it posts
      // finds nothing to do.
      for (auto& [id, worker] : workers) worker->Stop();
      workers.clear();
      streams.clear();
    });
  }

 private:
  struct Entry {
    bool wild = false;
    // Made when there is something to look for: a plain path that is being
    // followed needs none, so a thousand followed files cost no discovery.
    std::shared_ptr<DiscoveryDriver> driver;
  };

  const LogFile& logFile(size_t i) const { return ctx.config.Files[i]; }
  // The file a path without wildcards names: its escapes removed.
  std::string plainPath(size_t i) const { return files::Unescape(logFile(i).Path); }

  void startEntry(size_t i) {
    const LogFile& entry = logFile(i);
    StreamClaims& claims = streams[entry.StreamUuid];
    entries[i].wild = files::HasWildcards(entry.Path);
    if (entries[i].wild) {
      Discovery::Scan scan = makeDriver(i)->Start();
      if (scan.matched == 0) LOG_INFO("No file matches {} yet", entry.Path);
      return;
    }
    const std::string path = plainPath(i);
    auto st = fs.Stat(path);
    if (!st && st.error().IsNotFound()) {
      LOG_CRITICAL("File does not exist: {}", path);
      makeDriver(i)->Start();
    } else if (!claims.Taken(path)) {
      // Also when the status cannot be had for another reason (say, a
      // parent without permission): the follower's open decides.
      startWorker(i, path, resumeAt(entry.StreamUuid, path));
    }
  }

  const std::shared_ptr<DiscoveryDriver>& makeDriver(size_t i) {
    const LogFile& entry = logFile(i);
    Entry& e = entries[i];
    e.driver = std::make_shared<DiscoveryDriver>(
        ctx.loop,
        Discovery(fs, PathPattern(entry.Path), Discovery::Kind::kFiles,
                  ctx.options.maxFilesPerPattern, ctx.options.maxDirectoriesPerPattern),
        streams[entry.StreamUuid], ctx.options.timing.pollPeriod,
        [this, i](const std::vector<std::string>& paths, bool atStart) {
          // A plain path is looked for only once it was found missing: a
          // file there at the first scan came after that, and is new.
          if (atStart && entries[i].wild) {
            startFound(i, paths);
            return;
          }
          for (const std::string& p : paths) {
            startWorker(i, p, foundLater(logFile(i).StreamUuid, p));
          }
        },
        [this, i] {
          LOG_WARNING("{} matches more than {} files: only {} are followed", logFile(i).Path,
                      ctx.options.maxFilesPerPattern, ctx.options.maxFilesPerPattern);
        });
    return e.driver;
  }

  // The files a pattern matched at start, resumed as a plain path is. A
  // match that another match's resume reads (its saved file under a rotated
  // name, or a generation rotated since) is not followed on its own: it is
  // let go as a file already read, as a rotated copy found later would be.
  void startFound(size_t i, const std::vector<std::string>& paths) {
    const std::string& stream = logFile(i).StreamUuid;
    // Only a file with a saved position reads others first.
    std::map<std::string, Config> resumed;
    std::set<std::string> readByOthers;
    for (const std::string& p : paths) {
      if (!saved.count({stream, p})) continue;
      Config c = resumeAt(stream, p);
      if (!c.first.empty()) readByOthers.insert(c.first);
      readByOthers.insert(c.then.begin(), c.then.end());
      resumed.emplace(p, std::move(c));
    }
    for (const std::string& p : paths) {
      if (readByOthers.count(p)) {
        auto st = fs.Stat(p);
        entries[i].driver->Released(p, st ? &*st : nullptr, /*triedNow=*/false);
      } else if (auto it = resumed.find(p); it != resumed.end()) {
        startWorker(i, p, std::move(it->second));
      } else {
        startWorker(i, p, resumeAt(stream, p));
      }
    }
  }

  // One worker following `path` from `whence`, under entry `i`'s stream id
  // and pattern. A file that exists from before follows from its end; one
  // that appeared later from its first byte, so none of its lines is lost.
  void startWorker(size_t i, const std::string& path, Config start) {
    if (stopped) return;
    const LogFile& entry = logFile(i);
    StreamClaims& claims = streams[entry.StreamUuid];
    auto worker = std::make_shared<TailWorker>(
        ctx, LogFile{path, entry.StreamUuid, entry.RegExpr}, std::move(start), entries[i].wild,
        [this, id = nextId, stream = entry.StreamUuid, path] {
          // The worker may still be on the stack: let go of it afterwards.
          // Once stopped, Stop itself lets go of every worker.
          if (!stopped) ctx.loop.Post([this, id, stream, path] { workerEnded(id, stream, path); });
        });
    workers.emplace(nextId++, worker);
    claims.paths.emplace(path, worker);
    worker->Start();
  }

  // Where a file found after the start starts: from its first byte, or,
  // when it is a file followed under another name until that name went
  // (its directory renamed), where reading it stood.
  Config foundLater(const std::string& stream, const std::string& path) {
    auto st = fs.Stat(path);
    for (const StreamClaims::Moved& m : streams[stream].moved) {
      // At the path it went from, the same device and inode is a new file
      // that took a deleted one's freed inode, not the file moved away.
      if (path == m.from) continue;
      if (!st || !st->SameFile(m.file) || st->size < m.offset) continue;
      LOG_INFO("{} is now {}: following it on at byte {}", m.from, path, m.offset);
      return Config{m.offset, SEEK_SET};
    }
    return Config{0, SEEK_SET};
  }

  // Where a file that exists from before starts: where the last run left
  // it, when it saved a position for it; from its end otherwise, unless it
  // was written since the last run (it appeared while no agent ran).
  Config resumeAt(const std::string& stream, const std::string& path) {
    auto it = saved.find({stream, path});
    if (it == saved.end()) {
      if (ctx.options.earlierRun && WrittenSince(path, *ctx.options.earlierRun)) {
        LOG_INFO("Reading {} from its first byte: it was written since the last run", path);
        return Config{0, SEEK_SET};
      }
      return Config{0, SEEK_END};
    }
    ResumePlan plan = PlanResume(path, &it->second);
    if (plan.missing > 0) {
      LOG_WARNING("{} is {} bytes shorter than when it was read last: reading on from its end",
                  plan.from == ResumePlan::From::kRotated ? plan.rotated : path, plan.missing);
    }
    switch (plan.from) {
      case ResumePlan::From::kEnd:
        return Config{0, SEEK_END};
      case ResumePlan::From::kOffset:
        LOG_INFO("Resuming {} at byte {}", path, plan.offset);
        return Config{plan.offset, SEEK_SET};
      case ResumePlan::From::kStart:
        LOG_INFO("Resuming {} from its first byte: the file read last is gone", path);
        return Config{0, SEEK_SET};
      case ResumePlan::From::kRotated: {
        std::string later;
        for (const std::string& g : plan.generations) later += ", then " + g;
        LOG_INFO("Resuming {} in {} (renamed) at byte {}{}, then the new file from its first byte",
                 path, plan.rotated, plan.offset, later);
        return Config{plan.offset, SEEK_SET, true, plan.rotated, std::move(plan.generations)};
      }
    }
    return Config{0, SEEK_END};
  }

  // Drops the saved positions that nothing configured follows and whose
  // file exists nowhere any more; those of configured paths are replaced
  // as their files are read.
  void pruneSaved() {
    if (!ctx.options.forget) return;
    for (const auto& [key, position] : saved) {
      if (configured(position.stream, position.path) || SavedFileExists(position)) continue;
      ctx.options.forget(position.stream, position.path);
    }
    saved.clear();
  }

  bool configured(const std::string& stream, const std::string& path) const {
    for (const LogFile& f : ctx.config.Files) {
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
  void workerEnded(uint64_t id, const std::string& stream, const std::string& path) {
    if (stopped) return;
    workers.erase(id);
    StreamClaims& claims = streams[stream];
    auto it = claims.paths.find(path);
    if (it == claims.paths.end()) return;
    std::shared_ptr<TailWorker> worker = std::move(it->second);
    claims.paths.erase(it);
    const sys::FileStatus* last = worker->lastFile();
    const bool moved = last && worker->endError().IsNotFound();
    if (moved) claims.moved.push_back({*last, path, worker->readOffset()});
    for (size_t i = 0; i < entries.size(); ++i) {
      if (logFile(i).StreamUuid != stream) continue;
      if (!entries[i].wild && plainPath(i) != path) continue;
      const std::shared_ptr<DiscoveryDriver>& driver =
          entries[i].driver ? entries[i].driver : makeDriver(i);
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
      ctx.loop.Post([this, stream] {
        if (!stopped) streams[stream].moved.clear();
      });
    }
  }

  TailContext ctx;
  sys::FileSystem& fs;
  // Touched on the loop thread only.
  std::map<std::string, StreamClaims> streams;
  std::vector<Entry> entries;  // as config.Files
  std::map<uint64_t, std::shared_ptr<TailWorker>> workers;  // by start order
  // The positions the last run saved, until every entry has started.
  std::map<std::pair<std::string, std::string>, FilePosition> saved;
  uint64_t nextId = 1;
  bool stopped = false;
  bool stopCalled = false;  // main thread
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
