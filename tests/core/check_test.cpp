/*
 * Tests QCLA_DCHECK: in builds without NDEBUG a false condition aborts, printing file, line and
 * condition text, and a true one is evaluated once; with NDEBUG it is never evaluated.
 */
#include "core/check.h"

#include <gtest/gtest.h>

namespace qcla {
namespace {

#ifndef NDEBUG
TEST(CheckDeathTest, AFalseConditionNamesItsPlaceAndAborts) {
  int connections = 0;
  // The death message is matched as a regular expression, so [0-9]+ accepts whatever line the
  // check sits on.
  EXPECT_DEATH(QCLA_DCHECK(connections >= 1), "check_test.cpp:[0-9]+: check failed: connections >= 1");
}
#endif

TEST(Check, ATrueConditionIsEvaluatedOnceAndGoesOn) {
  int evaluated = 0;
  QCLA_DCHECK(++evaluated == 1);
#ifndef NDEBUG
  EXPECT_EQ(evaluated, 1);
#else
  EXPECT_EQ(evaluated, 0);
#endif
}

}  // namespace
}  // namespace qcla
