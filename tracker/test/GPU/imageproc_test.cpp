// The down-resolution driver: which path it takes and what it hands the device pass.
#include <cstring>

#include <gtest/gtest.h>

#include <gandalf/gan_err.h>

#include "GPU/Common/CLTypes.h"
#include "GPU/Common/ImageProcBase.h"
#include "GPU/Exception.h"
#include "image/downres.h"

namespace {

// Takes the place of the device passes while the inherited downResImage, the code being tested,
// stays real. It notes the factor and mask handed over and can be told to fail.
struct Recorder : GPU::ImageProcBase {
    int calls = 0;
    QPoint factor, maskSize;
    bool fail = false;
    void convolve2D(GPU::CL_Host_Matte&, GPU::CL_Host_Matte&, GPU::CL_Host_Matte&, const Gan_ImageWindow&) override {}
    void convolveGaussian2D(GPU::CL_Host_Matte&, GPU::CL_Host_Matte&, const Gan_ImageWindow&, int, float) override {}
    void scale(GPU::CL_Host_Matte&, GPU::CL_Host_Matte&, const Gan_ImageWindow&, float) override {}
    void downresAndConvolve2D(const Gan_Image*, Gan_Image* dest, QPoint f, QPoint m, Gan_Matrix_f* mask) override
    {
        ++calls;
        factor = f;
        maskSize = m;
        // The points hold x first, so y is the mask's number of rows and x its number of columns.
        EXPECT_EQ(mask->rows, size_t(m.y()));
        EXPECT_EQ(mask->cols, size_t(m.x()));
        // Throws after counting the call and before writing to dest, so a test can see both that
        // the device was tried and that it contributed no pixels.
        if (fail) throw GPU::CLException(GPU_FUNCTION, __LINE__, CL_OUT_OF_RESOURCES, QString(), QString());
        std::memset(dest->pix_data_ptr, 1, dest->pix_data_size);
    }
};

// Owns a packed float image for the scope of a test. The pattern runs from 0 to 10 and varies
// along both axes.
struct Image {
    explicit Image(unsigned h, unsigned w) : p(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, h, w))
    {
        for (unsigned r = 0; r < h; ++r)
            for (unsigned c = 0; c < w; ++c) reinterpret_cast<float*>(p->pix_data_ptr)[r * w + c] = float((r * 7 + c * 3) % 11);
    }
    ~Image() { gan_image_free(p); }
    Gan_Image* p;
};

TEST(DownRes, DeviceForWholeFactorsProcessorOtherwise)
{
    Image src(120, 160);
    struct Case {
        unsigned h, w;
        int method;
        float sigma;
        bool device;
        QPoint factor, mask;
    };
    // The source is 160 wide and 120 high. A result of 80 x 60 gives the whole factors (2, 2); one
    // of 75 x 50 gives 120 / 50 = 2.4 and goes to the processor. Method 0 goes there even with
    // whole factors.
    const Case cases[] = {
        {60, 80, 1, 1.0f, true, {2, 2}, {17, 17}},
        {50, 75, 1, 1.0f, false, {}, {}},
        {60, 160, 1, 1.0f, true, {1, 2}, {1, 17}},  // equal widths: a single column
        {60, 80, 2, 3.0f, true, {2, 2}, {4, 4}},
        {60, 80, 2, 2.5f, true, {2, 2}, {2, 2}},
        {60, 80, 0, 1.0f, false, {}, {}},
    };
    for (const Case& c : cases) {
        Recorder proc;
        // Without a destination the result is a new image, which the caller has to free.
        Gan_Image* out = proc.downResImage(src.p, c.h, c.w, c.method, nullptr, c.sigma);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->height, c.h);
        EXPECT_EQ(out->width, c.w);
        EXPECT_EQ(proc.calls, c.device ? 1 : 0) << c.h << "x" << c.w << " method " << c.method;
        if (c.device) {
            EXPECT_EQ(proc.factor, c.factor);
            EXPECT_EQ(proc.maskSize, c.mask);
        }
        gan_image_free(out);
    }
}

TEST(DownRes, BadRequestsAndFailedDevicePasses)
{
    Image src(120, 160);
    Recorder proc;
    // Refused in turn: no rows, more rows than the source's 120, an unknown method, and a
    // destination of 10 x 10 for a result of 80 x 60. The call count of 0 below shows that none of
    // them reached the device pass.
    EXPECT_EQ(proc.downResImage(src.p, 0, 80, 1, nullptr, 1.0f), nullptr);
    EXPECT_EQ(proc.downResImage(src.p, 121, 80, 1, nullptr, 1.0f), nullptr);
    EXPECT_EQ(proc.downResImage(src.p, 60, 80, 9, nullptr, 1.0f), nullptr);
    Image wrong(10, 10);
    EXPECT_EQ(proc.downResImage(src.p, 60, 80, 1, wrong.p, 1.0f), nullptr);
    EXPECT_EQ(proc.calls, 0);

    // A failed device pass is done on the processor: the result is the processor's, not zeros.
    proc.fail = true;
    Image expected(60, 80), got(60, 80);
    // The reference comes straight from the processor's function with the same arguments, so the
    // two results can be compared byte for byte.
    ASSERT_NE(pgiDownResImage(src.p, 60, 80, 1, expected.p, 1.0f), nullptr);
    ASSERT_EQ(proc.downResImage(src.p, 60, 80, 1, got.p, 1.0f), got.p);
    EXPECT_EQ(proc.calls, 1);
    EXPECT_EQ(std::memcmp(got.p->pix_data_ptr, expected.p->pix_data_ptr, expected.p->pix_data_size), 0);
}

TEST(DownRes, FormatHelpers)
{
    const int channels[] = {1, 2, 3, 4, 3, 4, 0};
    for (int f = 0; f <= 6; ++f) EXPECT_EQ(GPU::ImageProcBase::channelCount(f), channels[f]);
    EXPECT_EQ(GPU::ImageProcBase::clTypeOf(GAN_FLOAT), GPU::CL_TYPE_FLOAT);
    EXPECT_EQ(GPU::ImageProcBase::clTypeOf(GAN_USHORT), GPU::CL_TYPE_USHORT);
    // A double comes out as the unsigned byte type, not as an error.
    EXPECT_EQ(GPU::ImageProcBase::clTypeOf(GAN_DOUBLE), GPU::CL_TYPE_UCHAR);
}

}  // namespace
