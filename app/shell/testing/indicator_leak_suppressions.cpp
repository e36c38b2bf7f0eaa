// GLib, GObject, GLib's D-Bus and the indicator library keep process-lifetime
// allocations that they never free; added to the shared exemptions of
// zavo_gui_test_env by the test programs that make indicators.
extern "C" const char* zavo_gui_test_extra_leaks();
extern "C" const char* zavo_gui_test_extra_leaks() {
  return "leak:libgio-2.0.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libayatana-appindicator3.so\n"
         "leak:libdbusmenu-glib.so\n";
}
