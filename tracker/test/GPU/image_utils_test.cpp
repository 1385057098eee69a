// Device RGBA images and RGBA mattes: the channel type each Gandalf image becomes, round trips, alpha in
// and out, blending and the alpha-aware pyramid steps (halving checked against OpenCV's area resize).
#include <cmath>
#include <random>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "GPU/Common/ImageUtils.h"
#include "gpu_env.h"

namespace {

using GPU::CL_Host_Image;
using GPU::CL_Host_Matte;

GPU::IImageUtils& utils()
{
    return *gputest::backend().imageUtils();
}

// The format is zeroed first, so after a failed query the caller compares against zeros and not
// against stray memory.
cl_image_format formatOf(const CL_Host_Image& image)
{
    cl_image_format f{};
    EXPECT_EQ(clGetImageInfo(image.image->mem(), CL_IMAGE_FORMAT, sizeof f, &f, nullptr), CL_SUCCESS);
    return f;
}

// Fills the whole allocation, row padding included, with a pattern that repeats after 251 bytes:
// 0, 37, 74 and so on, with byte 7 being 259 % 251 = 8. Padding that is wrongly taken for pixels
// therefore carries values too. For float images the bytes are arbitrary bit patterns, fit for
// checking formats but not values.
Vnt::GanImageCPtr image(Gan_ImageFormat format, Gan_Type type, unsigned h, unsigned w, size_t stride = 0)
{
    Gan_Image* i = gan_image_form_gen(nullptr, format, type, h, w, stride, GAN_TRUE);
    auto* bytes = static_cast<unsigned char*>(i->pix_data_ptr);
    for (size_t k = 0; k < i->pix_data_size; ++k) bytes[k] = (unsigned char)(k * 37 % 251);
    return Vnt::GanImageCPtr(i);
}

// A packed float RGBA image from a function of (x, y, channel).
template <typename F>
Vnt::GanImageCPtr floatRGBA(unsigned h, unsigned w, F f)
{
    // The index y * w + x relies on rows without padding, which this allocation gives. Reading
    // through at() goes by the stride instead and so works for padded images as well.
    Gan_Image* i = gan_image_alloc(GAN_RGB_COLOUR_ALPHA_IMAGE, GAN_FLOAT, h, w);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) reinterpret_cast<float*>(i->pix_data_ptr)[(y * w + x) * 4 + c] = f(x, y, c);
    return Vnt::GanImageCPtr(i);
}

// Expects float RGBA, with c from 0 to 3 and alpha at 3. The stride counts bytes, so the row is
// found on a char pointer before the cast to float.
float at(const Vnt::GanImageCPtr& i, unsigned x, unsigned y, int c)
{
    return reinterpret_cast<const float*>(static_cast<const char*>(i->pix_data_ptr) + y * i->stride)[x * 4 + c];
}

CL_Host_Matte byteMatte(const std::vector<unsigned char>& bytes, int w, int h)
{
    CL_Host_Matte m = gputest::backend().matteUtils()->create(QSize(w, h));
    EXPECT_EQ(m.buffer->write(bytes.data(), bytes.size()), CL_SUCCESS);
    return m;
}

// Reads as many bytes as the buffer holds, not width times height, so a buffer of the wrong size
// shows up as a vector of another length.
std::vector<unsigned char> bytesOf(const CL_Host_Matte& m)
{
    std::vector<unsigned char> out(m.buffer->byteSize());
    EXPECT_EQ(m.buffer->read(out.data(), out.size()), CL_SUCCESS);
    return out;
}

