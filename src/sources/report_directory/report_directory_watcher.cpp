#include "sources/report_directory/report_directory_watcher.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "core/check.h"
#include "core/record_limit.h"
#include "logging/thread_guard.h"
#include "sys/thread_name.h"
#include "files/discovery_driver.h"
#include "logging/logger.h"
#include "sys/fd.h"
#include "sys/trusted_links.h"
#include "sys/whole_file.h"
#include "text/path.h"
#include "text/time_format.h"
#include "text/trim.h"
#include "text/utf8.h"

namespace qcla::report_directory {

namespace {

// Only a modification of the content leads to a read; creating, touching,
// changing the mode, renaming or deleting an entry is of no interest. The
// watched directory itself going away (deleted, or moved: the watch would
// follow it to its new name) ends its watch, and its path is looked for
// again.
constexpr uint32_t kReportMask = IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF;

// A directory re-read after lost notifications forwards the files modified
// since its last whole read, less this margin: file times come from a
// coarse clock, and a file sent twice is better than one not sent.
constexpr int64_t kReadMarginNs = 1'000'000'000;

int64_t NowNs() {
  struct timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Editors' swap files ("report.swp", ".notes.txt.swp") are never forwarded.
bool IsSwapName(std::string_view base) { return base.ends_with("swp"); }

// The content of the regular file at `path`, at most kMaxMessageBytes and
// cut at a character boundary (logged), or nothing when it cannot be
// opened or read. The file's claimed size is never trusted: a sparse file
// of a terabyte costs what the bound costs. Opened without following a
// symbolic link (the agent runs as root: a link swapped in for a report
// must not forward what it points to) and without blocking (an entry
// replaced by a named pipe since the notification cannot stall the reader),
// and read only when it is a regular file.
std::optional<std::string> ReadReport(const std::string& path) {
  // The directories above it through trusted links only (the directory may
  // have been swapped for a link since it was checked).
  auto opened = sys::OpenTrusted(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!opened) return std::nullopt;
  sys::Fd fd = std::move(*opened);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // A few bytes past the bound show whether a character straddles it.
  constexpr size_t kLookAhead = 3;
  auto file = sys::ReadWholeFile(fd.get(), path, kMaxMessageBytes + kLookAhead);
  if (!file) return std::nullopt;
  std::string& content = file->content;
  if (content.size() > kMaxMessageBytes) {
    content.resize(text::Utf8CutPoint(content, kMaxMessageBytes));
    LOG_WARNING("Report directory: the file {} is longer than {} bytes; forwarding its first {}",
                path, kMaxMessageBytes, content.size());
  }
  return std::move(content);
}

}  // namespace

struct ReportDirectoryWatcher::Shared {
  struct Item {
    std::string path;
    std::string streamUuid;
    // Set for a whole directory to read: the files in it modified at or
    // after `sinceNs` (CLOCK_REALTIME) are forwarded.
    bool directory = false;
    int64_t sinceNs = 0;
  };
  using Key = std::tuple<std::string, std::string, bool>;

  // How often an idle reader beats, and how long reading one file (or one
  // chunk of a directory) may take before the reader counts as stuck.
  static constexpr std::chrono::seconds kIdleBeat{5};
  static constexpr std::chrono::seconds kFileWithin{60};

  Shared(RecordSink& s, RecordOrigin o) : sink(s), origin(std::move(o)) {}

  // On the files loop: hand a modified path (or a directory to read) to
  // the watcher's thread. Pending work is a set: a path already waiting is
  // not added again, so however long the thread is held up (a full queue, a
  // large file), what waits is bounded by the number of distinct paths.
  void Enqueue(Item item) {
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      if (!waiting.emplace(item.path, item.streamUuid, item.directory).second) return;
      pending.push_back(std::move(item));
    }
    cv.notify_one();
  }

