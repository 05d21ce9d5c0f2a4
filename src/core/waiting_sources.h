// WaitingSources: who is held back by a full queue, so that its notices say
// what is true when they are given: which kinds of source wait for room,
// whether the intake refuses posts, and, for "room again", only once every
// source that waited goes on.
//
// A source may be held back three ways:
//  - it waits in the append call (report directories, slow-query pollers,
//    any source while the agent stops): BeginWait/EndWait around the wait;
//  - it was refused and offers the same records again on its own, soon (a
//    followed file, every 100 ms at most): Retrying with a key naming it,
//    until an append with that key goes in. A key not offered again within
//    kRetryGone is taken as a source that ended (its file went away);
//  - it was refused and does not wait (the intake answers "queue full" and
//    the client may post again): Refused. It holds nobody back.
//
// Thread-safety: none; the queue calls it under its own lock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/fullness_notice.h"
#include "core/log_message.h"
#include "core/source_position.h"

namespace qcla {

class WaitingSources {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kRetryGone{5};

  // The key of a source that offers refused records again on its own: a
  // followed file, by stream and path. Empty for any other source.
  static std::string RetryKey(const SourcePosition* position);
  // The kind of a batch: its records', or a followed file's for a batch
  // that is only a position.
  static SourceKind KindOf(const LogMessage* first, const SourcePosition* position);

  void BeginWait(SourceKind kind);
  void EndWait(SourceKind kind);
  void Retrying(SourceKind kind, std::string key, Clock::time_point now);
  void Refused(SourceKind kind);
  // An append of `kind` went in, with `position` (may be null).
  void WentIn(SourceKind kind, const SourcePosition* position);

  // An append of `kind` went in, with `position` (may be null). Once no
  // source is held back any more, the stretch ends (Reset): returns who goes
  // on again, for the "room again" notice, when `notice` says it is to be
  // given now. The one rule of both queues; nothing to do while quiet().
  std::optional<std::string> RoomAfter(SourceKind kind, const SourcePosition* position,
                                       FullnessNotice& notice) {
    if (quiet_) return std::nullopt;  // nothing held back: the common case
    return EndOfStretch(kind, position, notice);
  }
  // The memory bound's "full" notice, naming `who` (FullText).
  static std::string QueueFullText(size_t waitingBytes, size_t maxBytes, std::string_view who);

  // Whether any source is still held back (waiting or retrying).
  bool AnyWaits(Clock::time_point now);
  // Whether anything was noted since the last Reset: while not, an append
  // that goes in has nothing to tell (the queue's fast path).
  bool quiet() const { return quiet_; }

  // What the held-back sources do now, for the "full" notice: "followed
  // files wait and the intake refuses posts".
  std::string FullText(Clock::time_point now);
  // Who goes on again, for the "room again" notice: every kind held back
  // since the last Reset.
  std::string RoomText() const;
  // A new stretch begins: what was held back before is forgotten.
  void Reset();

 private:
  static constexpr size_t kKinds = kSourceKinds + 1;
  void Expire(Clock::time_point now);
  std::optional<std::string> EndOfStretch(SourceKind kind, const SourcePosition* position,
                                          FullnessNotice& notice);

  std::array<size_t, kKinds> waiting_{};  // in the append call now
  struct Retry {
    SourceKind kind;
    Clock::time_point refusedAt;
  };
  std::map<std::string, Retry, std::less<>> retrying_;
  std::array<bool, kKinds> refusing_{};   // refused without waiting, none in since
  std::array<bool, kKinds> refused_{};    // refused without waiting, this stretch
  std::array<bool, kKinds> heldBack_{};   // waited or retried, this stretch
  bool quiet_ = true;
};

}  // namespace qcla
