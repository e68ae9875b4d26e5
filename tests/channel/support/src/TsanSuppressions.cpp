// libstdc++ drops exception_ptr references with atomics it was not built to
// report to ThreadSanitizer, so an error made on one thread and read on
// another looks like a race when the last reference goes. Linked into the
// suites that hand errors across threads.
extern "C" const char* __tsan_default_suppressions() {
  return "race:std::__exception_ptr::exception_ptr::_M_release\n";
}
