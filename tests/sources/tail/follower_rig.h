// A follower on the fake file system with a fake clock: tests move time
// forward and deliver notifications by hand.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fake_file_system.h"
#include "sources/tail/follower.h"
#include "sources/tail/notification.h"

namespace qcla::tail::testing {

using namespace std::chrono_literals;

class FollowerRig {
 public:
  static constexpr const char* kPath = "/logs/app.log";

  // Opens kPath (which must exist in `fs` unless a failure is expected).
  Result<std::unique_ptr<Follower>> Open(std::string pattern = "",
                                         FollowerConfig config = {0, 2, true},
                                         Timing timing = {}) {
    auto f = Follower::New(fs, host, kPath, std::move(pattern), config, now, timing);
    return f;
  }
  void Start(std::string pattern = "", FollowerConfig config = {0, 2, true}, Timing timing = {}) {
    auto f = Open(std::move(pattern), config, timing);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    follower = std::move(*f);
    Drive();
  }

  // Advances until the follower is idle, blocked or ended.
  Follower::Step Drive() {
    Follower::Step s;
    while ((s = follower->Advance(now, out)) == Follower::Step::kMoreWork) ++moreWork;
    return s;
  }

  // Moves the clock forward by `d`, running the follower at every deadline
  // on the way, as the files loop's timer would.
  void Sleep(std::chrono::milliseconds d) {
    TimePoint until = now + d;
    for (int guard = 0; guard < 100000 && !follower->ended(); ++guard) {
      TimePoint next = follower->deadline();
      if (next > until) break;
      if (next > now) now = next;
      Drive();
    }
    now = until;
    Drive();
  }

  // A notification as the watch's filter would pass it on.
  void Notify(unsigned kind) {
    follower->OnNotification(Deliverable(kind, kPath, fs));
    Drive();
  }

  // Appends and sends the write notification.
  void Write(const std::string& bytes) {
    fs.Append(kPath, bytes);
    Notify(kWrite);
  }

  std::vector<std::string> Take() {
    auto r = std::move(out.records);
    out.records.clear();
    return r;
  }

  FakeFileSystem fs;
  FakeHost host;
  Collector out;
  TimePoint now{std::chrono::hours(1)};
  std::unique_ptr<Follower> follower;
  int moreWork = 0;
};

}  // namespace qcla::tail::testing
