/*
 * Builds a plain text report on the client, its accounts and the active sync engine, and offers it
 * as text, on the clipboard or inside a debug archive. All three commands go through
 * diagnostics_report(), so what is kept out of the report there stays out of each of them. The
 * report reads settings, running accounts and engine status one after another, not as one
 * snapshot. Server URLs pass through without_password(), and for tokens only their presence is
 * written.
 */
#include "quilo_ruzorur/commands/diagnostics.hpp"

#include <string>
#include <unordered_set>

#include "families.hpp"
#include "quilo_ruzorur/commands/frame.hpp"
#include "quilo_ruzorur/token_store.hpp"
#include "zavo_core/text.hpp"
#include "zavo_core/version.hpp"

namespace QuiloRuzorur::commands {
namespace {

using zavo_core::time::Timestamp;
using zavo_core::time::UtcSuffix;

// The report names the platform the client is made for and the processor
// architecture of this build.
constexpr std::string_view kPlatform = "macos";
#if defined(__x86_64__)
constexpr std::string_view kArchitecture = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArchitecture = "aarch64";
#elif defined(__i386__)
constexpr std::string_view kArchitecture = "x86";
#else
// Keeps the report buildable on processors that the branches above do not name.
constexpr std::string_view kArchitecture = "unknown";
#endif

std::string flag(bool on) { return on ? "true" : "false"; }

// A missing time reads as "nie", so the report line is present even before the first sync or poll.
std::string time_or_never(const std::optional<Timestamp>& time) {
  return time ? zavo_core::time::format_rfc3339(*time, UtcSuffix::PlusZero) : "nie";
}

// True only when loading succeeded and produced a token: a failed load and an absent token look
// the same in the report. A loader in the sources replaces the real token store.
bool has_token(const ReportSources& sources, const std::string& account_id) {
  auto token = sources.load_token ? sources.load_token(account_id)
                                  : QuiloRuzorur::settings::load_token(account_id);
  return token && token->has_value();
}

}  // namespace

std::string without_password(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto start = scheme_end + 3;
  // The search begins behind the scheme's own slashes, which would otherwise end the authority at
  // once.
  auto end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  const auto authority = url.substr(start, end - start);
  // The last @ separates user part and host, so a password that contains an @ is masked as a
  // whole: u:p@q@host becomes u:***@host.
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  // Looks only in front of the @, so the colon of a port, as in bob@host:8080, is not taken for
  // the start of a password.
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string shown(url.substr(0, start + colon + 1));
  shown += "***";
  shown += url.substr(start + at);
  return shown;
}

std::string diagnostics_report(context::AppContext& context, const ReportSources& sources) {
  const auto settings = context.settings.get();
  // Holds the ids of accounts that have a runtime, copied out here so the loop over the settings
  // below can look them up.
  std::unordered_set<std::string> running;
  context.accounts.with([&](const auto& accounts) {
    for (const auto& [id, runtime] : accounts) running.insert(id);
  });

  std::string out;
  const auto line = [&out](std::string_view label, std::string_view value = {}) {
    out += label;
    out += value;
    out += '\n';
  };
  // The clock pointer is used without a test, so the sources must always carry one.
  const Timestamp now = sources.clock->now();
  const Timestamp whole_seconds{std::chrono::seconds(now.floor_seconds())};

  line("Quilo Ruzorur \u2014 Diagnose");
  line("Version:   ", zavo_core::version::kVersionText);
  line("System:    ", std::string(kPlatform) + " " + std::string(kArchitecture));
  line("Zeitpunkt: ", zavo_core::time::format_rfc3339(whole_seconds, UtcSuffix::Z));
  line("");
  line("Konten (", std::to_string(settings.accounts.size()) + "):");
  for (const auto& account : settings.accounts) {
    const bool active = settings.active_account && *settings.active_account == account.id;
    line("  - ", account.label + (active ? " [aktiv]" : " [inaktiv]"));
    line("    Server:  ", without_password(account.api_base_url));
    line("    Ordner:  ", zavo_core::text::lossy_utf8(account.sync_root.native()));
    line("    Token:   ", has_token(sources, account.id) ? "vorhanden" : "FEHLT");
    // Running comes from the runtime map and paused from the settings; the two are independent, so
    // "true (pausiert)" is a possible value.
    line("    L\u00e4uft:   ",
         flag(running.count(account.id) != 0) + (account.paused ? " (pausiert)" : ""));
  }

  const auto engine = context.active_engine.get();
  line("");
  // Without an engine there is no status to read, so the report ends here and is still a valid
  // answer.
  if (!engine) {
    line("Sync: keine Engine aktiv (kein gekoppeltes Konto?)");
    return out;
  }
  const auto status = engine->status();
  line("Sync (aktives Konto):");
  line("  Zustand:      ", status.paused ? "pausiert" : "l\u00e4uft");
  line("  Angemeldet:   ", flag(status.auth_ok));
  line("  Offene Jobs:  ", std::to_string(status.pending_jobs));
  line("  Elemente:     ", std::to_string(status.items_synced));
  line("  Cursor:       ", std::to_string(status.cursor));
  line("  Letzter Sync: ", time_or_never(status.last_sync_at));
  line("  Letzter Poll: ", time_or_never(status.last_poll_at));
  line("  Letzter Fehler: ", status.last_error.value_or("keiner"));
  if (status.safety.tripped_alert) line("  Schutz ausgel\u00f6st: ", *status.safety.tripped_alert);
  return out;
}

tl::expected<std::string, std::string> copy_diagnostics(context::AppContext& context,
                                                        const Desktop& desktop,
                                                        const ReportSources& sources) {
  std::string report = diagnostics_report(context, sources);
  // A clipboard failure becomes the answer and the report is dropped, so a returned report has
  // been handed to the clipboard.
  if (auto copied = desktop.write_clipboard(report); !copied) {
    return tl::unexpected(error_text(copied.error()));
  }
  return report;
}

tl::expected<std::string, std::string> create_debug_archive(context::AppContext& context,
                                                            const Desktop& desktop,
                                                            const ReportSources& sources) {
  const std::string report = diagnostics_report(context, sources);
  // The callback may hold the desktop by reference because write_debug_archive() calls it before
  // returning and does not keep it.
  return write_debug_archive(report, *sources.clock, [&desktop](const std::string& path) {
    // Showing the archive is a courtesy: the answer is the same without it.
    (void)desktop.reveal_item(path);
  });
}

namespace detail {

namespace {

Reply text_reply(const tl::expected<std::string, std::string>& answer) {
  if (!answer) return reject(answer.error());
  return nlohmann::ordered_json(*answer);
}

}  // namespace

void plug_diagnostics_commands(CommandRegistry& registry) {
  // The report itself cannot be rejected, so it is wrapped directly; the other two can fail and go
  // through text_reply().
  registry.plug("diagnostics_text", [](const Invocation& call) -> Reply {
    return nlohmann::ordered_json(diagnostics_report(call.context));
  });
  registry.plug("copy_diagnostics", [](const Invocation& call) {
    return text_reply(copy_diagnostics(call.context, call.desktop));
  });
  registry.plug("create_debug_archive", [](const Invocation& call) {
    return text_reply(create_debug_archive(call.context, call.desktop));
  });
}

}  // namespace detail

}  // namespace QuiloRuzorur::commands
