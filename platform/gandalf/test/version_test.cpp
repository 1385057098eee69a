/*
 * Checks that gandalf reports a version string that is not empty.
 */
#include <gtest/gtest.h>

#include "gandalf/gan_version.h"

TEST(GanVersion, Reported) { EXPECT_STRNE(gan_version_string(), ""); }
