#include "quilo_ruzorur/passkey.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "zavo_core/text.hpp"

namespace QuiloRuzorur::passkey {
namespace {

// How often a wait looks at its clock: an injected clock moves without
// telling anybody.
constexpr std::chrono::milliseconds kClockLook{50};

// A one-shot channel of one outcome. The report context owns the sending
// side; the wait holds the state too, so a late send lands in a state that
// nobody reads any more and is dropped with it.
struct Slot {
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<CeremonyOutcome> outcome;
  bool closed = false;  // the sending side is gone
};

class ReportContext {
 public:
  explicit ReportContext(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  ReportContext(const ReportContext&) = delete;
  ReportContext& operator=(const ReportContext&) = delete;
  // Destroyed unsent: the wait sees the channel closed.
  ~ReportContext() {
    {
      std::lock_guard lock(slot_->mutex);
      slot_->closed = true;
    }
    slot_->arrived.notify_all();
  }
  void send(CeremonyOutcome outcome) {
    std::lock_guard lock(slot_->mutex);
    if (!slot_->outcome) slot_->outcome = std::move(outcome);
  }

 private:
  std::shared_ptr<Slot> slot_;
};

std::optional<std::string> owned(const char* text) {
  if (text == nullptr) return std::nullopt;
  return zavo_core::text::lossy_utf8(text);
}

CeremonyOutcome failed(std::string message) { return {std::nullopt, "failed", std::move(message)}; }

}  // namespace

CeremonyOutcome run_ceremony(CeremonyKind kind, std::string_view options, void* anchor,
                             const CeremonyDeps& deps) {
  if (options.find('\0') != std::string_view::npos) return failed("Options contain a NUL byte");
  const std::string text(options);
  auto slot = std::make_shared<Slot>();
  auto* context = new ReportContext(slot);
  deps.run(kind == CeremonyKind::Registration ? 1 : 0, text.c_str(), anchor, on_ceremony_result,
           context);

  const auto deadline = deps.clock->steady_now() + deps.limit;
  std::unique_lock lock(slot->mutex);
  for (;;) {
    if (slot->outcome) return std::move(*slot->outcome);
    if (slot->closed) return failed("Ceremony ended without a result");
    const auto now = deps.clock->steady_now();
    if (now >= deadline) return failed("Ceremony timed out");
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    slot->arrived.wait_for(lock, std::min<std::chrono::nanoseconds>(left, kClockLook));
  }
}

void on_ceremony_result(void* context, const char* response, const char* error,
                        const char* message) noexcept {
  std::unique_ptr<ReportContext> box(static_cast<ReportContext*>(context));
  if (!box) return;
  try {
    box->send(CeremonyOutcome{owned(response), owned(error), owned(message)});
  } catch (...) {
    // Out of memory while copying: the wait then reads a closed channel.
  }
}

nlohmann::ordered_json bridge_result(const CeremonyOutcome& outcome) {
  nlohmann::ordered_json reply;
  reply["success"] = outcome.response.has_value();
  if (outcome.response) reply["response"] = *outcome.response;
  if (outcome.error) reply["error"] = *outcome.error;
  if (outcome.message) reply["message"] = *outcome.message;
  return reply;
}

}  // namespace QuiloRuzorur::passkey
