/*
 * Keeps a set of names in a map under a shared mutex: Add and Remove lock it alone, while Exists
 * shares it with other readers.
 */
#include "sources/tail/worker_registry.h"

#include <mutex>

#include "logging/logger.h"

namespace qcla::tail {

void InMemoryRegistry::Add(const std::string& name) {
  std::unique_lock lock(mu_);
  LOG_TRACE("Adding {} to worker registry", name);
  workers_[name] = true;
}

bool InMemoryRegistry::Exists(const std::string& name) const {
  std::shared_lock lock(mu_);
  return workers_.contains(name);
}

void InMemoryRegistry::Remove(const std::string& name) {
  std::unique_lock lock(mu_);
  LOG_TRACE("Removing {} from worker registry", name);
  // Erasing a name that is absent does nothing.
  workers_.erase(name);
}

}  // namespace qcla::tail
