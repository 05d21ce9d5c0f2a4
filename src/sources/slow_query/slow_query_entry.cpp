/*
 * Turns slow_log rows into log records and builds the statements that select a polling window.
 * SlowQueryMessage parses the row's local start_time, moves it to UTC by subtracting the server's
 * offset, and renders the entry with SlowQueryEntryText, which fills kTemplate's placeholders from
 * the row. Both window statements come from one builder and differ only in the lower bound's
 * operator.
 */
#include "sources/slow_query/slow_query_entry.h"

#include <fmt/format.h>

namespace qcla::slow_query {

namespace {

// Each placeholder is spelled exactly as in the table in SlowQueryEntryText; one that has no entry
// there comes out as nothing. Any edit changes the length and trips the static_assert, which must
// be updated with it.
constexpr std::string_view kTemplate =
    "\n# Time: {{START_TIME}}\n# User@Host: {{USER_HOST}} Id: {{THREAD_ID}}\n"
    "# Query_time: {{QUERY_TIME}} Lock_time: {{LOCK_TIME}} Rows_sent: {{ROWS_SENT}} "
    "Rows_examined: {{ROWS_EXAMINED}}\nuse {{DB}};\nSET timestamp={{TIMESTAMP}};\n"
    "{{SQL_TEXT}}\n";
static_assert(kTemplate.size() == 235);

}  // namespace

std::string SlowQueryEntryText(const SlowLogRow& row, text::SysSeconds start) {
  const std::string startTime = text::FormatRfc3339(start);
  const std::string timestamp = text::UnixTimestamp(start);
  const std::pair<std::string_view, const std::string*> values[] = {
      {"{{START_TIME}}", &startTime},       {"{{USER_HOST}}", &row.user_host},
      {"{{DB}}", &row.db},                  {"{{QUERY_TIME}}", &row.query_time},
      {"{{LOCK_TIME}}", &row.lock_time},    {"{{ROWS_SENT}}", &row.rows_sent},
      {"{{ROWS_EXAMINED}}", &row.rows_examined}, {"{{THREAD_ID}}", &row.thread_id},
      {"{{TIMESTAMP}}", &timestamp},        {"{{SQL_TEXT}}", &row.sql_text},
  };

  std::string out;
  // The extra 64 bytes cover the short numeric fields and both formatted times; it is only a
  // capacity hint, so longer values still append correctly.
  out.reserve(kTemplate.size() + row.user_host.size() + row.db.size() + row.sql_text.size() +
              64);
  size_t pos = 0;
  while (pos < kTemplate.size()) {
    size_t open = kTemplate.find("{{", pos);
    if (open == std::string_view::npos) {
      out.append(kTemplate.substr(pos));
      break;
    }
    out.append(kTemplate.substr(pos, open - pos));
    // Every "{{" in the template has a matching "}}", so the search never returns npos here; close
    // points just past the braces, e.g. "{{DB}}" spans six characters.
    size_t close = kTemplate.find("}}", open) + 2;
    std::string_view name = kTemplate.substr(open, close - open);
    for (const auto& [placeholder, value] : values) {
      if (placeholder == name) {
        out.append(*value);
        break;
      }
    }
    pos = close;
  }
  return out;
}

Result<LogMessage> SlowQueryMessage(const SlowLogRow& row, const RecordOrigin& origin,
                                    const std::string& streamUuid,
                                    std::chrono::seconds utcOffset) {
  auto local = text::ParseDateTime(row.start_time);
  if (!local) return Fail(row.start_time);
  // Local minus offset gives UTC: a local 12:00:00 with an offset of +7200 seconds gives 10:00:00.
  const text::SysSeconds start = *local - utcOffset;
  LogMessage m;
  m.Source = SourceKind::kSlowQuery;
  m.Timestamp = text::UnixTimestamp(start);
  m.InstanceId = origin.instanceId;
  m.Hostname = origin.hostname;
  m.Message = SlowQueryEntryText(row, start);
  m.StreamUuid = streamUuid;
  return m;
}

std::string WindowBound(std::chrono::system_clock::time_point t) {
  // Seconds are dropped, e.g. 10:03:59 gives a bound of 10:03:00.
  return text::FormatDateTime(std::chrono::floor<std::chrono::minutes>(t));
}

namespace {

// The end of a row's query. A start_time that the server cannot add to
// (a table that keeps it as text) is compared as it is, so such a row still
// reaches the parse and its report.
constexpr std::string_view kCompleted = "COALESCE(ADDTIME(start_time, query_time), start_time)";

// The completion time is compared to both bounds, with the upper one always included, and rows are
// ordered by that time under its alias.
std::string WindowQuery(std::string_view lowerOp, std::string_view lower, std::string_view upper) {
  return fmt::format(
      "SELECT *, {0} AS {1} FROM slow_log WHERE ({0} {2} \"{3}\" AND {0} <= \"{4}\") "
      "ORDER BY {1}",
      kCompleted, kCompletedAtColumn, lowerOp, lower, upper);
}

}  // namespace

std::string FirstWindowQuery(std::string_view lower, std::string_view upper) {
  return WindowQuery(">=", lower, upper);
}

std::string NextWindowQuery(std::string_view after, std::string_view upper, bool includeAfter) {
  // With includeAfter the rows ending exactly at the bound come again; the poller drops those it
  // already handled.
  return WindowQuery(includeAfter ? ">=" : ">", after, upper);
}

}  // namespace qcla::slow_query
