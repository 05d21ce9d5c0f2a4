// The name the calling thread shows in ps, top and /proc/PID/task/TID/comm,
// so that an operator (or a debugger) can tell the agent's loops apart.
//
// Thread-safety: names the calling thread only.
#pragma once

#include <pthread.h>

#include <cstring>

#include "core/check.h"

namespace qcla::sys {

// REQUIRES: at most 15 bytes (longer names are refused by the kernel and
// leave the old name).
inline void NameThisThread(const char* name) {
  QCLA_DCHECK(std::strlen(name) <= 15);
  ::pthread_setname_np(::pthread_self(), name);
}

}  // namespace qcla::sys
