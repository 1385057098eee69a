// Device buffers, uploads, content keys and the retry on exhausted device memory.
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "GPU/CLBuffer.h"
#include "GPU/Callbacks.h"
#include "GPU/Common/CLUpload.h"
#include "GPU/Common/UtilsBase.h"
#include "GPU/Exception.h"
#include "GPU/KeyedImage.h"
#include "common/QuillonTypes.h"
#include "gpu_env.h"

namespace {

using GPU::CLBuffer;
using Modes = GPU::CLBufferModes;

// Exercises the device-memory layer on a live OpenCL context: transfers and their size checks,
// content keys that save repeated uploads, kernel layouts, homography updates, and the retry when
// device memory runs out. Most tests share the context from gputest. Two of them replace entries
// in the call table behind bufferCalls() to count or fail OpenCL calls, and put the real ones back
// at the end, since the table outlives the test. The retry tests build a context of their own
// whose handler records each request.
TEST(Buffers, TypesModesAndRoundTrips)
{
    // The position in this table is the type id, so renumbering the types breaks it; 13 is the
    // first id past the end and must throw.
    const size_t sizes[] = {1, 4, 1, 2, 2, 4, 4, 8, 4, 8, 16, 16, 8};
    for (int t = 0; t <= 12; ++t) EXPECT_EQ(GPU::clTypeSizeBytes(t), sizes[t]);
    EXPECT_THROW(GPU::clTypeSizeBytes(13), GPU::Exception);
    // Modes 0, 1 and 2 map to CL_MEM_READ_ONLY (4), CL_MEM_WRITE_ONLY (2) and CL_MEM_READ_WRITE
    // (1). Sharing adds CL_MEM_ALLOC_HOST_PTR (0x10), so mode 2 becomes 0x11.
    const cl_mem_flags flags[2][3] = {{0x4, 0x2, 0x1}, {0x14, 0x12, 0x11}};
    for (int share = 0; share < 2; ++share)
        for (int mode = 0; mode < 3; ++mode) EXPECT_EQ(GPU::toClMemFlags(share, mode), flags[share][mode]);
    EXPECT_THROW(GPU::toClMemFlags(0, 3), GPU::Exception);

    GPU::Context* ctx = gputest::context().get();
    std::vector<float> values(1000);
    std::iota(values.begin(), values.end(), -3.5f);
    CLBuffer a(values.size(), GPU::CL_TYPE_FLOAT, Modes::ReadWrite, ctx);
    ASSERT_NE(a.host(), nullptr);
    EXPECT_EQ(a.byteSize(), 4000u);
    a.setHostData(values.data());
    ASSERT_EQ(a.writeToDevice(), CL_SUCCESS);
    // Unlike a, a host-accessible buffer keeps no host copy: host() is null until map() and null
    // again after unmap(), so a pointer taken in between must not be kept.
    CLBuffer b(values.size(), GPU::CL_TYPE_FLOAT, Modes::ReadWrite, Modes::HostAccessible, ctx);
    EXPECT_EQ(b.host(), nullptr);
    ASSERT_EQ(b.copyFromGPUBuffer(&a), CL_SUCCESS);
    ASSERT_EQ(b.map(), CL_SUCCESS);
    EXPECT_EQ(std::memcmp(b.host(), values.data(), 4000), 0);
    EXPECT_EQ(b.unmap(), CL_SUCCESS);
    EXPECT_EQ(b.host(), nullptr);

    // Equal byte sizes copy whatever the element types; unequal ones refuse.
    GPU::CLBufferT<cl_float4> wide(250, Modes::ReadWrite, 0, ctx);
    // 250 elements of 16 bytes match 1000 floats of 4 bytes: both sides are 4000 bytes.
    EXPECT_EQ(wide.copyFromGPUBuffer(&a), CL_SUCCESS);
    ASSERT_EQ(wide.readFromDevice(), CL_SUCCESS);
    EXPECT_EQ(std::memcmp(wide.host(), values.data(), 4000), 0);
    // One float fewer makes 3996 bytes against 4000, enough to refuse the copy.
    CLBuffer shorter(999, GPU::CL_TYPE_FLOAT, Modes::ReadWrite, ctx);
    try {
        shorter.copyFromGPUBuffer(&a);
        FAIL();
    } catch (const GPU::Exception& e) {
        EXPECT_EQ(e.detail(), QStringLiteral("Buffer sizes unequal"));
    }
    // Transfers larger than the buffer are refused instead of overrunning it.
    std::vector<float> big(2000);
    // The request is 8000 bytes against a buffer of 4000, refused in both directions.
    EXPECT_EQ(a.write(big.data(), big.size() * 4), CL_INVALID_VALUE);
    EXPECT_EQ(a.read(big.data(), big.size() * 4), CL_INVALID_VALUE);

    // An empty buffer holds no device object and transfers nothing.
    CLBuffer empty(0, GPU::CL_TYPE_INT, Modes::ReadWrite, ctx);
    EXPECT_EQ(empty.mem(), nullptr);
    EXPECT_EQ(empty.writeToDevice(), CL_SUCCESS);
}

TEST(Buffers, ImagesMustHoldTheBufferBytes)
{
    GPU::Context* ctx = gputest::context().get();
    Gan_Image* small = gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 4, 4);
    Gan_Image* large = gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 8, 8);
    ASSERT_TRUE(small && large);
    GPU::CLBuffer2DMask mask(8, 8, ctx);
    EXPECT_EQ(mask.width(), 8u);
    EXPECT_EQ(mask.height(), 8u);
    // The image holds 16 bytes and the mask needs 64: a write would read past the image, and a
    // read would write past it.
    EXPECT_EQ(mask.writeImage(small), CL_INVALID_VALUE);
    EXPECT_EQ(mask.readImage(small), CL_INVALID_VALUE);
    std::memset(large->pix_data_ptr, 7, large->pix_data_size);
    EXPECT_EQ(mask.writeImage(large), CL_SUCCESS);
    // Clearing the image between write and read proves that the 7 found in its last byte, index
    // 63, came back from the device.
    std::memset(large->pix_data_ptr, 0, large->pix_data_size);
    EXPECT_EQ(mask.readImage(large), CL_SUCCESS);
    EXPECT_EQ(static_cast<unsigned char*>(large->pix_data_ptr)[63], 7);
    GPU::CLBuffer2DMask tiny(2, 2, ctx);
    // Here the mismatch is the other way round: 64 image bytes do not fit a mask of 4.
    EXPECT_EQ(tiny.writeImageRows(large), CL_INVALID_VALUE);
    gan_image_free(small);
    gan_image_free(large);
}

