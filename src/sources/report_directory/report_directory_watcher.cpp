#include "sources/report_directory/report_directory_watcher.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "text/path.h"
#include "text/time_format.h"
#include "text/trim.h"

namespace qcla::report {

namespace {

// Only a modification of the content leads to a read; creating, touching,
// changing the mode, renaming or deleting an entry is of no interest, so
// the kernel is asked for nothing else.
constexpr uint32_t kReportMask = IN_MODIFY;

// Editors' swap files ("report.swp", ".notes.txt.swp") are never forwarded.
bool IsSwapName(std::string_view base) { return base.ends_with("swp"); }

// The whole content of the regular file at `path`, or nothing when it
// cannot be opened or read. Opened without blocking, so that an entry
// replaced by a named pipe since it was looked up cannot stall the reader.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string content;
  content.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    content.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

struct ReportDirectoryWatcher::Shared {
  struct Item {
    std::string path;
    std::string streamUuid;
  };

  Shared(RecordSink& s, RecordOrigin o) : sink(s), origin(std::move(o)) {}

  // On the files loop: hand a modified path to the watcher's thread.
  void enqueue(std::string path, const std::string& streamUuid) {
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      if (!pending.empty() && pending.back().path == path && pending.back().streamUuid == streamUuid) return;
      pending.push_back(Item{std::move(path), streamUuid});
    }
    cv.notify_one();
  }

  void run() {
    while (true) {
      Item item;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopped || !pending.empty(); });
        if (stopped) return;
        item = std::move(pending.front());
        pending.pop_front();
      }
      forward(item);
    }
  }

  // The steps for one modified entry; every way of not forwarding it is
  // silent except a file that holds only white space.
  void forward(const Item& item) {
    struct stat st{};
    if (::stat(item.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::string_view base = text::BaseName(item.path);
    // Checked before reading: the outcome is the same, without reading the
    // swap file.
    if (IsSwapName(base)) return;
    std::optional<std::string> content = ReadWholeFile(item.path);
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
                      item.streamUuid};
    if (!sink.append(std::move(record))) return;  // stopping with a full queue
    LOG_TRACE("Forwarding report file: {}", item.path);
  }

  RecordSink& sink;
  const RecordOrigin origin;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Item> pending;
  bool stopped = false;
  std::vector<files::Inotify::Handle> handles;  // the owner's thread only
  std::thread worker;
};

ReportDirectoryWatcher::ReportDirectoryWatcher(files::FilesLoop& loop, RecordSink& sink,
                                               RecordOrigin origin)
    : loop_(loop), shared_(std::make_shared<Shared>(sink, std::move(origin))) {
  shared_->worker = std::thread([s = shared_.get()] { s->run(); });
}

ReportDirectoryWatcher::~ReportDirectoryWatcher() { Stop(); }

Status ReportDirectoryWatcher::watchReportDirectory(const ReportDirectory& directory) {
  std::string path = text::CleanPath(directory.Path);
  std::string streamUuid = directory.StreamUuid;
  std::shared_ptr<Shared> shared = shared_;
  auto callback = [shared, streamUuid](const files::Inotify::Event& ev) {
    if (ev.error) {
      LOG_CRITICAL("Watch report directory error: {}", ev.error.message());
    } else if (ev.mask & IN_Q_OVERFLOW) {
      LOG_CRITICAL("Watch report directory error: {}", "inotify event queue overflowed");
    } else if (ev.mask & IN_MODIFY) {
      shared->enqueue(ev.path, streamUuid);
    }
  };
  auto handle = loop_.Call([&] { return loop_.inotify().AddWatch(path, kReportMask, callback); });
  if (!handle) return handle.error();
  shared_->handles.push_back(*handle);
  return {};
}

void ReportDirectoryWatcher::Stop() {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->stopped) return;
    shared_->stopped = true;
    shared_->pending.clear();
  }
  shared_->cv.notify_all();
  if (shared_->worker.joinable()) shared_->worker.join();
  // Fire and forget: a loop that has already stopped drops the removal,
  // and its inotify instance goes with it.
  if (!shared_->handles.empty()) {
    loop_.Post([&loop = loop_, handles = std::move(shared_->handles)] {
      for (auto h : handles) loop.inotify().RemoveWatch(h);
    });
  }
}

std::unique_ptr<Source> monitorReportDirectories(const Config& config, files::FilesLoop& loop,
                                                 RecordSink& sink) {
  if (config.ReportDirectories.empty()) return nullptr;
  auto watcher = std::make_unique<ReportDirectoryWatcher>(
      loop, sink, RecordOrigin{config.AwsInstanceId, config.Hostname});
  for (const ReportDirectory& dir : config.ReportDirectories) {
    struct stat st{};
    if (::stat(dir.Path.c_str(), &st) != 0 && errno == ENOENT) {
      LOG_CRITICAL("Report directory does not exist: {}", dir.Path);
      continue;
    }
    LOG_INFO("Watching report directory: {}", dir.Path);
    if (Status st = watcher->watchReportDirectory(dir); !st.ok()) {
      LOG_CRITICAL("Unable to watch report directory: {}", st.message());
    }
  }
  return watcher;
}

}  // namespace qcla::report
