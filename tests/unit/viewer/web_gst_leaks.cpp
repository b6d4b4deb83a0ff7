// GLib allocates process-wide state from its library constructor and never
// frees it; the leak checker reports that block, and GLib's frames carry no
// frame pointers, so only the library itself can be named. Allocations made
// through GLib (GStreamer's objects included) are excused in this binary.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\n";
}
