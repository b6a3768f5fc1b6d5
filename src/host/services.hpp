#pragma once
// Shared services registered once at start-up and found by their type.
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace host {

class ServiceRegistry {
 public:
  // Registers the one service of type T; a second registration of the same type is refused.
  template <class T>
  bool manage(std::shared_ptr<T> service) {
    std::lock_guard lock(mutex_);
    return services_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(service))).second;
  }

  // Puts `service` in place of the registered one of type T (a desktop route wrapping the default).
  template <class T>
  void replace(std::shared_ptr<T> service) {
    std::lock_guard lock(mutex_);
    services_.insert_or_assign(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(service)));
  }

  // The service of type T, or nullptr when none is registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = services_.find(std::type_index(typeid(T)));
    if (it == services_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> services_;
};

}  // namespace host
