// The settings UI in the real window (WebKitGTK, run under a display): the
// time from showing the `settings` window on the built-in UI to its first
// rendered overview, beside the time from showing a window on a blank page
// to that page's completed load, alternating, medians over the runs. The
// commands the page polls answer at once with fixed replies, so the figure
// is the page's and the shell's own cost.
//
//   xvfb-run -a build/release/bench/settings-ui/settings_ui_window_bench [runs]
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quilo_app_config/assets.hpp"
#include "quilo_app_config/generated_context.hpp"
#include "quilo_shell/app.hpp"
#include "zavo_bench/busy.hpp"

namespace {

using nlohmann::json;
using QuiloRuzorur::shell::AppHandle;
using QuiloRuzorur::shell::CommandCall;
using QuiloRuzorur::shell::CommandReply;
using QuiloRuzorur::shell::CommandTable;
using QuiloRuzorur::shell::HandlerThread;
using QuiloRuzorur::shell::Window;
using QuiloRuzorur::shell::WindowBuilder;
using Clock = std::chrono::steady_clock;

// Builds the command table main hands to the app builder. The values are made once here and every
// handler returns a ready copy, so a poll from the page costs no file, network or service work.
CommandTable instant_replies() {
  // nlohmann::json reads a braced list of pairs whose first elements are strings as an object, so
  // this becomes an object with six keys, not an array of arrays.
  const json settings = {{"api_base_url", "http://127.0.0.1:8787/"},
                         {"sync_root", "/home/nutzer/Quilo Ruzorur"},
                         {"poll_interval_secs", 60},
                         {"paired", true},
                         {"files_path", "/home/nutzer/Quilo Ruzorur"},
                         {"files_path_is_managed", false}};
  const json status = json::parse(R"({"running": true, "paused": false, "last_error": null,
    "pending_jobs": 0, "cursor": 42, "last_poll_at": null, "last_sync_at": null,
    "items_synced": 10, "bytes_transferred": 0, "auth_ok": true, "offline": false,
    "current_transfer": null, "open_conflicts": 0, "pending_folder_decisions": 0,
    "safety": {"started_at": null, "in_initial_grace": false, "pending_deletes": 0,
               "recent_propagated_deletes": 0, "tripped_alert": null}})");
  CommandTable table;
  // The lambda borrows `table` by reference, which is fine as it is called just within this
  // function. The handler it registers captures `value` by copy, because it runs long after the
  // locals here are gone.
  const auto answer = [&table](const char* name, json value) {
    table.add(name, HandlerThread::Main,
              [value](const AppHandle&, const CommandCall&) { return CommandReply(value); });
  };
  answer("get_settings", settings);
  answer("get_status", status);
  answer("get_activity_log", json::array());
  answer("bridge_get_env", {{"is_dev", false}, {"platform", "macos"}, {"version", "0.3.0"}});
  return table;
}

// State of one benchmark run, held by shared_ptr: the pending callbacks keep it alive between
// event loop turns, and main reads the samples from it once the loop has ended.
struct Bench {
  Bench(AppHandle handle, QuiloRuzorur::WindowDefinition window, int count)
      : app(std::move(handle)), settings_window(std::move(window)), runs(count) {}
  AppHandle app;
  QuiloRuzorur::WindowDefinition settings_window;
  int runs;
  // Round 0 is the warm-up. The count goes up once per settings and blank pair, at the end of
  // measure_blank, so both halves of a pair see the same number.
  int round = 0;
  std::vector<double> overview_ms;
  std::vector<double> blank_ms;
};

