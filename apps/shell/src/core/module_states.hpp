#pragma once
// The states that modules keep for the life of the application (the sign-in state, the telemetry queue
// and its upload loop), held by their type so that core, which every module builds on, names none of
// them. A module finds its own with state.modules.get<SessionState>().
#include <memory>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace zrv {

class ModuleStates {
 public:
  ModuleStates() = default;
  ModuleStates(const ModuleStates&) = default;
  ModuleStates(ModuleStates&&) = default;
  ModuleStates& operator=(const ModuleStates&) = default;
  ModuleStates& operator=(ModuleStates&&) = default;
  // Released last-set first, as members are: a state set later (the telemetry loop) may lean on one
  // set before it (the queue).
  ~ModuleStates() {
    while (!states_.empty()) states_.pop_back();
  }

  // The state of type T; null when none was set.
  template <class T>
  std::shared_ptr<T> get() const {
    for (const auto& [type, value] : states_)
      if (type == std::type_index(typeid(T))) return std::static_pointer_cast<T>(value);
    return nullptr;
  }

  // Sets (or replaces) the state of type T, and returns it.
  template <class T>
  std::shared_ptr<T> set(std::shared_ptr<T> value) {
    for (auto& [type, held] : states_)
      if (type == std::type_index(typeid(T))) {
        held = value;
        return value;
      }
    states_.emplace_back(std::type_index(typeid(T)), value);
    return value;
  }

 private:
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states_;
};

}  // namespace zrv
