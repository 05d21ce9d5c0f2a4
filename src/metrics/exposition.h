// The Prometheus text exposition format, version 0.0.4: one "# HELP" and
// one "# TYPE" line per family, then its samples, one per line:
//   name{label="value",...} number
// Help texts escape backslash and line feed; label values also escape the
// double quote. Both are written as valid UTF-8: a byte that is not part of
// a valid character becomes U+FFFD (a file name may be any bytes). Numbers are integers when they are whole, otherwise the
// shortest text that reads back as the same double; NaN and the infinities
// are written as the format spells them.
//
// Thread-safety: a writer belongs to one thread; EscapeLabelValue is pure.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace qcla::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4";

// `value` with backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);

using Label = std::pair<std::string_view, std::string_view>;  // name, raw value

class Exposition {
 public:
  // Every family name gets `prefix` in front.
  explicit Exposition(std::string prefix) : prefix_(std::move(prefix)) {}
  // The prefix of the families started from now on.
  void SetPrefix(std::string prefix) { prefix_ = std::move(prefix); }

  // Starts a family: `type` is counter, gauge or histogram.
  void Family(std::string_view name, std::string_view type, std::string_view help);
  // One sample of the family started last.
  void Sample(std::initializer_list<Label> labels, double value);
  void Sample(std::initializer_list<Label> labels, uint64_t value);
  // One sample named after the family started last plus `suffix` (a
  // histogram's _bucket, _sum and _count).
  void SuffixSample(std::string_view suffix, std::initializer_list<Label> labels, double value);
  void SuffixSample(std::string_view suffix, std::initializer_list<Label> labels,
                    uint64_t value);
  // A family with a single unlabelled sample.
  void Single(std::string_view name, std::string_view type, std::string_view help, double value);
  void Single(std::string_view name, std::string_view type, std::string_view help,
              uint64_t value);

  const std::string& text() const { return out_; }

 private:
  void StartSample(std::initializer_list<Label> labels, std::string_view suffix = {});

  std::string prefix_;
  std::string family_;  // prefixed name of the family started last
  std::string out_;
};

}  // namespace qcla::metrics
