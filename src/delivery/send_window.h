// SendWindow: how many ingest requests may be on their way at once. It
// adapts to the service the way a congestion window does (additive
// increase, multiplicative decrease), so that a far service is fed several
// batches per round trip while a struggling one is not pushed harder:
//
//   - it starts at 1;
//   - it grows by one once a whole window of requests was answered 200
//     while more than one batch still waits (a light load never opens it);
//   - the first failure after a success (no answer, a time-out, 429, 5xx)
//     halves it, and while the service keeps failing only one request goes
//     at a time: the retry after a back-off probes the service alone, and
//     the first 200 brings the halved window back.
//
// A passive value: the delivery loop tells it what happened.
//
// Thread-safety: none; the delivery thread's.
#pragma once

#include <algorithm>
#include <cstddef>

namespace qcla::delivery {

class SendWindow {
 public:
  // REQUIRES: max >= 1.
  explicit SendWindow(size_t max) : max_(std::max<size_t>(1, max)) {}

  // Requests that may be on their way now.
  size_t size() const { return failing_ ? 1 : size_; }
  size_t max() const { return max_; }

  // A request was answered 200; `moreThanOneBatchWaits`: records beyond
  // those on their way fill more than one batch.
  void Succeeded(bool moreThanOneBatchWaits) {
    failing_ = false;
    if (++successes_ < size_) return;
    successes_ = 0;
    if (moreThanOneBatchWaits && size_ < max_) ++size_;
  }

  // A request failed in a way worth retrying.
  void Failed() {
    successes_ = 0;
    if (failing_) return;
    failing_ = true;
    size_ = std::max<size_t>(1, size_ / 2);
  }

  // A flush ended in a failure and its retry waits for a back-off: the
  // retry goes alone, even if requests on their way answered 200 after
  // the failure.
  void BackingOff() { failing_ = true; }

 private:
  const size_t max_;
  size_t size_ = 1;
  size_t successes_ = 0;  // answered 200 since the window last changed
  bool failing_ = false;
};

}  // namespace qcla::delivery
