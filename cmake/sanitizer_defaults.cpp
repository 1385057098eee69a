// Default sanitizer options for test and fuzz binaries. The sanitizer runtimes call these hooks at
// start-up; an environment variable of the same name still overrides them.
// Leaks and races inside third-party runtimes (Mesa, PoCL, Qt, FFmpeg, fontconfig) are suppressed
// by library name only: our own code is never suppressed.
extern "C" {
__attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1";
}
__attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1";
}
__attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libLLVM\n"
         "leak:libgallium\n"
         "leak:swrast_dri\n"
         "leak:libGLX_mesa\n"
         "leak:libEGL_mesa\n"
         "leak:libglapi\n"
         "leak:libpocl\n"
         "leak:libOpenCL\n"
         "leak:libfontconfig\n"
         "leak:libQt5Core\n"
         "leak:libavcodec\n"
         "leak:libavformat\n";
}
__attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return "halt_on_error=1";
}
__attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
  return "race:libQt5Core\n"
         "race:libQt5Concurrent\n"
         "race:libpocl\n"
         "race:libtbb\n";
}
}

#include <cstdlib>

// Mesa's software rasteriser draws on the calling thread in tests, and its shader cache is off (a
// caller's setting is kept): their threads, still alive at exit (the cache's writer whenever a
// shader is new, as on a fresh machine), crash LeakSanitizer's exit-time tracer after every test
// has passed. Tests then also leave no cache behind.
namespace {
[[maybe_unused]] const bool kRasteriserOnCallingThread = setenv("LP_NUM_THREADS", "0", 0) == 0;
[[maybe_unused]] const bool kNoShaderCache = setenv("MESA_SHADER_CACHE_DISABLE", "true", 0) == 0;
}
