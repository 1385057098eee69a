# Shared build rules: sanitizers, ccache, and one way to declare libraries, tests, benchmarks and fuzzers.
include_guard(GLOBAL)

option(DORVIX_BUILD_TESTS "Build the test suites" ON)
option(DORVIX_BUILD_BENCH "Build the benchmarks" ON)
option(DORVIX_WERROR "Treat compiler warnings in our own code as errors" OFF)
set(DORVIX_SANITIZE "" CACHE STRING "Sanitizers for our own code (address;undefined or thread)")
set(DORVIX_FUZZ_SECONDS 20 CACHE STRING "How long each fuzz target runs inside the test suite")

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

if(DORVIX_SANITIZE)
  list(JOIN DORVIX_SANITIZE "," _dorvix_san)
  add_compile_options(-fsanitize=${_dorvix_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_dorvix_san})
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
# Every target of this tree is ours; third-party code comes in as imported targets and is not affected.
if(DORVIX_WERROR)
  add_compile_options(-Werror)
endif()

enable_testing()
if(DORVIX_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(DORVIX_BUILD_BENCH)
  find_package(benchmark QUIET)
endif()
# `make bench` builds this one target, which depends on every benchmark binary.
add_custom_target(dorvix_benches)

# Sanitizer options and third-party suppressions are compiled into every test binary
# (cmake/sanitizer_defaults.cpp), so a test behaves the same under ctest, by hand or in a debugger.
set(DORVIX_SANITIZER_DEFAULTS ${CMAKE_CURRENT_LIST_DIR}/sanitizer_defaults.cpp)
set(DORVIX_TEST_ENV "POCL_CACHE_DIR=${CMAKE_BINARY_DIR}/pocl-cache")

# dorvix_add_tests(<target> LABEL <label> SOURCES ... [LIBS ...] [TSAN] [NO_EXIT_LEAK_CHECK] [LOCK <name>])
# One gtest binary; every test case becomes a ctest entry carrying the library's label.
# NO_EXIT_LEAK_CHECK: for binaries whose third-party runtimes keep threads alive at exit (PoCL), where
# LeakSanitizer's exit-time stop-the-world tracer can crash under load after every test passed.
# LOCK: the binary's tests never run at the same time as each other (a shared on-disk cache that the
# third-party runtime does not guard against concurrent writers, such as PoCL's kernel cache).
function(dorvix_add_tests target)
  cmake_parse_arguments(T "TSAN;NO_EXIT_LEAK_CHECK" "LABEL;LOCK" "SOURCES;LIBS" ${ARGN})
  if(NOT DORVIX_BUILD_TESTS)
    return()
  endif()
  add_executable(${target} ${T_SOURCES} ${DORVIX_SANITIZER_DEFAULTS})
  target_link_libraries(${target} PRIVATE ${T_LIBS} dorvix_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE DORVIX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                                DORVIX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # gtest_discover_tests flattens list-valued properties, so each property holds one value;
  # ctest -L takes a regular expression, so "<label>-tsan" still matches "-L <label>".
  set(label ${T_LABEL})
  set(modification "DORVIX_REQUIRE_GL=set:1")
  set(lock)
  if(T_LOCK)
    set(lock RESOURCE_LOCK ${T_LOCK})
  endif()
  if(T_NO_EXIT_LEAK_CHECK)
    set(modification "ASAN_OPTIONS=set:detect_leaks=0")
  endif()
  if(T_TSAN)
    set(label ${T_LABEL}-tsan)
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${label}" ENVIRONMENT "${DORVIX_TEST_ENV}" TIMEOUT 600
               ENVIRONMENT_MODIFICATION "${modification}" ${lock})
endfunction()

# dorvix_add_bench(<target> SOURCES ... [LIBS ...]) — Google Benchmark, run by `make bench`.
function(dorvix_add_bench target)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT DORVIX_BUILD_BENCH OR NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${target} ${B_SOURCES})
  target_link_libraries(${target} PRIVATE ${B_LIBS} benchmark::benchmark)
  add_dependencies(dorvix_benches ${target})
endfunction()

# dorvix_add_fuzzer(<target> SOURCES ... [LIBS ...] [CORPUS dir] [SECONDS n])
# A libFuzzer entry point (LLVMFuzzerTestOneInput). Under clang it links libFuzzer; under gcc it links
# a small driver that replays the corpus and then mutates it, deterministically, for a bounded time.
function(dorvix_add_fuzzer target)
  cmake_parse_arguments(F "" "LABEL;CORPUS;SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT DORVIX_BUILD_TESTS)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS ${DORVIX_FUZZ_SECONDS})
  endif()
  add_executable(${target} ${F_SOURCES} ${DORVIX_SANITIZER_DEFAULTS})
  target_link_libraries(${target} PRIVATE ${F_LIBS} dorvix_testsupport)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    set(run ${target} -max_total_time=${F_SECONDS} -rss_limit_mb=2048 ${F_CORPUS})
  else()
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/fuzz_driver.cpp)
    set(run ${target} --seconds=${F_SECONDS} ${F_CORPUS})
  endif()
  add_test(NAME ${target} COMMAND ${run})
  set_tests_properties(${target} PROPERTIES LABELS "${F_LABEL};fuzz" ENVIRONMENT "${DORVIX_TEST_ENV}"
                       TIMEOUT 900)
endfunction()

# dorvix_bundle_info(<bundle> <identifier> <executable>): the Info.plist the hosts read from a plug-in bundle.
function(dorvix_bundle_info bundle identifier executable)
  file(WRITE ${bundle}/Contents/Info.plist
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
       "<key>CFBundleIdentifier</key><string>${identifier}</string>"
       "<key>CFBundleExecutable</key><string>${executable}</string>"
       "<key>CFBundleShortVersionString</key><string>${DORVIX_PLUGIN_VERSION}</string>"
       "<key>EffectsSearchPaths</key><array><string>Dorvix/Effects</string></array>"
       "<key>RendererReinitPeriod</key><integer>0</integer></dict></plist>\n")
endfunction()

# dorvix_plugin_bundle(<target> BUNDLE <dir> IDENTIFIER <id> SOURCES ... WHOLE <library>)
# The plug-in built once more around one area's library (all of it linked in) with a test's or demo's
# handles, laid out as a bundle the reference host loads.
function(dorvix_plugin_bundle target)
  cmake_parse_arguments(P "" "BUNDLE;IDENTIFIER;WHOLE" "SOURCES" ${ARGN})
  add_library(${target} MODULE ${P_SOURCES})
  target_link_libraries(${target} PRIVATE dorvix_registration "$<LINK_LIBRARY:WHOLE_ARCHIVE,${P_WHOLE}>")
  set_target_properties(${target} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${P_BUNDLE}/Contents/Linux)
  dorvix_bundle_info(${P_BUNDLE} ${P_IDENTIFIER} ${target})
endfunction()
