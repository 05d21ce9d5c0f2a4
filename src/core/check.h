// QCLA_DCHECK(cond): a precondition check for the debug and sanitizer
// builds (those without NDEBUG). A false condition prints "FILE:LINE: check
// failed: COND" to stderr and aborts, so a broken REQUIRES shows where it
// was broken instead of as corruption later. Release builds compile the
// check out: the condition is not evaluated, so it must have no effect the
// code relies on, and must stay cheap (no lock, no system call).
#pragma once

#include <cstdio>
#include <cstdlib>

namespace qcla::internal {

[[noreturn]] inline void CheckFailed(const char* file, int line, const char* condition) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}

}  // namespace qcla::internal

#ifndef NDEBUG
#define QCLA_DCHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::qcla::internal::CheckFailed(__FILE__, __LINE__, #cond))
#else
// Still parsed and type-checked (a check cannot rot unseen), never evaluated.
#define QCLA_DCHECK(cond) static_cast<void>(sizeof(static_cast<bool>(cond)))
#endif