TEST(DeviceImages, ChannelTypeFollowsThePixelType)
{
    struct Case {
        Gan_ImageFormat format;
        Gan_Type type;
        size_t stride;
        bool toFloat;
        cl_channel_type want;
    };
    // A float RGBA pixel takes 16 bytes, so the padded case has rows of 5 * 16 = 80 bytes and 16
    // spare ones. 8-bit and 16-bit sources stay normalised integers unless float is asked for;
    // 32-bit integers become float even when it is not.
    const Case cases[] = {
        {GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 0, false, CL_UNORM_INT8},
        {GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 0, true, CL_FLOAT},
        {GAN_RGB_COLOUR_ALPHA_IMAGE, GAN_USHORT, 0, false, CL_UNORM_INT16},
        {GAN_RGB_COLOUR_ALPHA_IMAGE, GAN_FLOAT, 0, false, CL_FLOAT},
        {GAN_RGB_COLOUR_ALPHA_IMAGE, GAN_FLOAT, 5 * 16 + 16, false, CL_FLOAT},  // padded rows
        {GAN_RGB_COLOUR_IMAGE, GAN_UINT, 0, false, CL_FLOAT},
        {GAN_BGR_COLOUR_ALPHA_IMAGE, GAN_UCHAR, 0, false, CL_UNORM_INT8},
    };
    for (const Case& c : cases) {
        const Vnt::GanImageCPtr src = image(c.format, c.type, 3, 5, c.stride);
        const CL_Host_Image made = utils().createImage(src, c.toFloat);
        EXPECT_FALSE(made.host);
        // The order is RGBA whatever the source, grey and BGR included, so kernels meet one
        // channel layout.
        EXPECT_EQ(formatOf(made).image_channel_order, cl_channel_order(CL_RGBA));
        EXPECT_EQ(formatOf(made).image_channel_data_type, c.want) << c.format << "/" << c.type;
        // The helper takes height before width while QSize takes width first: 3 rows of 5 pixels
        // are QSize(5, 3).
        EXPECT_EQ(GPU::ImageUtils::imageSize(made), QSize(5, 3));
    }
}

TEST(DeviceImages, RoundTripsKeepThePixels)
{
    // 8-bit grey becomes RGBA with the grey in every colour channel and an opaque alpha.
    const Vnt::GanImageCPtr grey = image(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 3, 5);
    const Vnt::GanImageCPtr back = utils().download(utils().createImage(grey, false));
    ASSERT_EQ(back->type, GAN_UCHAR);
    for (unsigned y = 0; y < 3; ++y)
        for (unsigned x = 0; x < 5; ++x) {
            // Source and result are addressed by their own strides, since a pixel takes one byte
            // in the one and four in the other.
            const auto* p = static_cast<const unsigned char*>(back->pix_data_ptr) + y * back->stride + x * 4;
            const unsigned char g = static_cast<const unsigned char*>(grey->pix_data_ptr)[y * grey->stride + x];
            EXPECT_EQ(p[0], g);
            EXPECT_EQ(p[2], g);
            EXPECT_EQ(p[3], 255);
        }

    // Padded float rows are packed first; image to matte to image keeps every float.
    const Vnt::GanImageCPtr padded = [] {
        // Rows hold 96 bytes of pixels in a stride of 128. The value y * 100 + k differs for every
        // float, because k stays below 24: pixel (2, 1), channel 3, holds 111. A row that is
        // copied with its padding would shift all later ones and be noticed.
        Gan_Image* i = gan_image_form_gen(nullptr, GAN_RGB_COLOUR_ALPHA_IMAGE, GAN_FLOAT, 4, 6, 6 * 16 + 32, GAN_TRUE);
        for (unsigned y = 0; y < 4; ++y)
            for (unsigned k = 0; k < 24; ++k)
                reinterpret_cast<float*>(static_cast<char*>(i->pix_data_ptr) + y * i->stride)[k] = float(y * 100 + k);
        return Vnt::GanImageCPtr(i);
    }();
    const CL_Host_Matte matte = utils().convert(utils().createImage(padded, false));
    EXPECT_EQ(matte.buffer->type(), GPU::CL_TYPE_FLOAT4);
    // Two ways back to the host: straight from the buffer, and through a second device image.
    // Float channels are not scaled on the way, so the comparison can be exact.
    const Vnt::GanImageCPtr viaMatte = utils().download(matte);
    const Vnt::GanImageCPtr viaImage = utils().download(utils().convert(matte));
    for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 0; x < 6; ++x)
            for (int c = 0; c < 4; ++c) {
                EXPECT_EQ(at(viaMatte, x, y, c), float(y * 100 + x * 4 + c));
                EXPECT_EQ(at(viaImage, x, y, c), float(y * 100 + x * 4 + c));
            }

    // Starts from an image whose channel 1 is nowhere 0, so the zeros read back must come from
    // zero().
    CL_Host_Image zeroed = utils().createImage(padded, false);
    utils().zero(zeroed);
    const Vnt::GanImageCPtr zeros = utils().download(zeroed);
    for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 0; x < 6; ++x) EXPECT_EQ(at(zeros, x, y, 1), 0.0f);

    const QVector<CL_Host_Image> list = utils().createImages({grey, padded});
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(formatOf(list[1]).image_channel_data_type, cl_channel_type(CL_FLOAT));
}