TEST(Buffers, KeyedWritesTransferOncePerKey)
{
    // Static, so that the lambda below can count without a capture.
    static int writes = 0;
    auto& calls = GPU::testing::bufferCalls();
    const auto original = calls.writeBuffer;
    calls.writeBuffer = [](cl_command_queue q, cl_mem m, cl_bool b, size_t o, size_t n, const void* p, cl_uint e,
                           const cl_event* w, cl_event* ev) {
        ++writes;
        // Forwards to the real call, so the buffer is truly filled while being counted.
        return clEnqueueWriteBuffer(q, m, b, o, n, p, e, w, ev);
    };
    GPU::Context* ctx = gputest::context().get();
    Gan_Image* raw = gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 16, 16);
    ASSERT_NE(raw, nullptr);
    Vnt::GanImageCPtr frame(raw);
    MVT::KeyedImage keyed(frame);
    CLBuffer buffer(256, GPU::CL_TYPE_UCHAR, Modes::ReadOnly, ctx);
    writes = 0;
    EXPECT_EQ(buffer.writeKeyedImage(keyed), CL_SUCCESS);
    // A second KeyedImage over the same frame carries the same key, so this write succeeds without
    // a transfer.
    EXPECT_EQ(buffer.writeKeyedImage(MVT::KeyedImage(frame)), CL_SUCCESS);
    EXPECT_EQ(writes, 1);
    EXPECT_TRUE(buffer.contentKey() == keyed.key);
    // Anything else written into the buffer forgets the key.
    const struct {
        const char* what;
        cl_int (*touch)(CLBuffer&);
    } resets[] = {
        {"write", [](CLBuffer& b) { return b.writeToDevice(); }},
        {"read", [](CLBuffer& b) { return b.readFromDevice(); }},
        {"host data", [](CLBuffer& b) {
             std::vector<unsigned char> zeros(256);
             b.setHostData(zeros.data());
             return CL_SUCCESS;
         }},
    };
    for (const auto& r : resets) {
        EXPECT_EQ(r.touch(buffer), CL_SUCCESS) << r.what;
        // The counter restarts after the touch because a touch may itself transfer; only the keyed
        // write that follows should count.
        writes = 0;
        EXPECT_EQ(buffer.writeKeyedImage(keyed), CL_SUCCESS);
        EXPECT_EQ(writes, 1) << r.what;
    }
    // A failed keyed write leaves no key behind.
    calls.writeBuffer = [](cl_command_queue, cl_mem, cl_bool, size_t, size_t, const void*, cl_uint, const cl_event*,
                           cl_event*) -> cl_int { return CL_OUT_OF_RESOURCES; };
    Gan_Image* other = gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 16, 16);
    MVT::KeyedImage second{Vnt::GanImageCPtr(other)};
    EXPECT_EQ(buffer.writeKeyedImage(second), CL_OUT_OF_RESOURCES);
    // If the key stayed after a failure, the next write of that image would be skipped and the
    // buffer would keep the wrong content.
    EXPECT_FALSE(buffer.contentKey().hasData());
    calls.writeBuffer = original;
}

