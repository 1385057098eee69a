// The per-context backend: its utilities, and a backend without a context.
#include <gtest/gtest.h>

#include "GPU/Common/CommonBackend.h"
#include "gpu_env.h"

namespace {

// Compares the shared backend with the context it was built on, then builds one from a null
// context, which must construct normally and report its utilities as empty.
TEST(CommonBackend, HoldsTheUtilitiesOfItsContext)
{
    GPU::CommonBackendCL& backend = gputest::backend();
    EXPECT_TRUE(backend.matteUtils());
    EXPECT_TRUE(backend.imageUtils());
    EXPECT_TRUE(backend.bufferUtils());
    EXPECT_TRUE(backend.imageProc());
    EXPECT_EQ(backend.deviceName(), gputest::context()->deviceName());
    EXPECT_FALSE(backend.deviceName().isEmpty());
    EXPECT_EQ(backend.platformIndex, gputest::context()->platformIndex());
    EXPECT_EQ(backend.folder, QStringLiteral(":/GPU/Common/CL"));
}

TEST(CommonBackend, WithoutAContextItHasNoUtilities)
{
    GPU::CommonBackendCL none(nullptr);
    EXPECT_FALSE(none.matteUtils());
    EXPECT_FALSE(none.imageUtils());
    EXPECT_FALSE(none.bufferUtils());
    EXPECT_FALSE(none.imageProc());
    EXPECT_FALSE(none.isGLBackend());
    EXPECT_FALSE(none.isMetalBackend());
    // OpenCL platforms are indexed from 0, so -1 cannot be mistaken for one.
    EXPECT_EQ(none.platformIndex, -1);
}

}  // namespace
