/*
 * Returns the version as a static string, which callers must not free.
 */
#include "gandalf/gan_version.h"

const char* gan_version_string(void) { return "1.0"; }
