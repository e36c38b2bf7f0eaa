// Changes made to files and folders on the local disk, as the engine takes
// them in: the event type, the channel that carries events to the run loop,
// and the test whether a mapping's exclusion patterns cover a path.
//
//   auto [sender, receiver] = local_change_channel();
//   sender.send(LocalChange::Removed{"/r/Docs/a.txt"});
//   // the run loop hands each event to Engine::on_fs_event
//
// The start-up keeps no sender, so in the client as shipped no event
// arrives; local edits reach the server through the file-provider socket.
#pragma once

#include <filesystem>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "zavo_core/channel.hpp"
#include "zavo_sync/doorbell.hpp"
#include "zavo_sync/settings.hpp"

namespace zavo_sync::engine {

class LocalChange {
 public:
  // A file appeared (handled like Modified).
  struct Created {
    std::filesystem::path path;
    friend bool operator==(const Created&, const Created&) = default;
  };
  // A file's content changed: upload it when it is a regular file.
  struct Modified {
    std::filesystem::path path;
    friend bool operator==(const Modified&, const Modified&) = default;
  };
  // A file went away: its deletion reaches the server through the safety.
  struct Removed {
    std::filesystem::path path;
    friend bool operator==(const Removed&, const Removed&) = default;
  };
  // A file or folder was renamed or moved.
  struct Renamed {
    std::filesystem::path from;
    std::filesystem::path to;
    friend bool operator==(const Renamed&, const Renamed&) = default;
  };

  using Variant = std::variant<Created, Modified, Removed, Renamed>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> LocalChange(V&& variant)
      : variant_(std::forward<V>(variant)) {}  // NOLINT: implicit by design

  [[nodiscard]] const Variant& variant() const { return variant_; }

  friend bool operator==(const LocalChange&, const LocalChange&) = default;

 private:
  Variant variant_;
};

class LocalChangeReceiver;

// The sending end; copies share the channel, which counts as closed for the
// receiver once the last copy is gone. Sending never blocks; it yields false
// (the event dropped) when the receiver is gone.
class LocalChangeSender {
 public:
  bool send(LocalChange change) const;

 private:
  friend std::pair<LocalChangeSender, LocalChangeReceiver> local_change_channel();
  explicit LocalChangeSender(zavo_core::Channel<LocalChange>::Sender sender)
      : sender_(std::move(sender)) {}
  zavo_core::Channel<LocalChange>::Sender sender_;
};

// The receiving end; move-only, thread-safe.
class LocalChangeReceiver {
 public:
  LocalChangeReceiver(LocalChangeReceiver&&) noexcept = default;
  LocalChangeReceiver& operator=(LocalChangeReceiver&&) noexcept = default;
  LocalChangeReceiver(const LocalChangeReceiver&) = delete;
  LocalChangeReceiver& operator=(const LocalChangeReceiver&) = delete;
  ~LocalChangeReceiver() = default;

  struct Received {
    std::optional<LocalChange> change;
    bool closed = false;  // nothing queued and every sender gone
  };
  // The oldest queued event, without waiting.
  [[nodiscard]] Received try_recv();

  // From now on every send and the close of the channel also ring `bell`.
  void attach(Doorbell bell);

 private:
  friend std::pair<LocalChangeSender, LocalChangeReceiver> local_change_channel();
  explicit LocalChangeReceiver(zavo_core::Channel<LocalChange>::Receiver receiver)
      : receiver_(std::move(receiver)) {}
  zavo_core::Channel<LocalChange>::Receiver receiver_;
};

// A new, open, unbounded channel.
[[nodiscard]] std::pair<LocalChangeSender, LocalChangeReceiver> local_change_channel();

// True when an enabled mapping whose root covers `path` (whole components:
// /a/b covers /a/b/c, not /a/bc) has an exclusion pattern that matches the
// part of `path` below that root. A pattern is taken without its leading and
// trailing "/"; one with an inner "/" matches that relative path and what
// lies below it, one without matches any single component. Comparisons are
// exact and case-sensitive, on text with invalid UTF-8 replaced.
[[nodiscard]] bool is_locally_excluded(const std::filesystem::path& path,
                                       const std::vector<EngineMapping>& mappings);

}  // namespace zavo_sync::engine
