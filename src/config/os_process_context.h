// The ProcessContext of the running process: its arguments, environment,
// host name, standard error and the real instance identity lookup.
#pragma once

#include "config/new_config.h"

namespace qcla {

ProcessContext OsProcessContext(int argc, char** argv);

}  // namespace qcla