TEST(DeviceImages, ImageArraysTakePackedFloatLayersOfOneSize)
{
    // An empty list is not an error; it gives a result without an image.
    EXPECT_FALSE(utils().createImageArray({}).image);
    const auto layer = [](float v) { return floatRGBA(2, 4, [v](unsigned, unsigned, int) { return v; }); };
    const CL_Host_Image array = utils().createImageArray({layer(1), layer(2), layer(3)});
    size_t layers = 0;
    ASSERT_EQ(clGetImageInfo(array.image->mem(), CL_IMAGE_ARRAY_SIZE, sizeof layers, &layers, nullptr), CL_SUCCESS);
    EXPECT_EQ(layers, 3u);
    std::vector<float> third(2 * 4 * 4);
    // The origin's third component is the layer, counted from 0, so 2 picks the third; the region
    // is width, height and depth. The blocking read fills the vector before it is checked.
    const size_t origin[3] = {0, 0, 2}, region[3] = {4, 2, 1};
    ASSERT_EQ(clEnqueueReadImage(gputest::context()->queue(), array.image->mem(), CL_TRUE, origin, region, 0, 0,
                                 third.data(), 0, nullptr, nullptr),
              CL_SUCCESS);
    EXPECT_EQ(third[5], 3.0f);
    // A layer of another size or type would be read past its end.
    EXPECT_THROW(utils().createImageArray({layer(1), floatRGBA(1, 4, [](unsigned, unsigned, int) { return 0.0f; })}),
                 GPU::Exception);
    EXPECT_THROW(utils().createImageArray({layer(1), image(GAN_RGB_COLOUR_ALPHA_IMAGE, GAN_UCHAR, 2, 4)}),
                 GPU::Exception);
}

TEST(DeviceImages, AlphaInAndOut)
{
    const int w = 3, h = 2;
    const std::vector<unsigned char> alpha = {255, 0, 128, 1, 254, 77};
    const Vnt::GanImageCPtr src = floatRGBA(h, w, [](unsigned x, unsigned y, int c) { return 0.1f * float(x + y + c); });
    for (bool invert : {false, true}) {
        CL_Host_Image img = utils().createImage(src, false);
        // The matte is taken before setAlpha changes the image. Taken afterwards, it would already
        // carry the new alpha and the buffer's own setAlpha would go untested.
        CL_Host_Matte buf = utils().convert(img);
        utils().setAlpha(img, byteMatte(alpha, w, h), invert);
        utils().setAlpha(buf, byteMatte(alpha, w, h), invert);
        for (const Vnt::GanImageCPtr& got : {utils().download(img), utils().download(buf)})
            for (int i = 0; i < w * h; ++i) {
                const unsigned x = unsigned(i % w), y = unsigned(i / w);
                const float a = float(alpha[size_t(i)]) / 255.0f;
                // Bytes map to 0 to 1 by division by 255: 128 gives about 0.502, or 0.498 when
                // inverted. The colour has to stay as it was in both cases.
                EXPECT_FLOAT_EQ(at(got, x, y, 3), invert ? 1.0f - a : a);
                EXPECT_FLOAT_EQ(at(got, x, y, 0), at(src, x, y, 0));
            }
        // After an inverted write the bytes read back would be 255 minus the input, so the
        // comparison with alpha below holds just for the plain pass.
        if (invert) continue;
        // The value 9 does not occur in alpha, so a pixel that getAlpha leaves unwritten is
        // noticed.
        CL_Host_Matte outI = byteMatte(std::vector<unsigned char>(6, 9), w, h), outB = outI;
        // The second result gets a matte of its own, so that it cannot pass on what the first
        // getAlpha wrote.
        outB = byteMatte(std::vector<unsigned char>(6, 9), w, h);
        utils().getAlpha(img, outI);
        utils().getAlpha(buf, outB);
        EXPECT_EQ(bytesOf(outI), alpha);
        EXPECT_EQ(bytesOf(outB), alpha);
    }
    // Truncation: 0.999 gives 254.
    const CL_Host_Matte almost = utils().convert(utils().createImage(floatRGBA(1, 1, [](unsigned, unsigned, int c) {
        return c == 3 ? 0.999f : 0.0f;
    }), false));
    CL_Host_Matte out = byteMatte({0}, 1, 1);
    utils().getAlpha(almost, out);
    // 0.999 * 255 is 254.745, which rounding would turn into 255.
    EXPECT_EQ(bytesOf(out)[0], 254);
}

