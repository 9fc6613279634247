// Linked into the tests that drive the presenter: leak reports carry whole
// stacks, so that the suppressions, which name only the GUI libraries, also
// see those libraries behind what they have cairo's X backend allocate for a
// display (kept until exit) and behind what fontconfig and Pango allocate.
// A slow unwind at every allocation costs: the programs without the presenter
// keep the fast one.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}
