// The diagnostics report and the debug archive that the settings window hands
// to support.
//
//   std::string text = diagnostics_report(context);          // German plain text
//   auto copied = copy_diagnostics(context, desktop);       // the text, or the rejection
//   auto path = create_debug_archive(context, desktop);     // the path, or the rejection
//
// The report shows whether an account has a token, never the token, and
// writes a base URL's password as "***". Each call builds a new report: it
// copies the settings, the opened account ids and the active engine one lock
// at a time, reads the tokens and the engine's status with no lock held.
//
// The archive is a ZIP file in the user's Downloads folder (never created;
// without a home folder the application data folder) with "diagnostics.txt"
// and every log file of the "logs" folder under "logs/". Its work is blocking
// file I/O: run it on the task pool.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "quilo_ruzorur/commands/desktop.hpp"
#include "quilo_ruzorur/context.hpp"
#include "zavo_core/result.hpp"
#include "zavo_core/time.hpp"

namespace QuiloRuzorur::commands {

// What the report reads besides the context; tests replace both.
struct ReportSources {
  // "Zeitpunkt:" is this clock's now.
  const zavo_core::time::Clock* clock = &zavo_core::time::system_clock();
  // The token lookup of one account id.
  std::function<zavo_core::Result<std::optional<std::string>>(std::string_view)> load_token;
};

// The report text; never fails (what cannot be read shows as a value).
[[nodiscard]] std::string diagnostics_report(context::AppContext& context,
                                             const ReportSources& sources = {});

// The text of a base URL for display: a password in its user-info becomes
// "***"; everything else stays as written.
[[nodiscard]] std::string without_password(std::string_view url);

// The archive's file name for the local time of `now`:
// "quiloconnect-debug-YYYYmmdd-HHMMSS.zip".
[[nodiscard]] std::string debug_archive_name(zavo_core::time::Timestamp now);

// Shows the written archive in the file manager; its outcome is ignored.
using RevealArchive = std::function<void(const std::string& path)>;

// Writes the debug archive holding `report` and the log files, reveals it,
// and yields its path as text (joined, not resolved). A failure to write it
// yields "Archiv konnte nicht erstellt werden: " and the failing step's text;
// a file already created stays.
[[nodiscard]] tl::expected<std::string, std::string> write_debug_archive(
    const std::string& report, const zavo_core::time::Clock& clock, const RevealArchive& reveal);

// The report, put on the clipboard; the clipboard's failure text otherwise.
[[nodiscard]] tl::expected<std::string, std::string> copy_diagnostics(
    context::AppContext& context, const Desktop& desktop, const ReportSources& sources = {});

// A new report packed into the debug archive, revealed through the desktop.
[[nodiscard]] tl::expected<std::string, std::string> create_debug_archive(
    context::AppContext& context, const Desktop& desktop, const ReportSources& sources = {});

}  // namespace QuiloRuzorur::commands
