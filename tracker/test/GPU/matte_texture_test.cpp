// Mattes from real OpenGL textures of a headless Mesa context. This device has no OpenGL sharing, so
// textures come through a host image; the device half of the shared path (the RGBA reduction) and its
// format rule are checked on their own.
#include <random>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "GPU/Common/MatteUtils.h"
#include "gl_texture.h"
#include "gpu_env.h"

namespace {

using GPU::CL_Host_Matte;
using gputest::GLTexture;

GPU::MatteUtils& utils()
{
    return dynamic_cast<GPU::MatteUtils&>(*gputest::backend().matteUtils());
}

cv::Mat download(const CL_Host_Matte& matte)
{
    Vnt::GanImageCPtr image = utils().download(matte);
    return cv::Mat(int(image->height), int(image->width), CV_8U, image->pix_data_ptr, image->stride).clone();
}

cv::Mat randomMat(int rows, int cols, int type, unsigned seed)
{
    cv::Mat m(rows, cols, type);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

class TextureMattes : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(gl.ok()) << gl.error(); }
    gputest::GLScope gl;
};

TEST_F(TextureMattes, HostPathReadsTheFirstChannelOfEveryFormat)
{
    // PoCL is a processor device without OpenGL sharing: the host path is chosen.
    ASSERT_TRUE(GPU::textureThroughHost(*gputest::context()));

    // Intensity bytes 0 and 200 come through exactly; odd widths check that rows are not padded.
    cv::Mat grey = randomMat(23, 37, CV_8U, 3);
    grey = (grey > 127) / 255 * 200;
    // RGBA pixels give their red byte; (10, 20, 30, 40) gives 10.
    cv::Mat rgba = randomMat(19, 41, CV_8UC4, 4);
    rgba(cv::Rect(0, 0, 5, 3)).setTo(cv::Scalar(10, 20, 30, 40));
    cv::Mat red;
    cv::extractChannel(rgba, red, 0);
    // The host path reads any format the texture can deliver: floats of 0 and 1 become 0 and 255.
    cv::Mat floats = randomMat(6, 9, CV_32FC4, 5) > 127;
    floats.convertTo(floats, CV_32FC4, 1.0 / 255);
    cv::Mat floatRed;
    cv::extractChannel(floats, floatRed, 0);
    floatRed.convertTo(floatRed, CV_8U, 255);

    struct Case {
        const char* what;
        GLenum internal, format, type;
        cv::Mat pixels, want;
    } cases[] = {
        {"intensity", GL_INTENSITY8, GL_LUMINANCE, GL_UNSIGNED_BYTE, grey, grey},
        {"rgba", GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, rgba, red},
        {"float", GL_RGBA32F, GL_RGBA, GL_FLOAT, floats, floatRed},
    };
    for (const Case& c : cases) {
        auto texture = std::make_shared<GLTexture>(c.pixels.cols, c.pixels.rows, c.internal, c.format, c.type,
                                                   c.pixels.data);
        const CL_Host_Matte matte = utils().fromTexture(texture);
        EXPECT_EQ(matte.tag, 0) << c.what;
        EXPECT_FALSE(matte.host) << c.what;
        EXPECT_EQ(matte.window.c0, 0);
        EXPECT_EQ(matte.window.r0, 0);
        ASSERT_EQ(matte.window.width, c.pixels.cols) << c.what;
        ASSERT_EQ(matte.window.height, c.pixels.rows) << c.what;
        ASSERT_EQ(matte.buffer->count(), size_t(c.pixels.total())) << c.what;
        const cv::Mat got = download(matte);
        EXPECT_EQ(cv::countNonZero(got != c.want), 0) << c.what;
        EXPECT_EQ(texture->reads, 1) << c.what;
    }
}

TEST_F(TextureMattes, FailuresMakeNoMatte)
{
    const unsigned char pixel[4] = {1, 2, 3, 4};
    auto texture = std::make_shared<GLTexture>(1, 1, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    // A texture that cannot read its pixels would upload whatever the host image held.
    texture->failReads = true;
    try {
        utils().fromTexture(texture);
        FAIL();
    } catch (const GPU::CLException& e) {
        EXPECT_EQ(e.type(), GPU::OpenCLError);
        EXPECT_EQ(e.detail(), "Failed to read texture");
        EXPECT_TRUE(e.function().contains("GL2CLImageThroughHost"));
    }
    EXPECT_THROW(utils().fromTexture(ZR::TexturePtr()), GPU::CLException);

    struct Sized : GLTexture {
        using GLTexture::GLTexture;
        QSize size() const override { return {-1, 4}; }
    };
    EXPECT_THROW(utils().fromTexture(std::make_shared<Sized>(1, 1, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, pixel)),
                 GPU::CLException);

    // An empty texture gives an empty matte without reading.
    auto empty = std::make_shared<GLTexture>(0, 0, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    const CL_Host_Matte none = utils().fromTexture(empty);
    EXPECT_EQ(none.window.width, 0);
    EXPECT_EQ(none.buffer->count(), 0u);
    EXPECT_EQ(empty->reads, 0);
}

TEST(SharedTextures, FormatsAndRedReductionOnTheDevice)
{
    EXPECT_EQ(GPU::sharedTextureChannels(GL_INTENSITY8), 1);
    EXPECT_EQ(GPU::sharedTextureChannels(GL_RGBA8), 4);
    for (uint32_t format : {uint32_t(GL_RGBA32F), uint32_t(GL_RGB8), uint32_t(GL_R8)}) {
        try {
            GPU::sharedTextureChannels(format);
            FAIL() << format;
        } catch (const GPU::CLException& e) {
            EXPECT_EQ(e.status(), -30);
            EXPECT_EQ(e.type(), GPU::OpenCLError);
            EXPECT_EQ(e.detail(), "Unsupported texture format");
            EXPECT_EQ(QString::fromUtf8(e.messageText()), "Unsupported texture format");
        }
    }

    // The reduction that the shared path runs after copying an RGBA texture, against OpenCV's channel split.
    GPU::GPUContextPtr context = gputest::context();
    const cv::Mat rgba = randomMat(13, 29, CV_8UC4, 6);
    auto source = std::make_shared<GPU::CLBuffer>(rgba.total() * 4, GPU::CL_TYPE_UCHAR, 2, context.get());
    auto target = std::make_shared<GPU::CLBuffer>(rgba.total(), GPU::CL_TYPE_UCHAR, 2, context.get());
    ASSERT_EQ(source->write(rgba.data, rgba.total() * 4), CL_SUCCESS);
    GPU::convertRGBA2RED(utils().program, context, source, target, int(rgba.total()));
    cv::Mat got(rgba.rows, rgba.cols, CV_8U), want;
    ASSERT_EQ(target->read(got.data, got.total()), CL_SUCCESS);
    cv::extractChannel(rgba, want, 0);
    EXPECT_EQ(cv::countNonZero(got != want), 0);
    // More pixels than the buffers hold is refused before any kernel runs.
    EXPECT_THROW(GPU::convertRGBA2RED(utils().program, context, target, source, int(rgba.total())), GPU::Exception);
}

}  // namespace
