/*
 * Checks that removing a never-added name leaves the in-memory registry empty, and that an added
 * name exists until removed.
 */
#include <gtest/gtest.h>

#include "sources/tail/worker_registry.h"

namespace qcla::tail {
namespace {

TEST(InMemoryRegistry, RemoveOfUnknownNameLeavesItEmpty) {
  InMemoryRegistry r;
  r.Remove("/var/log/never-added");
  EXPECT_FALSE(r.Exists("/var/log/never-added"));
  // The registry still records names normally after removing an unknown one.
  r.Add("a");
  EXPECT_TRUE(r.Exists("a"));
  r.Remove("a");
  EXPECT_FALSE(r.Exists("a"));
}

}  // namespace
}  // namespace qcla::tail
