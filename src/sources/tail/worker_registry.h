// WorkerRegistry: names of running workers. The tail workers remove their
// path on every way out; nothing adds to it, so it normally stays empty and
// Remove only writes its TRACE line.
//
// Thread-safety: InMemoryRegistry is safe to use from any thread. Its lock is
// never taken while the server's queue lock is held.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>

namespace qcla::tail {

class WorkerRegistry {
 public:
  virtual ~WorkerRegistry() = default;
  virtual void Add(const std::string& name) = 0;
  virtual bool Exists(const std::string& name) const = 0;
  virtual void Remove(const std::string& name) = 0;
};

class InMemoryRegistry final : public WorkerRegistry {
 public:
  void Add(const std::string& name) override;
  bool Exists(const std::string& name) const override;
  void Remove(const std::string& name) override;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, bool> workers_;
};

}  // namespace qcla::tail