TEST(DeviceImages, BlendAccumulatesByAlpha)
{
    // The source is transparent in column 0 and has alpha 0.25 in column 1, so one image covers
    // both cases.
    const auto src = floatRGBA(2, 2, [](unsigned x, unsigned, int c) { return c == 3 ? (x ? 0.25f : 0.0f) : 0.8f; });
    const auto dst = floatRGBA(2, 2, [](unsigned, unsigned, int c) { return c == 3 ? 0.5f : 0.6f; });
    CL_Host_Image dImg = utils().createImage(dst, false);
    CL_Host_Matte dBuf = utils().convert(dImg);
    utils().blend(dImg, utils().createImage(src, false));
    utils().blend(dBuf, utils().convert(utils().createImage(src, false)));
    for (const Vnt::GanImageCPtr& got : {utils().download(dImg), utils().download(dBuf)}) {
        EXPECT_FLOAT_EQ(at(got, 0, 0, 0), 0.3f);  // a transparent source leaves dest * dest.a
        EXPECT_FLOAT_EQ(at(got, 0, 0, 3), 0.5f);
        // The destination gives 0.6 * 0.5 = 0.3 and the source adds 0.8 * 0.25 = 0.2. The sum is
        // not divided by the new alpha of 0.5 + 0.25, so the stored colour is already weighted by
        // alpha.
        EXPECT_FLOAT_EQ(at(got, 1, 1, 1), 0.3f + 0.2f);
        EXPECT_FLOAT_EQ(at(got, 1, 1, 3), 0.75f);
    }
}

TEST(DeviceImages, HalvingAgainstOpenCVAreaResize)
{
    std::mt19937 rng(7);
    // The range starts at 0.1 because alpha is drawn from it as well. A sample with alpha 0 would
    // be left out of the colour average, while OpenCV's plain area mean would count it.
    std::uniform_real_distribution<float> u(0.1f, 1.0f);
    // Even sizes make each result pixel the mean of a full 2 x 2 block, as in the area resize.
    for (const auto& [h, w] : {std::pair{8u, 12u}, {34u, 18u}}) {
        const auto opaque = floatRGBA(h, w, [&](unsigned, unsigned, int) { return u(rng); });
        const CL_Host_Matte src = utils().convert(utils().createImage(opaque, false));
        CL_Host_Matte dst = utils().createMatte(QSize(int(w / 2), int(h / 2)));
        utils().downsampleAlpha(src, dst);
        const Vnt::GanImageCPtr got = utils().download(dst);
        // The Mat borrows the image's memory without copying and is given no stride, which is
        // right just because floatRGBA packs its rows. The cast drops a const that the resize
        // respects, as it only reads its input.
        cv::Mat in(int(h), int(w), CV_32FC4, const_cast<void*>(opaque->pix_data_ptr)), want;
        cv::resize(in, want, cv::Size(int(w / 2), int(h / 2)), 0, 0, cv::INTER_AREA);
        for (unsigned y = 0; y < h / 2; ++y)
            for (unsigned x = 0; x < w / 2; ++x)
                for (int c = 0; c < 4; ++c) EXPECT_NEAR(at(got, x, y, c), want.at<cv::Vec4f>(int(y), int(x))[c], 1e-6);
    }

    // 3x3 into 2x2: the last column and row average the samples that exist; transparent colour is left out.
    const auto small = floatRGBA(3, 3, [](unsigned x, unsigned y, int c) {
        if (c == 3) return x == 0 && y == 0 ? 0.0f : 1.0f;
        return float(x + 3 * y);
    });
    const CL_Host_Matte src = utils().convert(utils().createImage(small, false));
    CL_Host_Matte dst = utils().createMatte(QSize(2, 2));
    utils().downsampleAlpha(src, dst);
    const Vnt::GanImageCPtr got = utils().download(dst);
    // The block holds 0, 1, 3 and 4, where the 0 is transparent and drops out of the colour: 8 /
    // 3. Alpha is averaged over all four samples, hence 3 / 4 on the next line.
    EXPECT_FLOAT_EQ(at(got, 0, 0, 0), (1 + 3 + 4) / 3.0f);
    EXPECT_FLOAT_EQ(at(got, 0, 0, 3), 0.75f);
    EXPECT_FLOAT_EQ(at(got, 1, 0, 0), (2 + 5) / 2.0f);
    // The corner block has a single sample inside the image, the 8. Dividing by four regardless
    // would give 2.
    EXPECT_FLOAT_EQ(at(got, 1, 1, 0), 8.0f);
    // With every sample transparent there is no colour to average, and the alpha has to come out
    // as 0.
    const auto clear = utils().convert(utils().createImage(floatRGBA(2, 2, [](unsigned, unsigned, int) { return 0.0f; }), false));
    CL_Host_Matte one = utils().createMatte(QSize(1, 1));
    utils().downsampleAlpha(clear, one);
    EXPECT_EQ(at(utils().download(one), 0, 0, 3), 0.0f);
}

