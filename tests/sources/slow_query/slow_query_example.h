// The entry text of the documented example slow query (start_time
// 2019-03-04 05:06:07.123456, user app[app], db shop, thread 1234), shared by
// the entry tests and the tests against the real server.
#pragma once

namespace qcla::slow_query {

inline constexpr const char* kExampleEntry =
    "\n"
    "# Time: 2019-03-04T05:06:07Z\n"
    "# User@Host: app[app] Id: 1234\n"
    "# Query_time: 00:00:02.500000 Lock_time: 00:00:00.000100 Rows_sent: 1 Rows_examined: 100000\n"
    "use shop;\n"
    "SET timestamp=1551675967;\n"
    "SELECT COUNT(*) FROM orders\n";

}  // namespace qcla::slow_query
