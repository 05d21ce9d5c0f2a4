/*
 * Builds a Prometheus text page in one string. Family writes the HELP and TYPE lines and remembers
 * the prefixed family name. Each Sample or SuffixSample then appends one line under that name
 * through StartSample, so samples must follow the Family call they belong to. Help texts and label
 * values pass through AppendEscaped. Doubles pass through AppendNumber, while uint64_t values are
 * formatted as they are.
 */
#include "metrics/exposition.h"

#include <cmath>

#include <fmt/format.h>

#include "text/utf8.h"

namespace qcla::metrics {

namespace {

// A scraper refuses a whole page for one label value that is not UTF-8 (a
// file name is any bytes): each invalid byte is written as U+FFFD.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  // ASCII bytes are handled one at a time; a byte at or above 0x80 starts a rune that DecodeRune
  // measures, and the span it reports is skipped whether or not it was valid.
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      text::Decoded d = text::DecodeRune(s.substr(i));
      if (d.valid) {
        out.append(s.substr(i, d.size));
      } else {
        text::AppendRune(out, U'\uFFFD');
      }
      i += d.size;
      continue;
    }
    ++i;
    // Only backslash, line feed and, in label values, the double quote are escaped; other bytes
    // below 0x80 are copied unchanged.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

void AppendNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else if (v == std::trunc(v) && std::fabs(v) < 1e15) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<int64_t>(v));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  // The input size is a lower bound, because escaping and U+FFFD only ever lengthen the text.
  out.reserve(value.size());
  AppendEscaped(out, value, /*quote=*/true);
  return out;
}

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  // Recomputed on each Family call, so a SetPrefix affects only families started after it.
  family_ = prefix_;
  family_ += name;
  out_ += "# HELP ";
  out_ += family_;
  out_ += ' ';
  AppendEscaped(out_, help, /*quote=*/false);
  out_ += "\n# TYPE ";
  out_ += family_;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void Exposition::StartSample(std::initializer_list<Label> labels, std::string_view suffix) {
  out_ += family_;
  out_ += suffix;
  // With no labels the braces are left out entirely: "name 5".
  if (labels.size() > 0) {
    out_ += '{';
    bool first = true;
    for (const auto& [name, value] : labels) {
      if (!first) out_ += ',';
      first = false;
      out_ += name;
      out_ += "=\"";
      AppendEscaped(out_, value, /*quote=*/true);
      out_ += '"';
    }
    out_ += '}';
  }
  out_ += ' ';
}

void Exposition::Sample(std::initializer_list<Label> labels, double value) {
  StartSample(labels);
  AppendNumber(out_, value);
  out_ += '\n';
}

void Exposition::Sample(std::initializer_list<Label> labels, uint64_t value) {
  StartSample(labels);
  // Formatted as an integer rather than through AppendNumber, so counts above 2^53 keep every
  // digit.
  fmt::format_to(std::back_inserter(out_), "{}", value);
  out_ += '\n';
}

void Exposition::SuffixSample(std::string_view suffix, std::initializer_list<Label> labels,
                              double value) {
  StartSample(labels, suffix);
  AppendNumber(out_, value);
  out_ += '\n';
}

void Exposition::SuffixSample(std::string_view suffix, std::initializer_list<Label> labels,
                              uint64_t value) {
  StartSample(labels, suffix);
  fmt::format_to(std::back_inserter(out_), "{}", value);
  out_ += '\n';
}

void Exposition::Single(std::string_view name, std::string_view type, std::string_view help,
                        double value) {
  Family(name, type, help);
  Sample({}, value);
}

void Exposition::Single(std::string_view name, std::string_view type, std::string_view help,
                        uint64_t value) {
  Family(name, type, help);
  Sample({}, value);
}

}  // namespace qcla::metrics
