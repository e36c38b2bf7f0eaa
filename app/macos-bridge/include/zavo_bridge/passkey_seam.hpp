// The inside of zavo_passkey_run, for tests: the passkey provider it asks and
// the queue it treats as the main thread. The C interface has no such knobs.
//
//   zavo_bridge::passkey::install(fake_platform, thread_queue);
//   ...
//   zavo_bridge::passkey::install(nullptr, nullptr);   // back to normal
//
// By default the provider is the system's (on Linux a stand-in without one)
// and the main queue is the GLib default main context, which the window
// shell's loop runs on the main thread. The anchor is a GObject there (the
// calling window's toplevel) and is kept with a reference.
#pragma once

#include <functional>
#include <memory>

#include "zavo_platform/passkey.hpp"

namespace zavo_bridge::passkey {

// Runs posted work one piece after the other on one thread, in order.
class MainQueue {
 public:
  virtual ~MainQueue() = default;
  // Any thread; never runs `work` inline.
  virtual void post(std::function<void()> work) = 0;
};

// How an anchor is kept alive while a ceremony may present over it.
struct AnchorOwnership {
  void* (*retain)(void* anchor) = nullptr;  // null: the anchor is not retained
  void (*release)(void* anchor) = nullptr;
};

// Replaces the provider, the main queue and the anchor ownership for later
// calls; null (or an empty ownership) restores the default. Calls already
// queued keep what they started with.
void install(std::shared_ptr<zavo_platform::passkey::PasskeyPlatform> platform,
             std::shared_ptr<MainQueue> queue, AnchorOwnership ownership = {});

}  // namespace zavo_bridge::passkey