TEST(KeyedImages, KeysFollowTheRecordNotThePixels)
{
    Gan_Image* a = gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 4, 4);
    Gan_Image* b = gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 4, 4);
    Vnt::GanImageCPtr ha(a), hb(b);
    const MVT::KeyedImage first(ha);
    std::memset(a->pix_data_ptr, 9, a->pix_data_size);
    // Overwriting pixels in place leaves the key unchanged, so a buffer already keyed to this
    // image would skip the upload. New content needs a new image record to be noticed.
    EXPECT_TRUE(MVT::KeyedImage(ha).key == first.key);
    EXPECT_FALSE(MVT::KeyedImage(hb).key == first.key);

    const MVT::ImageTrackingData data(ha);
    EXPECT_TRUE(data.image.key == first.key);
    EXPECT_EQ(data.window[0], -1);
    EXPECT_EQ(data.window[3], -1);
}

// A stub whose two clip pointers are the only adjustable part; indexed answers for index 1 alone,
// and every other method returns a constant.
struct Layer : ZR::ILayer {
    const ZR_BaseClipInfo* primary = nullptr;
    const ZR_BaseClipInfo* indexed = nullptr;
    const ZR_BaseClipInfo* primarySourceClipInfo() const override { return primary; }
    const ZR_BaseClipInfo* sourceClipInfo(int index) const override { return index == 1 ? indexed : nullptr; }
    Vnt::HashSHA1 digestAt(const Prm::Context&) const override { return {}; }
    QVector<const ZR::ILayer*> occluders() const override { return {}; }
    bool takesPartAt(const Prm::Context&) const override { return true; }
    bool isExcludedFromOcclusion() const override { return false; }
    int32_t identity() const override { return 0; }
};

TEST(GarbageMatteKeys, OrderAndProxyScale)
{
    ZR_BaseClipInfo clip;
    clip.FrameWidth = 1920;
    clip.FrameHeight = 1080;
    Layer none, fromIndex;
    fromIndex.indexed = &clip;
    EXPECT_EQ(GarbageMatteKey::frameSize(none), (std::pair<int, int>{-1, -1}));
    // With no primary clip the size comes from the clip at index 1; the layer with neither gives
    // -1 by -1.
    EXPECT_EQ(GarbageMatteKey::frameSize(fromIndex), (std::pair<int, int>{1920, 1080}));

    Prm::Context c;
    c.proxyScale = Prm::ProxyScale::Enum(2);
    // The last argument overrides the context's proxy scale, and 0 leaves it in force. With scale
    // 2 in the context, k0 and k2 are therefore equivalent, while k4 sorts after both.
    const GarbageMatteKey k0(fromIndex, c, 0, 0), k2(fromIndex, c, 0, 2), k4(fromIndex, c, 0, 4);
    EXPECT_FALSE(k0 < k2);
    EXPECT_FALSE(k2 < k0);
    EXPECT_TRUE(k0 < k4);
    EXPECT_TRUE(GarbageMatteKey(none, c, 0, 0) < k0);  // width -1 first
    EXPECT_TRUE(k4 < GarbageMatteKey(none, c, 1, 0));  // the discriminator decides first

    // Not-a-number times keep the order strict: after every number, equal among themselves.
    Prm::Context nan = c;
    // A plain < on NaN is false both ways, which would make it equivalent to every time and break
    // the strict weak ordering that sorted containers rely on.
    nan.time = std::nan("");
    const GarbageMatteKey kn(fromIndex, nan, 0, 0);
    EXPECT_TRUE(k0 < kn);
    EXPECT_FALSE(kn < k0);
    EXPECT_FALSE(kn < GarbageMatteKey(fromIndex, nan, 0, 0));

    Prm::Context bad = c;
    // With 0 as the last argument the context's scale is used, and 3 is not an accepted one, so
    // the constructor throws.
    bad.proxyScale = Prm::ProxyScale::Enum(3);
    try {
        GarbageMatteKey key(fromIndex, bad, 0, 0);
        FAIL();
    } catch (const ZR_OperationFailed& e) {
        EXPECT_STREQ(e.what(), "GarbageMatteKey: invalid proxy scale");
        EXPECT_EQ(e.context(), "GarbageMatteKey: invalid proxy scale");
    }
}

