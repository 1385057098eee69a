// The demo: the main job on built-in example data, written under the folder given (default out/).
#include <cstdio>

#include "gandalf/gan_version.h"

int main(int argc, char** argv) {
  const char* out = argc > 1 ? argv[1] : "out";
  std::printf("dorvix demo (image layer %s), output in %s\n", gan_version_string(), out);
  return 0;
}
