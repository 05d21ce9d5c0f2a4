// Inotify: the one inotify instance of the process, shared by every follower
// and every report directory watcher.
//
// Why one: Linux allows 128 inotify instances per user by default, so one
// instance per followed file would stop the 129th file. All watches live in
// this instance and events are dispatched by watch descriptor.
//
// Subscribers call AddWatch(path, mask, callback) and get a Handle. Several
// subscribers of one path (or of two paths naming the same inode) share the
// kernel watch: masks are combined (IN_MASK_ADD) and every subscriber whose
// own mask matches an event is called, with its own path. The kernel watch is
// removed when its last subscriber leaves.
//
// Thread-safety: none. Every operation, and every callback, runs on the
// thread of the io_context given to Create (the files loop, see
// files_loop.h). Other threads post their work there first.
//
// Callbacks may call AddWatch and RemoveWatch, also to remove themselves;
// a subscriber removed during a dispatch is not called afterwards.
#pragma once

#include <sys/inotify.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/error.h"

namespace qcla::files {

class Inotify {
 public:
  // One event as a subscriber sees it.
  struct Event {
    // The kernel's event flags (IN_MODIFY, IN_MOVE_SELF, ...). Besides the
    // flags of the subscriber's mask, a subscriber also receives
    // IN_IGNORED (the kernel dropped the watch: the handle is dead and this
    // is its last event) and IN_Q_OVERFLOW (events were lost; sent to every
    // subscriber, path empty). 0 when `error` is set.
    uint32_t mask = 0;
    // The subscriber's path, plus "/" and the event's name when the event
    // carries a name (events about entries of a watched directory).
    std::string path;
    // Set when reading the instance failed. It is sent once to every
    // subscriber and no further events follow for anyone.
    Error error;
  };
  using Callback = std::function<void(const Event&)>;
  // Identifies one subscription; never 0, never reused.
  using Handle = uint64_t;

  // Creates the instance (non-blocking, close-on-exec) and starts reading it
  // on `io`. Fails with the error of inotify_init1.
  [[nodiscard]] static Result<std::unique_ptr<Inotify>> Create(boost::asio::io_context& io);

  ~Inotify();
  Inotify(const Inotify&) = delete;
  Inotify& operator=(const Inotify&) = delete;

  // Subscribes `callback` to the events of `mask` on `path`. Fails with
  // "inotify_add_watch PATH: message" when the kernel refuses the watch
  // (for example the path does not exist).
  [[nodiscard]] Result<Handle> AddWatch(const std::string& path, uint32_t mask, Callback callback);

  // Ends a subscription. Unknown or dead handles are ignored. When it was
  // the last subscriber of its kernel watch, the kernel watch is removed.
  void RemoveWatch(Handle handle);

  // Kernel watches currently held; for tests.
  size_t kernelWatchCountForTest() const { return byWd_.size(); }
  // Makes AddWatch of a path fail with the errno `fault` answers for it (0:
  // add it as usual), as the kernel does once the watch limit is reached.
  // For tests.
  void SetAddWatchFaultForTest(std::function<int(const std::string& path)> fault) {
    addWatchFault_ = std::move(fault);
  }

 private:
  struct Subscription {
    int wd;
    uint32_t mask;
    std::string path;
    std::shared_ptr<Callback> callback;
  };

  Inotify(boost::asio::io_context& io, int fd);
  void Arm();
  void ReadEvents();
  void Dispatch(int wd, uint32_t mask, const char* name, size_t nameLen);
  void FailAll(Error error);
  void ForgetWd(int wd);

  boost::asio::posix::stream_descriptor stream_;
  std::map<Handle, Subscription> subs_;
  std::map<int, std::vector<Handle>> byWd_;
  Handle nextHandle_ = 1;
  std::function<int(const std::string&)> addWatchFault_;
  bool failed_ = false;
  // Cleared by the destructor so that a pending wait does not touch a dead object.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qcla::files