// Asks the page `probe` every millisecond until it answers true, then calls
// `done` with the time since `start`.
void wait_for(const Window& window, std::string probe, Clock::time_point start,
              std::function<void(double)> done) {
  // The answer arrives in a callback, so the event loop keeps running between tries. A failed
  // evaluation or a non-boolean answer counts as "not yet", as the page may still be loading.
  window.evaluate(probe, [window, probe, start, done](const zavo_core::Result<json>& value) {
    if (value && value->is_boolean() && value->get<bool>()) {
      done(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      return;
    }
    // g_timeout_add takes a plain function and one pointer, so the captured state moves to the
    // heap and travels as that pointer.
    auto* again = new std::function<void()>(
        [window, probe, start, done] { wait_for(window, probe, start, done); });
    g_timeout_add(
        1,
        [](gpointer data) -> gboolean {
          // Takes ownership back from the timer, so the closure is freed after its single call.
          const std::unique_ptr<std::function<void()>> next(
              static_cast<std::function<void()>*>(data));
          (*next)();
          // Makes the timer one-shot; a further try sets up its own through wait_for.
          return G_SOURCE_REMOVE;
        },
        again);
  });
}

// Sorts its own copy and needs at least one value. For an even count it takes the upper middle:
// with 4 values, index 2, the third smallest.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Declared ahead because next_round and measure_blank call each other in turn.
void next_round(const std::shared_ptr<Bench>& bench);

void measure_blank(const std::shared_ptr<Bench>& bench) {
  // Created hidden, so that building the window falls before the clock starts and the figure
  // covers show to loaded, as for the settings window.
  auto blank = bench->app.create_window(
      WindowBuilder("blank", "about:blank").with_visible(false).with_inner_size(800, 600));
  if (!blank) {
    std::fprintf(stderr, "blank window: %s\n", blank.error().full_text().c_str());
    bench->app.exit(1);
    return;
  }
  const Window window = *blank;
  const auto start = Clock::now();
  (void)window.show();
  wait_for(window, "document.readyState === 'complete' && location.href === 'about:blank'", start,
           [bench, window](double ms) {
             if (bench->round > 0) bench->blank_ms.push_back(ms);
             (void)window.close();
             // Must precede next_round, which decides by this number whether to stop.
             ++bench->round;
             next_round(bench);
           });
}

void next_round(const std::shared_ptr<Bench>& bench) {
  // With 15 runs, rounds 0 to 15 are played and round 16 ends the app: 16 rounds, 15 of them
  // counted.
  if (bench->round > bench->runs) {
    bench->app.exit(0);
    return;
  }
  auto settings =
      bench->app.create_window(WindowBuilder(bench->settings_window).with_visible(false));
  if (!settings) {
    std::fprintf(stderr, "settings window: %s\n", settings.error().full_text().c_str());
    bench->app.exit(1);
    return;
  }
  const Window window = *settings;
  const auto start = Clock::now();
  (void)window.show();
  wait_for(window, "document.querySelector('.main-card') !== null", start,
           [bench, window](double ms) {
             // the first round warms the web process and is not counted
             if (bench->round > 0) bench->overview_ms.push_back(ms);
             (void)window.close();
             measure_blank(bench);
           });
}

}  // namespace

int main(int argc, char** argv) {
  zavo_bench::take_busy_option(argc, argv);
  // atoi gives 0 for text that is no number, which max raises to 1, so at least one counted round
  // follows the warm-up.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  const auto web_data = std::filesystem::temp_directory_path() /
                        ("quilo-settings-ui-bench-" + std::to_string(::getpid()));
  auto context =
      QuiloRuzorur::build_generated_context_on_helper_thread(QuiloRuzorur::settings_ui_assets())
          .value();
  std::shared_ptr<Bench> bench;
  QuiloRuzorur::WindowDefinition settings_window;
  for (const auto& window : context.configuration.app.windows) {
    if (window.label == "settings") settings_window = window;
  }
  // The settings definition is copied out above, since clearing destroys the originals. The rounds
  // then create their windows themselves.
  context.configuration.app.windows.clear();

  QuiloRuzorur::shell::AppBuilder builder;
  builder.web_data_folder(web_data).invoke_handler(instant_replies());
  auto app = std::move(builder).build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().full_text().c_str());
    return 1;
  }
  bench = std::make_shared<Bench>(app->handle(), settings_window, runs);
  // Ready starts the first round; from there the callbacks chain the rounds until one calls exit,
  // whose code is checked below.
  auto code = app->run([bench](const AppHandle&, const QuiloRuzorur::shell::RunEvent& event) {
    if (event.kind == QuiloRuzorur::shell::RunEventKind::Ready) next_round(bench);
  });
  // With an error_code, a failed removal doesn't throw and leaves the result as it is.
  std::error_code ignored;
  std::filesystem::remove_all(web_data, ignored);
  // The empty check guards median, which indexes into its values. After exit code 0 both lists
  // have the same length, so testing one is enough.
  if (!code || *code != 0 || bench->overview_ms.empty()) return 1;
  const double overview = median(bench->overview_ms);
  const double blank = median(bench->blank_ms);
  std::printf("real window, show to first rendered overview: median %.1f ms (%d runs)\n", overview,
              runs);
  std::printf("real window, show to a loaded blank page:      median %.1f ms\n", blank);
  // The difference of the two medians, not the median of the differences per round.
  std::printf("difference: %.1f ms\n", overview - blank);
  return 0;
}