TEST(DeviceImages, DoublingInterpolatesAndKeepsTransparentPixels)
{
    const auto coarse = floatRGBA(2, 2, [](unsigned x, unsigned y, int c) { return c == 3 ? 1.0f : float(x * 2 + y * 4); });
    // Destination alpha 0 in column 0 keeps its value; elsewhere the bilinear value is written.
    const auto fine = floatRGBA(4, 4, [](unsigned x, unsigned, int c) { return c == 3 ? (x == 0 ? 0.0f : 0.5f) : -1.0f; });
    CL_Host_Matte dst = utils().convert(utils().createImage(fine, false));
    utils().upsampleAlpha(utils().convert(utils().createImage(coarse, false)), dst);
    const Vnt::GanImageCPtr got = utils().download(dst);
    // Interpolated values lie between 0 and 6, so -1 can only be the value that was there before.
    EXPECT_EQ(at(got, 0, 1, 0), -1.0f);
    EXPECT_EQ(at(got, 0, 1, 3), 0.0f);
    // Destination position p reads the coarse image at p / 2: column 1 falls at 0.5, between the
    // samples 0 and 2. Position 3 falls at 1.5, beyond the last sample, and is held at 6.
    EXPECT_FLOAT_EQ(at(got, 1, 0, 0), 1.0f);  // halfway between 0 and 2
    EXPECT_FLOAT_EQ(at(got, 1, 1, 0), 3.0f);  // centre of 0, 2, 4, 6
    EXPECT_FLOAT_EQ(at(got, 2, 2, 0), 6.0f);
    EXPECT_FLOAT_EQ(at(got, 3, 3, 0), 6.0f);  // past the last sample
    // The destination's alpha of 0.5 is replaced by the interpolated 1, not merely used as a test
    // for transparency.
    EXPECT_FLOAT_EQ(at(got, 2, 2, 3), 1.0f);
}

TEST(DeviceImages, OperandsKernelsWouldOverrunAreRefused)
{
    CL_Host_Image img = utils().createImage(floatRGBA(4, 4, [](unsigned, unsigned, int) { return 0.0f; }), false);
    CL_Host_Matte rgba = utils().convert(img);
    CL_Host_Matte shortAlpha = byteMatte(std::vector<unsigned char>(12), 4, 3);
    // 20 bytes would be enough for 4 x 4 pixels, but rows of 5 would be read sheared. The refusal
    // therefore has to look at width and height, not just at the byte count.
    CL_Host_Matte wideAlpha = byteMatte(std::vector<unsigned char>(20), 5, 4);
    EXPECT_THROW(utils().setAlpha(img, shortAlpha, false), GPU::Exception);
    EXPECT_THROW(utils().setAlpha(rgba, wideAlpha, false), GPU::Exception);
    EXPECT_THROW(utils().getAlpha(img, shortAlpha), GPU::Exception);
    EXPECT_THROW(utils().setAlpha(rgba, rgba, false), GPU::Exception);  // alpha of floats
    CL_Host_Matte small = utils().createMatte(QSize(4, 2));
    EXPECT_THROW(utils().blend(rgba, small), GPU::Exception);
    // A matte of single bytes is no RGBA matte, so it cannot be downloaded as one here.
    EXPECT_THROW(utils().download(shortAlpha), GPU::Exception);
    EXPECT_THROW(utils().createImage(Vnt::GanImageCPtr(), false), GPU::Exception);
    CL_Host_Image empty;
    EXPECT_THROW(utils().zero(empty), GPU::Exception);
    EXPECT_THROW(utils().copy(rgba, small), GPU::Exception);  // byte sizes differ
}

}  // namespace
