// GLib, GObject and the indicator library keep process-lifetime allocations
// that they never free; added to the shared exemptions of zavo_gui_test_env.
extern "C" const char* zavo_gui_test_extra_leaks();
extern "C" const char* zavo_gui_test_extra_leaks() {
  return "leak:libgio-2.0.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libayatana-appindicator3.so\n"
         "leak:libdbusmenu-glib.so\n";
}
