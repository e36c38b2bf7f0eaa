// One process-wide, replaceable shared value (the runtime, the file-provider
// port), reachable from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace QuiloRuzorur::context::detail {

template <class T>
class ProcessSlot {
 public:
  // Never destroyed: threads may still use the value while the process exits.
  static ProcessSlot& instance() {
    static auto* slot = new ProcessSlot();
    return *slot;
  }

  void install(std::shared_ptr<T> value) {
    std::shared_ptr<T> previous;  // released after the unlock
    std::lock_guard lock(mutex_);
    previous = std::exchange(value_, std::move(value));
  }

  // The installed value; `make_default()` when there is none.
  template <class MakeDefault>
  std::shared_ptr<T> get(MakeDefault make_default) {
    std::lock_guard lock(mutex_);
    if (!value_) value_ = make_default();
    return value_;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<T> value_;
};

}  // namespace QuiloRuzorur::context::detail
