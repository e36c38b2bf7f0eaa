// The engine in a process of its own, for the end-to-end fault loop: the
// test spawns it, drives it one step at a time and may kill it with SIGKILL
// between any two of its steps. Its store connections carry the SQL
// functions zavo_fault_kill(), which kills the process at once, and
// zavo_fault_tick(write) (fault_budget.hpp), so triggers the test puts into the
// database can end it at the n-th store write.
//
//   engine_child <base url> <token> <database> <sync root> <clock ns>
//
// Commands, one a line on stdin; each is answered on fd 3 once done:
//   sync                      a sync-now: poll and drain     -> "ok"
//   advance <seconds>         the manual clock moves on       -> "ok"
//   upload <path> <item|-> <folder|->   upload_now            -> "ok" / "err <text>"
//   quit                      shutdown, exit 0
#include <signal.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "fault_budget.hpp"
#include "zavo_api/client.hpp"
#include "zavo_state/store.hpp"
#include "zavo_sync/engine.hpp"

namespace {

using namespace zavo_sync::engine;

void kill_now(sqlite3_context* context, int, sqlite3_value**) {
  ::kill(::getpid(), SIGKILL);
  sqlite3_result_null(context);
}

int add_kill_function(sqlite3* db, const char**, const struct sqlite3_api_routines*) {
  return sqlite3_create_function(db, "zavo_fault_kill", 0, SQLITE_UTF8, nullptr, kill_now, nullptr,
                                 nullptr);
}

void reply(const std::string& line) {
  const std::string out = line + "\n";
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(3, out.data() + done, out.size() - done);
    if (n <= 0) std::_Exit(3);
    done += static_cast<std::size_t>(n);
  }
}

std::optional<std::string> optional_arg(const std::string& text) {
  if (text == "-") return std::nullopt;
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: engine_child <base url> <token> <database> <sync root> <clock ns>\n";
    return 2;
  }
  spdlog::set_default_logger(spdlog::stderr_logger_mt("engine_child"));
  spdlog::set_level(spdlog::level::err);
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(add_kill_function));
  zavo_sync::engine::testing::add_fault_tick_to_every_connection();

  zavo_core::time::ManualClock clock(
      zavo_core::time::Timestamp{std::chrono::nanoseconds{std::stoll(argv[5])}});
  auto api = zavo_api::client::ApiClient::create(argv[1], argv[2]);
  auto store = zavo_state::store::Store::open(argv[3], clock);
  if (!api || !store) {
    std::cerr << "engine_child: cannot open the client or the store\n";
    return 2;
  }

  EngineSettings settings;
  settings.sync_root = argv[4];
  settings.mirror_contents = true;
  EngineMapping whole_account;
  whole_account.id = "all";
  whole_account.local_path = argv[4];
  settings.mappings = {whole_account};
  auto [engine, commands] =
      Engine::create(*api, *store, settings, EngineEnvironment{&clock, [] { return 0.5; }});
  auto [no_sender, local_changes] = local_change_channel();
  Doorbell bell;
  std::thread loop([&, &engine = engine, commands = std::move(commands),
                    changes = std::move(local_changes)]() mutable {
    engine.run(std::move(commands), std::move(changes), bell);
  });
  bell.wait_idle();
  reply("ready");

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "sync") {
      engine.sync_now();
      bell.wait_idle();
      reply("ok");
    } else if (command == "advance") {
      long long seconds = 0;
      words >> seconds;
      clock.advance(std::chrono::seconds(seconds));
      bell.ring();
      bell.wait_idle();
      reply("ok");
    } else if (command == "upload") {
      std::string path, item, folder;
      words >> std::quoted(path) >> item >> folder;
      auto uploaded = engine.upload_now(path, optional_arg(item), optional_arg(folder));
      reply(uploaded ? "ok" : "err " + uploaded.error().text());
    } else if (command == "quit") {
      break;
    } else {
      reply("err unknown command");
    }
  }
  engine.shutdown();
  loop.join();
  return 0;
}
