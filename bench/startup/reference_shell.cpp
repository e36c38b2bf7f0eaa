// The reference of the start-up benchmark: a bare shell program that opens one
// window on the address given as its argument, with the same generated
// configuration as the client and nothing else (no logging, settings,
// accounts or tasks).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quilo_app_config/assets.hpp"
#include "quilo_app_config/generated_context.hpp"
#include "quilo_shell/app.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: startup_reference URL WEB-DATA-FOLDER\n");
    return 2;
  }
  const std::string url = argv[1];
  QuiloRuzorur::shell::AppBuilder builder;
  builder.web_data_folder(argv[2]).setup([url](const QuiloRuzorur::shell::AppHandle& app) {
    return app.create_window(QuiloRuzorur::shell::WindowBuilder("login", url))
        .map([](const QuiloRuzorur::shell::Window&) {});
  });
  auto app = std::move(builder).build(
      QuiloRuzorur::build_generated_context_on_helper_thread(QuiloRuzorur::settings_ui_assets())
          .value());
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().full_text().c_str());
    return 1;
  }
  auto code = app->run();
  return code ? *code : 1;
}
