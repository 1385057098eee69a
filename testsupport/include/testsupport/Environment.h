// What the test run asks of the machine. ctest sets DORVIX_REQUIRE_GL=1 for every test, so a test
// that cannot get an OpenGL context fails there; run by hand elsewhere it may skip.
#pragma once

#include <cstdlib>
#include <cstring>

namespace dorvixtest {

inline bool glRequired() {
  const char* v = std::getenv("DORVIX_REQUIRE_GL");
  return v && *v && std::strcmp(v, "0") != 0;
}

}  // namespace dorvixtest
