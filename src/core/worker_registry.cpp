/*
 * Keeps a set of worker names behind a shared mutex: Add and Remove lock it exclusively, Exists
 * shares it. Adding a name twice keeps a single entry.
 */
#include "core/worker_registry.h"

#include <mutex>

#include "logging/logger.h"

namespace qcla {

void InMemoryRegistry::Add(const std::string& name) {
  std::unique_lock lock(mu);
  LOG_TRACE("Adding {} to worker registry", name);
  workers[name] = true;
}

bool InMemoryRegistry::Exists(const std::string& name) const {
  std::shared_lock lock(mu);
  return workers.contains(name);
}

void InMemoryRegistry::Remove(const std::string& name) {
  std::unique_lock lock(mu);
  LOG_TRACE("Removing {} from worker registry", name);
  workers.erase(name);
}

}  // namespace qcla
