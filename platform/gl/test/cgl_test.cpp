/*
 * Exercises pixel formats, contexts and frame buffers against a real surfaceless EGL display, so
 * the tests need one to pass. Context tests cover sharing, per-thread ownership, locking and
 * reference counts; frame buffer tests clear to a known colour and compare what is read back. The
 * current context is thread state that outlives a test body, so tests must leave none current:
 * some check for null or expect creation to fail without a context.
 */
#include "gl/CGL.h"
#include "gl/Framebuffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <thread>

namespace {

// Mixes flags with valued attributes, so it also checks that 24 and 128 are consumed as values and
// not parsed as attributes. At 128 / 4 = 32 bits per channel the texture format must be
// GL_RGBA32F.
TEST(CGLPixelFormat, DescribesWhatWasChosen) {
  const CGLPixelFormatAttribute attrs[] = {kCGLPFAPBuffer, kCGLPFAAccelerated, kCGLPFAClosestPolicy,
                                           kCGLPFANoRecovery, kCGLPFADepthSize,
                                           static_cast<CGLPixelFormatAttribute>(24), kCGLPFAColorSize,
                                           static_cast<CGLPixelFormatAttribute>(128), kCGLPFAColorFloat,
                                           kCGLPFAEnd};
  CGLPixelFormatObj pix = nullptr;
  GLint n = 0;
  ASSERT_EQ(CGLChoosePixelFormat(attrs, &pix, &n), kCGLNoError);
  ASSERT_EQ(n, 1);
  GLint v = 0;
  EXPECT_EQ(CGLDescribePixelFormat(pix, 0, kCGLPFAColorSize, &v), kCGLNoError);
  EXPECT_EQ(v, 128);
  CGLDescribePixelFormat(pix, 0, kCGLPFADepthSize, &v);
  EXPECT_EQ(v, 24);
  CGLDescribePixelFormat(pix, 0, kCGLPFAColorFloat, &v);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(CGLPixelFormatColorInternalFormat(pix), static_cast<GLenum>(GL_RGBA32F));
  EXPECT_EQ(CGLDestroyPixelFormat(pix), kCGLNoError);
}

TEST(CGLPixelFormat, RefusesUnknownAttributesAndSizes) {
  CGLPixelFormatObj pix = nullptr;
  // Starts at 7 so that the 0 expected below proves the call reset it.
  GLint n = 7;
  const CGLPixelFormatAttribute bogus[] = {static_cast<CGLPixelFormatAttribute>(999), kCGLPFAEnd};
  EXPECT_EQ(CGLChoosePixelFormat(bogus, &pix, &n), kCGLBadAttribute);
  EXPECT_EQ(pix, nullptr);
  EXPECT_EQ(n, 0);
  // 40 is a well-formed value but not one of the accepted colour sizes, hence a bad pixel format
  // rather than a bad attribute.
  const CGLPixelFormatAttribute odd[] = {kCGLPFAColorSize, static_cast<CGLPixelFormatAttribute>(40), kCGLPFAEnd};
  EXPECT_EQ(CGLChoosePixelFormat(odd, &pix, &n), kCGLBadPixelFormat);
  EXPECT_EQ(CGLChoosePixelFormat(odd, nullptr, &n), kCGLBadValue);
}

TEST(CGLContext, IsACompatibilityProfileOnMesa) {
  std::string err;
  cgl::Context ctx = cgl::Context::create(8, 24, nullptr, &err);
  ASSERT_TRUE(ctx) << err;
  std::string description = cgl::rendererDescription(ctx.get());
  EXPECT_NE(description.find("Compatibility Profile"), std::string::npos) << description;
  EXPECT_EQ(CGLGetCurrentContext(), nullptr) << "describing must not leave the context current";
  // Immediate mode and selection mode exist in this profile.
  cgl::ContextScope scope(ctx.get());
  ASSERT_TRUE(scope.ok());
  GLint mode = 0;
  glGetIntegerv(GL_RENDER_MODE, &mode);
  EXPECT_EQ(mode, GL_RENDER);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST(CGLContext, SharesObjectsWithTheGivenContextOnly) {
  cgl::Context a = cgl::Context::create(8);
  ASSERT_TRUE(a);
  // Deliberately a different depth from a: sharing must not depend on matching pixel formats.
  cgl::Context b = cgl::Context::create(32, 0, a.get());
  cgl::Context c = cgl::Context::create(8);
  ASSERT_TRUE(b);
  ASSERT_TRUE(c);
  EXPECT_EQ(CGLGetShareGroup(a.get()), CGLGetShareGroup(b.get()));
  EXPECT_NE(CGLGetShareGroup(a.get()), CGLGetShareGroup(c.get()));
  EXPECT_TRUE(CGLContextIsFloat(b.get()));
  EXPECT_FALSE(CGLContextIsFloat(a.get()));

  GLuint tex = 0;
  {
    cgl::ContextScope s(a.get());
    glGenTextures(1, &tex);
    // Generating only reserves the name; binding creates the texture object, and glIsTexture is
    // false until then.
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    // Completes the work in a before b looks at the shared object.
    glFinish();
  }
  {
    cgl::ContextScope s(b.get());
    EXPECT_TRUE(glIsTexture(tex));
  }
  {
    cgl::ContextScope s(c.get());
    EXPECT_FALSE(glIsTexture(tex));
  }
}

TEST(CGLContext, CurrentContextIsPerThreadAndScopesRestore) {
  cgl::Context a = cgl::Context::create(8);
  cgl::Context b = cgl::Context::create(8);
  ASSERT_EQ(CGLSetCurrentContext(a.get()), kCGLNoError);
  {
    cgl::ContextScope s(b.get());
    EXPECT_EQ(CGLGetCurrentContext(), b.get());
  }
  EXPECT_EQ(CGLGetCurrentContext(), a.get());

  // A non-null marker, so the null expected later shows that the thread really wrote its answer.
  // The two errors below likewise start at the opposite of what is expected.
  CGLContextObj seenOnOtherThread = reinterpret_cast<CGLContextObj>(1);
  CGLError stealA = kCGLNoError, takeB = kCGLBadContext;
  // At this point a is still current on the main thread, while b was given up when the scope
  // ended, so the thread must fail on the first and succeed on the second.
  std::thread t([&] {
    seenOnOtherThread = CGLGetCurrentContext();
    stealA = CGLSetCurrentContext(a.get());
    takeB = CGLSetCurrentContext(b.get());
    // Gives b up before the thread ends; otherwise b would stay marked as owned by a thread that
    // no longer exists.
    CGLSetCurrentContext(nullptr);
  });
  t.join();
  EXPECT_EQ(seenOnOtherThread, nullptr);
  EXPECT_EQ(stealA, kCGLBadContext) << "a context is current on one thread at a time";
  EXPECT_EQ(takeB, kCGLNoError);
  EXPECT_EQ(CGLGetCurrentContext(), a.get());
  // Leaves the thread without a current context for the tests that follow.
  EXPECT_EQ(CGLSetCurrentContext(nullptr), kCGLNoError);
}

TEST(CGLContext, LockIsRecursiveAndExcludesOtherThreads) {
  cgl::Context a = cgl::Context::create(8);
  ASSERT_EQ(CGLLockContext(a.get()), kCGLNoError);
  // The second lock would deadlock on a plain mutex. It also means two unlocks are needed before
  // the other thread can proceed.
  ASSERT_EQ(CGLLockContext(a.get()), kCGLNoError);
  std::atomic<bool> started{false}, acquired{false};
  std::thread t([&] {
    started = true;
    CGLLockContext(a.get());
    acquired = true;
    CGLUnlockContext(a.get());
  });
  while (!started) std::this_thread::yield();
  // Since the lock is held, acquired cannot be true however the threads are timed, so a correct
  // lock does not fail here by chance.
  EXPECT_FALSE(acquired) << "the other thread must wait while this one holds the lock";
  CGLUnlockContext(a.get());
  CGLUnlockContext(a.get());
  t.join();
  EXPECT_TRUE(acquired);
  EXPECT_EQ(CGLLockContext(nullptr), kCGLBadContext);
}

TEST(CGLContext, RetainCounting) {
  cgl::Context a = cgl::Context::create(8);
  // Creation must leave exactly one reference, held by the wrapper; a copy adds one and gives it
  // back when it goes out of scope.
  EXPECT_EQ(CGLGetContextRetainCount(a.get()), 1u);
  {
    cgl::Context copy = a;
    EXPECT_EQ(CGLGetContextRetainCount(a.get()), 2u);
  }
  EXPECT_EQ(CGLGetContextRetainCount(a.get()), 1u);
}

// One colour precision to test. bits is per colour channel, not depth buffer bits, which the test
// fixes at 24.
struct DepthCase {
  int bits;
  GLenum format;
  float value;      // written by a clear
  float tolerance;  // what the format keeps of it
};

class CGLFramebufferDepth : public ::testing::TestWithParam<DepthCase> {};

TEST_P(CGLFramebufferDepth, ClearsAndReadsBackAtItsPrecision) {
  const DepthCase c = GetParam();
  cgl::Context ctx = cgl::Context::create(c.bits, 24);
  ASSERT_TRUE(ctx);
  // Declared before the frame buffer so it is destroyed after it: the buffer's destructor needs
  // the context current to delete its GL objects.
  cgl::ContextScope s(ctx.get());
  cgl::Framebuffer fb;
  // The format is left to the context, so this also checks the path from bits per channel to
  // texture format. An uneven 5 by 3 size would show swapped dimensions or padded rows.
  ASSERT_TRUE(fb.createForCurrentContext(5, 3, 24)) << fb.error();
  EXPECT_EQ(fb.internalFormat(), c.format);
  fb.bind();
  glClearColor(c.value, 1.0f - c.value, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  std::vector<float> px = fb.readRGBAFloat();
  ASSERT_EQ(px.size(), 5u * 3u * 4u);
  // Steps one RGBA pixel at a time, checking red against the case's tolerance and alpha, which is
  // exact at 1 in each format.
  for (size_t i = 0; i < px.size(); i += 4) {
    EXPECT_NEAR(px[i], c.value, c.tolerance);
    EXPECT_NEAR(px[i + 3], 1.0f, 1e-6);
  }
}

// Tolerances follow each format's step. In 8 bits 0.3 * 255 = 76.5, so the stored level is half a
// step of 1/255 away. Half floats near 0.3 are about 0.00024 apart, well within 0.001. The 32-bit
// value has more digits than a half float can hold, so a 16-bit buffer would fail it.
INSTANTIATE_TEST_SUITE_P(BitsPerChannel, CGLFramebufferDepth,
                         ::testing::Values(DepthCase{8, GL_RGBA8, 0.3f, 0.5f / 255.0f},
                                           DepthCase{16, GL_RGBA16F, 0.3f, 1e-3f},
                                           DepthCase{32, GL_RGBA32F, 0.123456789f, 1e-7f}),
                         [](const auto& info) { return std::to_string(info.param.bits) + "bit"; });

// A fixed-point buffer would clamp these to 1 and 0, so 2.5 and -1 coming back proves float
// storage. It also covers the rectangle target and a buffer without depth.
TEST(CGLFramebuffer, FloatBuffersKeepValuesAboveOne) {
  cgl::Context ctx = cgl::Context::create(32);
  cgl::ContextScope s(ctx.get());
  cgl::Framebuffer fb;
  ASSERT_TRUE(fb.create(2, 2, GL_RGBA32F, 0, GL_TEXTURE_RECTANGLE_ARB)) << fb.error();
  fb.bind();
  glClearColor(2.5f, -1.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  std::vector<float> px = fb.readRGBAFloat();
  EXPECT_FLOAT_EQ(px[0], 2.5f);
  EXPECT_FLOAT_EQ(px[1], -1.0f);
}

TEST(CGLFramebuffer, RefusesWithoutContextOrSize) {
  cgl::Framebuffer fb;
  // The size is valid here, so the refusal can only come from the missing context; the later call
  // has a context and fails on its zero width.
  EXPECT_FALSE(fb.create(4, 4, GL_RGBA8));
  EXPECT_EQ(fb.error(), "no current OpenGL context");
  cgl::Context ctx = cgl::Context::create(8);
  cgl::ContextScope s(ctx.get());
  EXPECT_FALSE(fb.create(0, 4, GL_RGBA8));
}

}  // namespace
