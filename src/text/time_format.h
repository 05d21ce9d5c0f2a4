// Time texts: the shared timestamp rule and the UTC layouts of the agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qcla::text {

using SysSeconds = std::chrono::sys_seconds;

// The timestamp rule: whole seconds since 1970-01-01T00:00:00Z in decimal.
std::string UnixTimestamp(std::chrono::system_clock::time_point t);
// The same for the current time.
std::string NowTimestamp();

// "YYYY-MM-DD hh:mm:ss" in UTC.
std::string FormatDateTime(SysSeconds t);
// RFC 3339 in UTC with whole seconds and "Z": "2019-03-04T05:06:07Z".
std::string FormatRfc3339(SysSeconds t);

// Parses "YYYY-MM-DD hh:mm:ss" as UTC, accepting and dropping a fraction of
// up to nine digits after the seconds. Nothing else may follow. Month 1-12,
// day valid for the month, hour 0-23, minute and second 0-59.
std::optional<SysSeconds> ParseDateTime(std::string_view text);

}  // namespace qcla::text
