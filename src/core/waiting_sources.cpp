/*
 * Tracks which kinds of source a full queue holds back, for its "full" and "room again" notices.
 * BeginWait/EndWait count sources blocked inside an append, Retrying keeps one timestamped entry
 * per followed-file key, and Refused marks kinds turned away without waiting; each of these clears
 * quiet_. FullText and RoomText turn the per-kind arrays into sentences. RoomAfter calls
 * EndOfStretch, which notes the append that went in and, once nothing is held back, gives the room
 * text and calls Reset.
 */
#include "core/waiting_sources.h"

#include <fmt/format.h>

#include <variant>
#include <vector>

namespace qcla {

namespace {

// A kind value above kSourceKinds maps to slot kSourceKinds, the generic "sources", so every index
// stays inside the kKinds-sized arrays.
size_t Index(SourceKind kind) { return std::min(static_cast<size_t>(kind), kSourceKinds); }

// Plural names, as the notices use them; [kSourceKinds]: a kind not noted.
constexpr std::string_view kWaiters[] = {"followed files", "report directories",
                                         "slow-query pollers", "the intake", "sources"};

std::string Join(const std::vector<std::string_view>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // {"a", "b", "c"} gives "a, b and c"; a single name comes out alone.
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

std::string WaitingSources::RetryKey(const SourcePosition* position) {
  const auto* file = position ? std::get_if<FilePosition>(position) : nullptr;
  if (!file) return {};
  return fmt::format("{}\n{}", file->stream, file->path);
}

SourceKind WaitingSources::KindOf(const LogMessage* first, const SourcePosition* position) {
  if (first) return first->Source;
  if (position && std::holds_alternative<FilePosition>(*position)) return SourceKind::kFile;
  return SourceKind::kUnknown;
}

void WaitingSources::BeginWait(SourceKind kind) {
  quiet_ = false;
  ++waiting_[Index(kind)];
  heldBack_[Index(kind)] = true;
}

void WaitingSources::EndWait(SourceKind kind) {
  size_t& n = waiting_[Index(kind)];
  // An EndWait without a matching BeginWait leaves the count at zero instead of wrapping.
  if (n > 0) --n;
}

void WaitingSources::Retrying(SourceKind kind, std::string key, Clock::time_point now) {
  quiet_ = false;
  heldBack_[Index(kind)] = true;
  // Re-inserting refreshes refusedAt, so a file that keeps retrying is not expired.
  retrying_.insert_or_assign(std::move(key), Retry{kind, now});
}

void WaitingSources::Refused(SourceKind kind) {
  quiet_ = false;
  refusing_[Index(kind)] = true;
  refused_[Index(kind)] = true;
}

void WaitingSources::WentIn(SourceKind kind, const SourcePosition* position) {
  refusing_[Index(kind)] = false;
  // Only a followed file's key can clear a retry entry; other positions give an empty key.
  if (retrying_.empty()) return;
  std::string key = RetryKey(position);
  if (key.empty()) return;
  if (auto it = retrying_.find(key); it != retrying_.end()) retrying_.erase(it);
}

void WaitingSources::Expire(Clock::time_point now) {
  // An entry refused at t is dropped at any check from t + kRetryGone on.
  std::erase_if(retrying_, [&](const auto& r) { return now - r.second.refusedAt >= kRetryGone; });
}

bool WaitingSources::AnyWaits(Clock::time_point now) {
  for (size_t n : waiting_) {
    if (n > 0) return true;
  }
  if (retrying_.empty()) return false;
  Expire(now);
  return !retrying_.empty();
}

std::string WaitingSources::FullText(Clock::time_point now) {
  Expire(now);
  std::array<bool, kKinds> waits{};
  for (size_t i = 0; i < kKinds; ++i) waits[i] = waiting_[i] > 0;
  for (const auto& [key, r] : retrying_) waits[Index(r.kind)] = true;
  std::vector<std::string_view> waiters;
  std::vector<std::string> refusals;
  for (size_t i = 0; i < kKinds; ++i) {
    if (waits[i]) waiters.push_back(kWaiters[i]);
    // A kind that also waits is named only as waiting, never as refused as well.
    if (refusing_[i] && !waits[i]) {
      if (i == Index(SourceKind::kIntake)) {
        refusals.emplace_back("the intake refuses posts");
      } else if (i == Index(SourceKind::kUnknown)) {
        refusals.emplace_back("records are refused");
      } else {
        refusals.push_back(fmt::format("records of {} are refused", kWaiters[i]));
      }
    }
  }
  std::string out;
  if (!waiters.empty()) out = Join(waiters) + " wait";
  for (const std::string& r : refusals) {
    out += out.empty() ? "" : " and ";
    out += r;
  }
  // For example: "followed files and the intake wait and records are refused".
  return out.empty() ? "sources wait" : out;
}

std::string WaitingSources::RoomText() const {
  std::vector<std::string_view> goOn;
  for (size_t i = 0; i < kKinds; ++i) {
    // The intake is left out here; it is named as accepting posts instead.
    if (heldBack_[i] && i != Index(SourceKind::kIntake)) goOn.push_back(kWaiters[i]);
  }
  bool intake = refused_[Index(SourceKind::kIntake)] || heldBack_[Index(SourceKind::kIntake)];
  std::string out;
  if (!goOn.empty()) out = Join(goOn) + " go on";
  if (intake) out += out.empty() ? "the intake accepts posts" : " and the intake accepts posts";
  return out.empty() ? "sources go on" : out;
}

void WaitingSources::Reset() {
  refusing_ = {};
  refused_ = {};
  heldBack_ = {};
  // Those still waiting or retrying are held back in the next stretch too.
  quiet_ = true;
  for (size_t i = 0; i < kKinds; ++i) {
    // A source still inside an append starts the next stretch already held back.
    heldBack_[i] = waiting_[i] > 0;
    if (heldBack_[i]) quiet_ = false;
  }
  for (const auto& [key, r] : retrying_) {
    heldBack_[Index(r.kind)] = true;
    quiet_ = false;
  }
}

std::optional<std::string> WaitingSources::EndOfStretch(SourceKind kind,
                                                        const SourcePosition* position,
                                                        FullnessNotice& notice) {
  WentIn(kind, position);
  // The stretch goes on while anyone still waits or retries.
  if (AnyWaits(Clock::now())) return std::nullopt;
  // Every source held back goes on: only now is there room again for all.
  std::optional<std::string> room;
  if (notice.Room()) room = RoomText();
  // Reset runs even when the notice gives no room text now.
  Reset();
  return room;
}

std::string WaitingSources::QueueFullText(size_t waitingBytes, size_t maxBytes,
                                          std::string_view who) {
  return fmt::format("The queue is full ({} bytes waiting, max_queue_bytes {}): {} until delivery "
                     "makes room",
                     waitingBytes, maxBytes, who);
}

}  // namespace qcla
