// The leak checker's suppressions for the window tests of this folder.

// fontconfig keeps its cache for the life of the process on purpose; the leak
// checker would report it at exit of every test that drew text.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\n";
}
