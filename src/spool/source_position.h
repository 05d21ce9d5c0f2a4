// The positions the spool saves are the sources' own values (core), named
// here too so that the spool's code reads in its own terms.
#pragma once

#include "core/source_position.h"

namespace qcla::spool {
using qcla::FileIdentity;
using qcla::FilePosition;
using qcla::SlowQueryBound;
using qcla::SourcePosition;
}  // namespace qcla::spool