  void Run() {
    sys::NameThisThread("qcla-report");
    while (true) {
      Item item;
      {
        std::unique_lock lock(mu);
        // An idle reader still beats, from its wait.
        for (heartbeat.Beat(kIdleBeat);
             !cv.wait_for(lock, kIdleBeat, [&] { return stopped || !pending.empty(); });
             heartbeat.Beat(kIdleBeat)) {
        }
        if (stopped) return;
        heartbeat.Beat(kFileWithin);
        item = std::move(pending.front());
        pending.pop_front();
        waiting.erase(Key(item.path, item.streamUuid, item.directory));
      }
      RunGuarded(fmt::format("Forwarding the report file {}", item.path),
                 "the watcher goes on", [&] {
                   if (item.directory) {
                     ForwardDirectory(item);
                   } else {
                     Forward(item);
                   }
                 });
    }
  }

  // Files read and not yet queued, queued together: one append (one write
  // to the spool) per report file, or per chunk of a directory read whole,
  // never one per record.
  struct Chunk {
    static constexpr size_t kMaxRecords = 500;
    static constexpr size_t kMaxBytes = 4u << 20;
    std::vector<LogMessage> records;
    std::vector<std::string> paths;  // of the records, for the trace lines
    size_t bytes = 0;
    bool Full() const { return records.size() >= kMaxRecords || bytes >= kMaxBytes; }
  };

  void Queue(Chunk& chunk) {
    if (chunk.records.empty()) return;
    // Refused only when stopping with a full queue: the files are not sent.
    Heartbeat::Paused waitingForRoom(heartbeat, kFileWithin);
    bool queued =
        sink.AppendBatch(chunk.records, nullptr, /*wait=*/true) == RecordSink::Admission::kAccepted;
    if (queued) {
      for (const std::string& path : chunk.paths) LOG_TRACE("Forwarding report file: {}", path);
    }
    chunk = Chunk{};
  }

