// ThreadSanitizer suppressions built into every test executable of a thread
// sanitizer build. libstdc++ is not built with the sanitizer, so the atomic
// reference count of an exception_ptr is invisible to it: an error that one thread
// stored in a result slot and others rethrew looks like a race when its last
// holder frees it. Only that free is suppressed.
extern "C" const char* __tsan_default_suppressions() {
  return "race:std::__exception_ptr::exception_ptr::_M_release\n";
}
