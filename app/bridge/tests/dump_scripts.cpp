// Prints the exact script texts the web windows run, as one JSON object, for
// the JavaScript tests: the bridge script of a release and of a development
// build, and the version check.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "quilo_ruzorur/bridge.hpp"
#include "quilo_ruzorur/webwindow.hpp"

int main() {
  using namespace QuiloRuzorur;
  const nlohmann::json scripts = {
      {"release", bridge::init_script(bridge::PASSKEY_ENTRIES, "macos", "0.3.0", false)},
      {"development", bridge::init_script(bridge::PASSKEY_ENTRIES, "macos", "0.3.0", true)},
      {"version_check", std::string(webwindow::kVersionCheckScript)},
  };
  std::fputs(scripts.dump().c_str(), stdout);
  return 0;
}
