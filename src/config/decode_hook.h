// The agent's own decoding rules for the Config fields whose types the
// generic record decoder does not know: durations, regular-expression
// lists and the `files` list. decodeHook dispatches on the target type.
//
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include <re2/re2.h>

#include "config/config.h"
#include "core/error.h"
#include "settings/value.h"

namespace qcla {

using RegexpList = std::vector<std::shared_ptr<const re2::RE2>>;

// An integer, or text holding a decimal integer with an optional sign, as
// whole seconds. Text that is no such integer fails with the conversion's
// error; anything else with "Invalid duration: %#v", as does a count of
// seconds too large for a 64-bit count of nanoseconds.
[[nodiscard]] Result<std::chrono::nanoseconds> decodeDuration(const settings::Value& v);

// A list of texts, each compiled with RE2 syntax in order. A value that is
// not a list, or an element that is not text, fails with "Invalid input
// type for regular expression %#v"; the first pattern that does not compile
// fails with the engine's error.
[[nodiscard]] Result<RegexpList> decodeRegexps(const settings::Value& v);

// A list whose elements are YAML mappings (entries "path", "streamUuid",
// "regExpr", matched with case; a missing entry gives empty text, a
// boolean or number the text it was written as, a list or mapping an error
// naming the entry) or texts "STREAM=PATH=REGEXP" (exactly three pieces, else "Invalid
// log file name %s"). Anything else fails with "Invalid input type for
// files: %#v" and the whole value.
[[nodiscard]] Result<std::vector<LogFile>> decodeLogFiles(const settings::Value& v);

// decodeHook: the conversion for each of the agent's special field types.
Status decodeHook(const settings::Value& v, std::chrono::nanoseconds& out);
Status decodeHook(const settings::Value& v, RegexpList& out);
Status decodeHook(const settings::Value& v, std::vector<LogFile>& out);

// Append one entry per element of a list of YAML mappings to
// config.ReportDirectories ("path", "streamUuid") and to
// config.RDSSlowQueryInstances ("host", "user", "password", "streamUuid").
// Keys match with case; a missing entry gives empty text, a boolean or
// number the text it was written as; an entry that is a list or mapping,
// or any other shape, fails the whole list and appends nothing. Error texts never
// contain the value (it may hold a password).
Status setReportDirectories(Config& config, const settings::Value& v);
Status rdsSlowQueryInstances(Config& config, const settings::Value& v);

}  // namespace qcla
