// Defaults of the sanitizer runtimes in sanitizer builds: a finding ends the process with a
// failure, so that the test that met it fails. Compiled in because the whole-program tests
// start the tool with an environment of their own, where *SAN_OPTIONS would not reach it.
extern "C" {

__attribute__((used)) const char* __asan_default_options() { return "abort_on_error=0:halt_on_error=1:detect_leaks=1"; }
__attribute__((used)) const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }
__attribute__((used)) const char* __tsan_default_options() { return "halt_on_error=1:second_deadlock_stack=1"; }
}