  // Every regular file directly in the directory modified since the mark,
  // as if each had been written now.
  void ForwardDirectory(const Item& dir) {
    auto names = sys::RealFileSystem().List(dir.path);
    if (!names) return;
    Chunk chunk;
    for (const std::string& name : *names) {
      Item file{dir.path + "/" + name, dir.streamUuid};
      struct stat st{};
      if (::stat(file.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      int64_t mtime = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
      if (mtime < dir.sinceNs) continue;
      {
        std::lock_guard lock(mu);
        if (stopped) break;
      }
      Read(file, chunk);
      if (chunk.Full()) Queue(chunk);
    }
    Queue(chunk);
  }

  void Forward(const Item& item) {
    Chunk chunk;
    Read(item, chunk);
    Queue(chunk);
  }

  // The steps for one modified entry, up to its record in `chunk`; every
  // way of not forwarding it is silent except a file that holds only white
  // space.
  void Read(const Item& item, Chunk& chunk) {
    std::string_view base = text::BaseName(item.path);
    // Checked before reading: the outcome is the same, without reading the
    // swap file.
    if (IsSwapName(base)) return;
    std::optional<std::string> content = ReadReport(item.path);
    if (!content || content->empty()) return;
    const size_t bytesRead = content->size();
    std::string_view trimmed = text::TrimSpace(*content);
    if (trimmed.empty()) {
      LOG_INFO("File: {} is empty, bytes: {}", base, bytesRead);
      return;
    }
    // Trim in place: a large report is held once, not twice.
    size_t start = static_cast<size_t>(trimmed.data() - content->data());
    size_t length = trimmed.size();
    content->erase(0, start);
    content->resize(length);
    LogMessage record{text::NowTimestamp(), origin.instanceId, origin.hostname, std::move(*content),
                      item.streamUuid, SourceKind::kReport};
    chunk.bytes += record.ByteSize();
    chunk.records.push_back(std::move(record));
    if (logging::Enabled(logging::Level::kTrace)) chunk.paths.push_back(item.path);
  }

  RecordSink& sink;
  const RecordOrigin origin;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Item> pending;
  std::set<Key> waiting;  // the keys of `pending`
  bool stopped = false;
  std::thread worker;
  Heartbeat heartbeat;
};

// What the watches of one stream id cover: a directory is watched at most
// once per stream, however many entries name or match it.
struct ReportDirectoryWatcher::Claims final : files::Discovery::Claims {
  struct Watched {
    files::Inotify::Handle handle;
    sys::FileStatus directory;
    int64_t lastReadNs;  // when it was last read whole (or first watched)
  };
  bool Taken(const std::string& path) const override { return watched.count(path) > 0; }
  bool Held(const sys::FileStatus& file) const override {
    for (const auto& [path, w] : watched)
      if (w.directory.SameFile(file)) return true;
    return false;
  }
  std::map<std::string, Watched> watched;
  std::vector<std::weak_ptr<files::DiscoveryDriver>> drivers;
};

ReportDirectoryWatcher::ReportDirectoryWatcher(files::FilesLoop& loop, RecordSink& sink,
                                               RecordOrigin origin)
    : loop_(loop), shared_(std::make_shared<Shared>(sink, std::move(origin))) {
  shared_->worker = std::thread([s = shared_.get()] { s->Run(); });
}

ReportDirectoryWatcher::~ReportDirectoryWatcher() { Stop(); }

void ReportDirectoryWatcher::Heartbeats(std::vector<LoopHeartbeat>& out) const {
  out.push_back(LoopHeartbeat{"the report reader", &shared_->heartbeat});
}

void ReportDirectoryWatcher::Monitor(const ReportDirectory& directory) {
  QCLA_DCHECK(loop_.InLoopContext());
  std::string clean = text::CleanPath(directory.Path);
  files::PathPattern pattern(clean);
  const bool wild = pattern.HasWildcards();
  Claims& claims = streams_[directory.StreamUuid];
  if (!wild) {
    struct stat st{};
    if (::stat(clean.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        LOG_CRITICAL("Report directory does not exist: {}", directory.Path);
      } else {
        // Not to be looked at (say, below a regular file): the watch decides.
        Watch(directory, clean, false);
      }
    }
  }
  auto driver = std::make_shared<files::DiscoveryDriver>(
      loop_, files::Discovery(sys::RealFileSystem(), pattern, files::Discovery::Kind::kDirectories,
                              kMaxDirectoriesPerPattern),
      claims, kCheckPeriod,
      [this, directory](const std::vector<std::string>& paths, bool atStart) {
        for (const std::string& p : paths) Watch(directory, p, !atStart);
      },
      [directory] {
        LOG_WARNING("{} matches more than {} directories: only {} are watched", directory.Path,
                    kMaxDirectoriesPerPattern, kMaxDirectoriesPerPattern);
      });
  drivers_.push_back(driver);
  claims.drivers.push_back(driver);
  files::Discovery::Scan scan = driver->Start();
  if (wild && scan.matched == 0) LOG_INFO("No report directory matches {} yet", directory.Path);
}

void ReportDirectoryWatcher::Watch(const ReportDirectory& directory, const std::string& path,
                                   bool appeared) {
  Claims& claims = streams_[directory.StreamUuid];
  std::string streamUuid = directory.StreamUuid;
  std::shared_ptr<Shared> shared = shared_;
  auto callback = [this, shared, streamUuid, path](const files::Inotify::Event& ev) {
    if (!ev.error.ok()) {
      LOG_CRITICAL("Watch report directory error: {}", ev.error.message());
    } else if (ev.mask & IN_Q_OVERFLOW) {
      LOG_CRITICAL("Watch report directory error: {}", "inotify event queue overflowed");
      Reread(streamUuid, path);
    } else if (ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
      Unwatch(streamUuid, path, (ev.mask & IN_IGNORED) != 0);
    } else if (ev.mask & IN_MODIFY) {
      shared->Enqueue(Shared::Item{ev.path, streamUuid});
    }
  };
  // Not through a link the agent must not follow: one ERROR, and the path
  // is looked at again only once it names something else.
  sys::LinkCheck links = sys::CheckLinks(path);
  if (!links.refused.ok()) {
    LOG_ERROR("Report directory {}", links.refused.message());
    for (auto& weak : claims.drivers)
      if (auto driver = weak.lock()) driver->Released(path, nullptr, true);
    return;
  }
  LOG_INFO("Watching report directory: {}",
           files::HasWildcards(directory.Path) ? path : directory.Path);
  files::Inotify* in = loop_.inotifyOrNull();
  if (!in) {
    LOG_CRITICAL("Unable to watch report directory: {}: no inotify instance", path);
    return;
  }
  int64_t now = NowNs();
  auto handle =
      in->AddWatch(path, kReportMask | (links.lastIsLink ? 0u : uint32_t{IN_DONT_FOLLOW}), callback);
  if (!handle) {
    LOG_CRITICAL("Unable to watch report directory: {}", handle.error().message());
    return;
  }
  sys::FileStatus id;
  if (auto st = sys::RealFileSystem().Stat(path)) id = *st;
  claims.watched.insert_or_assign(path, Claims::Watched{*handle, id, now});
  // A directory that appeared after the start may already hold files
  // written before the watch was in place: they are read now.
  if (appeared && id.directory) shared_->Enqueue(Shared::Item{path, streamUuid, true, 0});
}

void ReportDirectoryWatcher::Reread(const std::string& streamUuid, const std::string& path) {
  Claims& claims = streams_[streamUuid];
  auto it = claims.watched.find(path);
  if (it == claims.watched.end()) return;
  int64_t since = it->second.lastReadNs - kReadMarginNs;
  it->second.lastReadNs = NowNs();
  if (it->second.directory.directory) {
    shared_->Enqueue(Shared::Item{path, streamUuid, true, since});
  } else {
    shared_->Enqueue(Shared::Item{path, streamUuid});  // a watched regular file
  }
}

void ReportDirectoryWatcher::Unwatch(const std::string& streamUuid, const std::string& path,
                                     bool dropped) {
  Claims& claims = streams_[streamUuid];
  auto it = claims.watched.find(path);
  if (it == claims.watched.end()) return;
  Claims::Watched w = it->second;
  claims.watched.erase(it);
  if (!dropped) {
    if (files::Inotify* in = loop_.inotifyOrNull()) in->RemoveWatch(w.handle);
  }
  for (auto& weak : claims.drivers)
    if (auto driver = weak.lock()) driver->Released(path, nullptr, false);
}

void ReportDirectoryWatcher::Stop() {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->stopped) return;
    shared_->stopped = true;
    shared_->pending.clear();
    shared_->waiting.clear();
  }
  shared_->cv.notify_all();
  if (shared_->worker.joinable()) shared_->worker.join();
  // On the loop (or here, once it has stopped: then nothing else runs).
  loop_.Call([this] {
    for (auto& driver : drivers_) driver->Stop();
    files::Inotify* in = loop_.inotifyOrNull();
    for (auto& [stream, claims] : streams_) {
      for (auto& [path, w] : claims.watched)
        if (in) in->RemoveWatch(w.handle);
      claims.watched.clear();
    }
  });
}

std::unique_ptr<Source> monitorReportDirectories(const Config& config, RecordSink& sink,
                                                 files::FilesLoop& loop) {
  if (config.ReportDirectories.empty()) return nullptr;
  auto watcher = std::make_unique<ReportDirectoryWatcher>(
      loop, sink, RecordOrigin{config.AwsInstanceId, config.Hostname});
  ReportDirectoryWatcher* w = watcher.get();
  loop.Call([&] {
    for (const ReportDirectory& dir : config.ReportDirectories) w->Monitor(dir);
  });
  return watcher;
}

}  // namespace qcla::report_directory