TEST(Uploads, HomographiesAndWindowsInTheKernelLayout)
{
    GPU::Context* ctx = gputest::context().get();
    const Gan_Matrix33 identity{1, 0, 0, 0, 1, 0, 0, 0, 1}, h{1, 2, 3, 4, 5, 6, 7, 8, 9};
    auto homographies = GPU::CL::clHomographyBuffer(GPU::Matrix33Vec{identity, h}, ctx);
    ASSERT_EQ(homographies->count(), 2u);
    // Two matrices of three rows, each row padded to four floats, make 24 floats or 96 bytes.
    // Filling with -1 shows that the padding is really written as 0.
    std::vector<float> back(24, -1.0f);
    ASSERT_EQ(homographies->read(back.data(), 96), CL_SUCCESS);
    const std::vector<float> expected{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0};
    EXPECT_EQ(back, expected);
    const Gan_Matrix33_f hf{1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The ninth element lands in the third component of the third row, so the single-precision
    // overload shares the padded layout.
    EXPECT_EQ(GPU::CL::clHomographyBuffer(hf, ctx)->data()[0].rz.s[2], 9.0f);

    const Gan_ImageWindow first{1, 2, 3, 4}, w1{5, 6, 7, 8}, w2{9, 10, 11, 12};
    // The separate first window goes ahead of the list: 1 + 2 windows of four ints are 48 bytes.
    auto windows = GPU::CL::clWindowBuffer(GPU::WindowVec{w1, w2}, &first, ctx);
    ASSERT_EQ(windows->count(), 3u);
    std::vector<int> wback(12);
    ASSERT_EQ(windows->read(wback.data(), 48), CL_SUCCESS);
    EXPECT_EQ(wback, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    // A null window yields a buffer of count 0, not a null pointer.
    EXPECT_EQ(GPU::CL::clWindowBuffer(nullptr, ctx)->count(), 0u);
}

TEST(Homographies, UpdatesAndParametersByModel)
{
    GPU::Context* ctx = gputest::context().get();
    auto increment = [ctx](std::vector<float> d) {
        auto b = std::make_unique<CLBuffer>(d.size(), GPU::CL_TYPE_FLOAT, Modes::ReadOnly, ctx);
        b->setHostData(d.data());
        return b;
    };
    GPU::BufferHomography translation(2, ctx);
    ASSERT_TRUE(translation.applyUpdate(*increment({1, 2})));
    const float* m = translation.matrix();
    EXPECT_EQ(m[2], 1.0f);
    EXPECT_EQ(m[5], 2.0f);
    // The host copy is column-major while matrix() is row-major: the offsets at m[2] and m[5]
    // appear at host indices 6 and 7.
    EXPECT_EQ(static_cast<float*>(translation.host())[6], 1.0f);
    EXPECT_EQ(static_cast<float*>(translation.host())[7], 2.0f);
    // The increment's length must match the model. Three values for this two-parameter model are
    // refused, and the matrix stays as it was.
    EXPECT_FALSE(translation.applyUpdate(*increment({1, 2, 3})));
    EXPECT_EQ(m[2], 1.0f);

    GPU::BufferHomography projective(1, ctx);
    std::vector<float> d(9, 0.0f);
    d[8] = 1.0f;  // h22 becomes 2
    ASSERT_TRUE(projective.applyUpdate(*increment(d)));
    // The host copy keeps the raw sum, 1 + 1 = 2, while matrix() is divided by it: element 8
    // becomes 1 and element 0 becomes 1 / 2 = 0.5.
    EXPECT_EQ(static_cast<float*>(projective.host())[8], 2.0f);
    EXPECT_EQ(projective.matrix()[8], 1.0f);
    EXPECT_EQ(projective.matrix()[0], 0.5f);
    d.assign(9, 0.0f);
    // The update starts from the normalised matrix, where h22 is 1, so 1 - 1 = 0; starting from
    // the host's 2 would give 1. With no division, element 0 remains 0.5.
    d[8] = -1.0f;  // h22 becomes 0: kept, not divided by
    ASSERT_TRUE(projective.applyUpdate(*increment(d)));
    EXPECT_EQ(projective.matrix()[8], 0.0f);
    EXPECT_EQ(projective.matrix()[0], 0.5f);

    GPU::BufferHomography similarity(4, ctx);
    // A quarter turn with offset (5, 6). This model stores rows (a, -b, tx) and (b, a, ty), so its
    // parameters read a = 0, b = 1, tx = 5, ty = 6.
    const float rotation[9] = {0, -1, 5, 1, 0, 6, 0, 0, 1};
    similarity.setMatrix(rotation);
    Quillon::GanVector p(4, 0.0);
    ASSERT_TRUE(similarity.toParameters(p));
    EXPECT_EQ(p[0], 0.0);
    EXPECT_EQ(p[1], 1.0);
    EXPECT_EQ(p[2], 5.0);
    EXPECT_EQ(p[3], 6.0);
    Quillon::GanVector wrong(3, 7.0);
    // A vector of the wrong length is refused before anything is written, so the 7 survives.
    EXPECT_FALSE(similarity.toParameters(wrong));
    EXPECT_EQ(wrong[0], 7.0);
    // Increments add to the parameters: a = 0 + 1 = 1 and b = 1 + 2 = 3, which puts -3 at index 1
    // and 3 at index 3.
    ASSERT_TRUE(similarity.applyUpdate(*increment({1, 2, 3, 4})));
    EXPECT_EQ(similarity.matrix()[0], 1.0f);
    EXPECT_EQ(similarity.matrix()[1], -3.0f);
    EXPECT_EQ(similarity.matrix()[3], 3.0f);
}

// Records the requested byte counts and frees nothing, so whether a retry succeeds depends only on
// the failures the test injects.
struct CountingHandler : GPU::OutOfMemoryHandler {
    std::vector<int64_t> calls;
    void freeMemory(int64_t bytes) override { calls.push_back(bytes); }
};

// A context like the shared one but with an out-of-memory handler.
std::shared_ptr<GPU::Context> contextWithHandler(std::shared_ptr<CountingHandler>& handler)
{
    handler = std::make_shared<CountingHandler>();
    gputest::allowUnsupportedDevices();
    return std::make_shared<GPU::Context>(0, handler);
}

// Failures still to inject. It is a global because failingCreate must keep the signature of
// clCreateBuffer and has no other way to receive it.
int g_failures = 0;
cl_mem failingCreate(cl_context c, cl_mem_flags f, size_t n, void* p, cl_int* status)
{
    if (g_failures > 0) {
        --g_failures;
        *status = CL_OUT_OF_RESOURCES;
        return nullptr;
    }
    return clCreateBuffer(c, f, n, p, status);
}

TEST(MemoryRetry, BufferCreationAsksTheHandlerThenTriesAgain)
{
    std::shared_ptr<CountingHandler> handler;
    auto ctx = contextWithHandler(handler);
    auto& calls = GPU::testing::bufferCalls();
    // The table is not tied to a context, so creations on the shared context go through
    // failingCreate too; the check without a handler below depends on that.
    calls.createBuffer = &failingCreate;
    struct Case {
        int failures;
        size_t count;
        bool made;
        std::vector<int64_t> handlerCalls;
    };
    // 100 floats are 400 bytes. The first failure asks the handler for 400, the second for 0, and
    // the third is final: two failures still give a buffer, three throw after the same two
    // requests.
    const Case cases[] = {
        {2, 100, true, {400, 0}},
        {3, 100, false, {400, 0}},
        {1, 100, true, {400}},
        {0, 100, true, {}},
    };
    for (const Case& c : cases) {
        g_failures = c.failures;
        handler->calls.clear();
        if (c.made) {
            CLBuffer b(c.count, GPU::CL_TYPE_FLOAT, Modes::ReadWrite, ctx.get());
            EXPECT_NE(b.mem(), nullptr);
        } else {
            try {
                CLBuffer b(c.count, GPU::CL_TYPE_FLOAT, Modes::ReadWrite, ctx.get());
                ADD_FAILURE() << "made after " << c.failures << " failures";
            } catch (const GPU::CLException& e) {
                EXPECT_EQ(e.status(), CL_OUT_OF_RESOURCES);
                EXPECT_EQ(e.detail(), QStringLiteral("Cannot create buffer"));
            }
        }
        EXPECT_EQ(handler->calls, c.handlerCalls) << c.failures << " failures";
    }
    // Without a handler the first failure is final.
    g_failures = 1;
    EXPECT_THROW(CLBuffer(100, GPU::CL_TYPE_FLOAT, Modes::ReadWrite, gputest::context().get()), GPU::CLException);
    g_failures = 0;
    calls.createBuffer = &clCreateBuffer;
}

TEST(MemoryRetry, UtilityWorkRunsAgainOnlyForMemoryStatuses)
{
    std::shared_ptr<CountingHandler> handler;
    auto ctx = contextWithHandler(handler);
    // Builds a body that throws on its first calls and then returns the number of the call that
    // got through: after 2 failures it returns 3. The count lives in the mutable lambda, so each
    // case needs a fresh one.
    auto failWith = [](cl_int status, int times) {
        return [status, times, n = 0]() mutable {
            if (n++ < times) throw GPU::CLException(GPU_FUNCTION, __LINE__, status, QString(), QString());
            return n;
        };
    };
    struct Case {
        cl_int status;
        uint64_t size;
        int failures;
        bool succeeds;
        std::vector<int64_t> handlerCalls;
    };
    // A known size allows two retries, asking for 1000 and then 0. Size 0 allows a single retry
    // asking for 0, so there a second failure is final. CL_INVALID_VALUE is no memory status and
    // is rethrown without asking the handler.
    const Case cases[] = {
        {CL_OUT_OF_RESOURCES, 1000, 2, true, {1000, 0}},
        {CL_OUT_OF_RESOURCES, 1000, 3, false, {1000, 0}},
        {CL_MEM_OBJECT_ALLOCATION_FAILURE, 0, 1, true, {0}},
        {CL_OUT_OF_HOST_MEMORY, 0, 2, false, {0}},
        {CL_INVALID_VALUE, 1000, 1, false, {}},
    };
    for (const Case& c : cases) {
        handler->calls.clear();
        auto body = failWith(c.status, c.failures);
        if (c.succeeds) {
            EXPECT_EQ(GPU::withDeviceMemoryRetry(*ctx, c.size, body), c.failures + 1);
        } else {
            try {
                GPU::withDeviceMemoryRetry(*ctx, c.size, body);
                ADD_FAILURE();
            } catch (const GPU::CLException& e) {
                EXPECT_EQ(e.status(), c.status);
            }
        }
        EXPECT_EQ(handler->calls, c.handlerCalls) << c.status << " " << c.size;
    }
    // The shared context has no handler, so a memory status is thrown on the first failure.
    EXPECT_THROW(GPU::withDeviceMemoryRetry(*gputest::context(), 1000, failWith(CL_OUT_OF_RESOURCES, 1)),
                 GPU::CLException);
}

TEST(MemoryRetry, TheUtilityBaseNeedsTheLocalMemorySize)
{
    EXPECT_GT(GPU::UtilsBase(gputest::context()).localMemSize, 4096u);
    try {
        // Without a context there is no device to ask for its local memory size, so construction
        // itself throws.
        GPU::UtilsBase none{GPU::GPUContextPtr()};
        FAIL();
    } catch (const GPU::CLException& e) {
        EXPECT_STREQ(e.what(), "GPU initialization error");
        EXPECT_EQ(e.detail(), QStringLiteral("No local memory available"));
        // The expected text is the full constructor signature; changing its namespace or parameter
        // type means changing this string as well.
        EXPECT_EQ(e.function(), QStringLiteral("GPU::UtilsBase::UtilsBase(GPU::GPUContextPtr)"));
    }
}

TEST(GLBuffers, NoSharingHereFailsPlainly)
{
    try {
        GPU::CLBuffer_GL texture(0, 1, gputest::context().get());
        FAIL() << "an OpenCL image from a GL texture without GL sharing";
    } catch (const GPU::CLException& e) {
        EXPECT_STREQ(e.what(), "Cannot create buffer");
        // The exact status is left open, since it can differ between OpenCL drivers.
        EXPECT_NE(e.status(), CL_SUCCESS);
    }
}

TEST(Callbacks, UtilityModeDefault)
{
    // These are the defaults of a process-wide instance, so they hold only while no earlier test
    // in the run has changed them.
    EXPECT_EQ(ZR::Callbacks::instance().utilityMode(), 1);
    EXPECT_TRUE(ZR::Callbacks::instance().flag42);
    EXPECT_EQ(ZR::Callbacks::instance().pair6(), (std::pair<void*, void*>{nullptr, nullptr}));
}

}  // namespace
