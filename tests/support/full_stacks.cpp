// Linked into tests that run the GTK thread: leak reports carry whole stacks,
// so that the suppressions, which name only the GUI libraries, also see those
// libraries behind what fontconfig and Pango allocate for them.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}
