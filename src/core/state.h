// The application handle every command and thread reaches the state through.
// Each module keeps its own state type in its own folder; the handle holds
// one instance of each for its whole life, made on first use, so the
// dispatcher and the modules below never see another module's state.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace desktop {

namespace platform {
class Shell;
}

class App {
 public:
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // Latest made goes first.
  ~App() {
    while (!states_.empty()) states_.pop_back();
  }

  // The one instance of `T` (default-constructed); its constructor must not
  // reach other states.
  template <class T>
  T& state() {
    std::lock_guard l(mu_);
    for (auto& s : states_)
      if (s.key == &key<T>) return *static_cast<T*>(s.value.get());
    states_.push_back({&key<T>, std::make_shared<T>()});
    return *static_cast<T*>(states_.back().value.get());
  }

  // Set by the host before the first command can arrive.
  platform::Shell* shell = nullptr;

 private:
  template <class T>
  static inline const char key = 0;

  struct Slot {
    const void* key;
    std::shared_ptr<void> value;
  };
  std::mutex mu_;
  std::vector<Slot> states_;
};

}  // namespace desktop
