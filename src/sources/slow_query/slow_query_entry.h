// The text side of the slow query poller: the slow_log row as the server
// sends it, the entry text in the layout of the server's slow-query log
// file, the record built from a row, and the statements that select one
// polling window. Pure functions, no I/O: safe from any thread.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/log_message.h"
#include "text/time_format.h"

namespace qcla::slow_query {

// One slow_log row: the text form of the twelve columns the poller reads.
struct SlowLogRow {
  std::string start_time;
  std::string user_host;
  std::string query_time;
  std::string lock_time;
  std::string rows_sent;
  std::string rows_examined;
  std::string db;
  std::string last_insert_id;  // read, not used
  std::string insert_id;       // read, not used
  std::string server_id;       // read, not used
  std::string sql_text;
  std::string thread_id;
  // When the query ended (start_time + query_time), as the server computed
  // it for the window query; empty when the statement did not select it.
  std::string completed_at;
};

// The name under which the window query selects the completion time.
inline constexpr std::string_view kCompletedAtColumn = "completed_at";

// The twelve column names and where each lands in SlowLogRow. Rows are
// mapped by these names, so extra columns (such as rows_affected) and a
// different column order change nothing.
inline constexpr std::array<std::pair<std::string_view, std::string SlowLogRow::*>, 12>
    kSlowLogColumns{{
        {"start_time", &SlowLogRow::start_time},
        {"user_host", &SlowLogRow::user_host},
        {"query_time", &SlowLogRow::query_time},
        {"lock_time", &SlowLogRow::lock_time},
        {"rows_sent", &SlowLogRow::rows_sent},
        {"rows_examined", &SlowLogRow::rows_examined},
        {"db", &SlowLogRow::db},
        {"last_insert_id", &SlowLogRow::last_insert_id},
        {"insert_id", &SlowLogRow::insert_id},
        {"server_id", &SlowLogRow::server_id},
        {"sql_text", &SlowLogRow::sql_text},
        {"thread_id", &SlowLogRow::thread_id},
    }};

// The entry text of `row` whose start_time parsed to `start`: the template
// filled in one left-to-right pass, so a value that contains a placeholder
// is inserted unchanged.
std::string SlowQueryEntryText(const SlowLogRow& row, text::SysSeconds start);

// The record for `row` from `origin` on `streamUuid`, stamped with its
// start_time, which is the server's local time `utcOffset` ahead of UTC
// (the "# Time:" line and the record's time are in UTC). Fails with the
// start_time text as message when it is not "YYYY-MM-DD hh:mm:ss[.fraction]".
[[nodiscard]] Result<LogMessage> SlowQueryMessage(const SlowLogRow& row,
                                                  const RecordOrigin& origin,
                                                  const std::string& streamUuid,
                                                  std::chrono::seconds utcOffset = {});

// A window bound: `t` (the server's local time) as "YYYY-MM-DD hh:mm:00"
// (seconds dropped).
std::string WindowBound(std::chrono::system_clock::time_point t);

// Windows select rows by when their query ended, not when it began: the
// server writes a row when the query ends, so a query that began before a
// window's upper bound and ended after that poll would otherwise never be
// read. Rows come ordered by that completion time, selected as
// kCompletedAtColumn.

// The statement of an instance's first window: both bounds included.
std::string FirstWindowQuery(std::string_view lower, std::string_view upper);
// The statement of every later window: the rows after the previous window's
// upper bound (excluded, or included when `includeAfter`: a window that
// resumes a row stream that failed part-way) up to `upper` (included), so
// consecutive windows neither overlap nor leave a gap.
std::string NextWindowQuery(std::string_view after, std::string_view upper,
                            bool includeAfter = false);

}  // namespace qcla::slow_query
