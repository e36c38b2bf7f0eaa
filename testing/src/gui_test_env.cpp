// The preamble of every test binary that opens real windows under Xvfb,
// linked into each of them as an object library (so the symbols below are
// always kept):
// - the leak-check exemptions for the libraries that keep process-lifetime
//   allocations they never free: GTK, fontconfig, the accessibility bus and
//   WebKit, plus any a binary adds through `zavo_gui_test_extra_leaks`;
// - no accessibility bus and no GPU compositing, which a virtual display
//   does not have, set before any test starts.
#include <cstdlib>
#include <cstring>

extern "C" const char* __lsan_default_suppressions();
extern "C" const char* zavo_gui_test_extra_leaks();

// A binary whose libraries leak more (GLib's own caches, the indicator
// library) defines this to return its further "leak:<library>\n" lines; the
// others keep the leak checks on those libraries.
extern "C" __attribute__((weak)) const char* zavo_gui_test_extra_leaks() { return ""; }

extern "C" const char* __lsan_default_suppressions() {
  static constexpr const char kShared[] =
      "leak:libfontconfig.so\n"
      "leak:libdbus-1.so\n"
      "leak:libatk-bridge-2.0.so\n"
      "leak:libgtk-3.so\n"
      "leak:libgdk-3.so\n"
      "leak:libwebkit2gtk-4.1.so\n"
      "leak:libjavascriptcoregtk-4.1.so\n";
  // Built without allocating: the leak checker may ask before anything else
  // in the process is set up.
  static char list[1024];
  if (list[0] == '\0') {
    std::strncat(list, kShared, sizeof(list) - 1);
    std::strncat(list, zavo_gui_test_extra_leaks(), sizeof(list) - 1 - std::strlen(list));
  }
  return list;
}

namespace {
const bool kTestEnvironment = [] {
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  return true;
}();
}  // namespace
