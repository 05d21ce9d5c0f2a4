/*
 * Converts loosely typed settings values into the agent's Config types: whole-second durations,
 * compiled RE2 pattern lists, the files list, and the report-directory and slow-query-instance
 * lists. The decode functions return a Result, and the decodeHook overloads write the field only
 * on success, so a failure leaves it as it was. Every list reader goes through TextEntry, so a bad
 * entry is named by list, index and key, never by its value. The two appenders build their entries
 * in a local vector and touch Config only after all of them converted, so a failure appends
 * nothing.
 */
#include "config/decode_hook.h"

#include <fmt/format.h>

#include "settings/conversions.h"

namespace qcla {

using settings::Literal;
using settings::Value;

namespace {

// Seconds that still fit a signed 64-bit count of nanoseconds.
constexpr int64_t kMaxSeconds = INT64_MAX / 1'000'000'000;

// A YAML mapping: the only mapping form the list readers accept.
bool IsListMapping(const Value& v) { return v.isMap() && v.mapKeys() == settings::MapKeys::kAny; }

// Entry `key` of element `index` (from 0) of list `list`: a boolean or
// number is the text it was written as; a list or mapping is an error that
// names the entry, never its value.
Result<std::string> TextEntry(const Value& map, std::string_view list, size_t index,
                              std::string_view key) {
  // An absent entry is not an error: it becomes empty text.
  const Value* v = map.find(key);
  if (v == nullptr) return std::string();
  // The label counts from 0: the third element's path is "files[2].path".
  return settings::TextSetting(*v, fmt::format("{}[{}].{}", list, index, key));
}

// The shape check shared by the two list readers.
Status CheckListOfMappings(const Value& v, std::string_view key) {
  if (!v.isList()) {
    return Error::Msg(fmt::format("Invalid {}: expected a list of mappings, got {}", key,
                                  settings::KindName(v)));
  }
  const auto& items = v.asList();
  for (size_t i = 0; i < items.size(); ++i) {
    if (!IsListMapping(items[i])) {
      // This message counts elements from 1, unlike TextEntry's labels: the third element is
      // "element 3" here.
      return Error::Msg(fmt::format("Invalid {}: element {} is {}, not a YAML mapping", key, i + 1,
                                    settings::KindName(items[i])));
    }
  }
  return {};
}

}  // namespace

Result<std::chrono::nanoseconds> decodeDuration(const Value& v) {
  int64_t seconds = 0;
  if (v.isInt()) {
    seconds = v.asInt();
  } else if (v.isText()) {
    // Text such as "30" gives 30 seconds; a parse failure passes the conversion's own error on
    // unchanged.
    auto parsed = settings::ParseInteger(v.asText(), false);
    if (!parsed) return Fail(parsed.error());
    seconds = *parsed;
  } else {
    return Fail(fmt::format("Invalid duration: {}", Literal(v)));
  }
  // kMaxSeconds is INT64_MAX / 1e9, truncated. Checking it before the conversion to nanoseconds
  // keeps that multiplication from overflowing: 9223372036 passes, 9223372037 is refused.
  if (seconds > kMaxSeconds || seconds < -kMaxSeconds) {
    return Fail(fmt::format("Invalid duration: {}", Literal(v)));
  }
  return std::chrono::seconds(seconds);
}

Result<RegexpList> decodeRegexps(const Value& v) {
  if (!v.isList()) return Fail(fmt::format("Invalid input type for regular expression {}", Literal(v)));
  RegexpList out;
  for (const Value& item : v.asList()) {
    if (!item.isText()) {
      return Fail(fmt::format("Invalid input type for regular expression {}", Literal(item)));
    }
    RE2::Options options;
    // Keeps RE2 from logging the bad pattern itself; the error comes back only through the Result.
    options.set_log_errors(false);
    auto re = std::make_shared<const re2::RE2>(item.asText(), options);
    // Stops at the first pattern that fails; the patterns compiled before it are dropped along
    // with `out`.
    if (!re->ok()) return Fail(fmt::format("error parsing regexp: {}", re->error()));
    out.push_back(std::move(re));
  }
  return out;
}

Result<std::vector<LogFile>> decodeLogFiles(const Value& v) {
  auto invalid = [&] { return Fail(fmt::format("Invalid input type for files: {}", Literal(v))); };
  if (!v.isList()) return invalid();
  std::vector<LogFile> out;
  const auto& items = v.asList();
  for (size_t i = 0; i < items.size(); ++i) {
    const Value& item = items[i];
    if (IsListMapping(item)) {
      auto path = TextEntry(item, "files", i, "path");
      auto stream = TextEntry(item, "files", i, "streamUuid");
      auto regExpr = TextEntry(item, "files", i, "regExpr");
      // Checked in the order path, streamUuid, regExpr, so the first failing entry in that order
      // is the one reported.
      for (const auto* r : {&path, &stream, &regExpr})
        if (!*r) return Fail(r->error());
      out.push_back(LogFile{*path, *stream, *regExpr});
    } else if (item.isText()) {
      const std::string& s = item.asText();
      std::vector<std::string> pieces;
      size_t start = 0;
      while (true) {
        // Splits on every '=' and keeps empty pieces: "s1=/var/log/a=" gives three pieces with an
        // empty regExpr, while "a=b", or a pattern that itself holds '=', gives the wrong count
        // and fails.
        size_t eq = s.find('=', start);
        pieces.push_back(s.substr(start, eq == std::string::npos ? std::string::npos : eq - start));
        if (eq == std::string::npos) break;
        start = eq + 1;
      }
      if (pieces.size() != 3) return Fail(fmt::format("Invalid log file name {}", s));
      // The text's order is stream, path, regexp, which differs from the field order of LogFile.
      out.push_back(LogFile{pieces[1], pieces[0], pieces[2]});
    } else {
      return invalid();
    }
  }
  return out;
}

Status decodeHook(const Value& v, std::chrono::nanoseconds& out) {
  auto d = decodeDuration(v);
  if (!d) return d.error();
  out = *d;
  return {};
}

Status decodeHook(const Value& v, RegexpList& out) {
  auto list = decodeRegexps(v);
  if (!list) return list.error();
  out = std::move(*list);
  return {};
}

Status decodeHook(const Value& v, std::vector<LogFile>& out) {
  auto files = decodeLogFiles(v);
  if (!files) return files.error();
  out = std::move(*files);
  return {};
}

Status setReportDirectories(Config& config, const Value& v) {
  if (auto err = CheckListOfMappings(v, "report_directories"); !err.ok()) return err;
  std::vector<ReportDirectory> out;
  const auto& items = v.asList();
  for (size_t i = 0; i < items.size(); ++i) {
    auto path = TextEntry(items[i], "report_directories", i, "path");
    auto stream = TextEntry(items[i], "report_directories", i, "streamUuid");
    for (const auto* r : {&path, &stream})
      if (!*r) return r->error();
    out.push_back(ReportDirectory{*path, *stream});
  }
  // Appends rather than replaces, so entries already in config.ReportDirectories stay ahead of
  // these.
  config.ReportDirectories.insert(config.ReportDirectories.end(), out.begin(), out.end());
  return {};
}

Status rdsSlowQueryInstances(Config& config, const Value& v) {
  if (auto err = CheckListOfMappings(v, "rds_slow_queries_instances"); !err.ok()) return err;
  std::vector<RDSInstance> out;
  const auto& items = v.asList();
  for (size_t i = 0; i < items.size(); ++i) {
    const char* list = "rds_slow_queries_instances";
    auto host = TextEntry(items[i], list, i, "host");
    auto user = TextEntry(items[i], list, i, "user");
    auto password = TextEntry(items[i], list, i, "password");
    auto stream = TextEntry(items[i], list, i, "streamUuid");
    for (const auto* r : {&host, &user, &password, &stream})
      if (!*r) return r->error();
    // The password becomes plain text like every other entry; error labels name only the key,
    // never what it holds.
    out.push_back(RDSInstance{*host, *user, *password, *stream});
  }
  config.RDSSlowQueryInstances.insert(config.RDSSlowQueryInstances.end(), out.begin(), out.end());
  return {};
}

}  // namespace qcla
