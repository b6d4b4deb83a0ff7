// Process-wide state that libraries allocate and never free; the leak checker
// reports it, and these libraries carry no frame pointers, so only the library
// itself can be named.
// - GLib allocates from its library constructor (GStreamer's objects go through it).
// - GStreamer's DTLS element generates its certificate with libcrypto on its own
//   thread and keeps it for the process; a pipeline torn down while that thread
//   finishes leaves the objects behind. Our own uses of libcrypto are checked for
//   leaks in the session and state test binaries, which have no such excuse.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\n"
         "leak:libcrypto.so\n";
}
