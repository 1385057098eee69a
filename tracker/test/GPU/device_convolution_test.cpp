// The device convolutions against OpenCV: filter2D with a constant zero border, divided by the same
// filter over a matte of ones (the renormalisation at the border), then decimated; GaussianBlur inside.
#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "GPU/Common/ImageProcCL.h"
#include "gpu_env.h"

namespace {

using GPU::CL_Host_Matte;

GPU::ImageProcCL& proc()
{
    // The cast is unchecked, so the test backend must really hand out an ImageProcCL. It gives the
    // tests the concrete class, whose methods they call directly.
    return static_cast<GPU::ImageProcCL&>(*gputest::backend().imageProc());
}

// filter2D(I·1) / filter2D(1) with the mask's first tap over pos = p - anchor.
cv::Mat renormalised(const cv::Mat& src, const cv::Mat& kernel, cv::Point anchor)
{
    cv::Mat num, den, f;
    src.convertTo(f, CV_32F);
    // Outside pixels count as zero here, and the same pass over ones sums the weights that fell
    // inside the image. Dividing the two leaves a weighted mean of the inside pixels: for a row 3,
    // 6, ... and taps 1, 1, 1 centred on column 0, that is (3 + 6) / 2 = 4.5. The kernel therefore
    // need not sum to one, but the weights inside must not sum to zero.
    cv::filter2D(f, num, CV_32F, kernel, anchor, 0, cv::BORDER_CONSTANT);
    cv::filter2D(cv::Mat(src.rows, src.cols, CV_32FC(src.channels()), cv::Scalar::all(1)), den, CV_32F, kernel, anchor, 0,
                 cv::BORDER_CONSTANT);
    return num / den;
}

cv::Mat randomImage(int rows, int cols, int type, unsigned seed)
{
    cv::Mat m(rows, cols, type);
    cv::RNG rng(seed);
    // The upper bound is exclusive for integers, so bytes run from 0 to 254. Float images use the
    // byte range too. The fixed seed gives the same pixels on each run.
    rng.fill(m, cv::RNG::UNIFORM, 0, CV_MAT_DEPTH(type) == CV_16U ? 65535 : 255);
    return m;
}

Gan_Image* wrap(cv::Mat& m, Gan_ImageFormat format, Gan_Type type)
{
    // The image points into the Mat's own pixels, so a result written to the image shows up in the
    // Mat, and the Mat has to outlive the image. m.step is the row stride in bytes.
    return gan_image_form_data(nullptr, format, type, unsigned(m.rows), unsigned(m.cols), m.step, m.data,
                               m.step * size_t(m.rows));
}

CL_Host_Matte matteOf(const cv::Mat& m, int type, Gan_ImageWindow window)
{
    // The buffer is sized in elements of the device type, but the write is sized by the Mat's
    // element size, so the two types must match. The Mat must be continuous, and the window, given
    // as left, top, width, height, must cover as many pixels as the Mat has.
    auto buffer = std::make_shared<GPU::CLBuffer>(m.total(), type, GPU::CLBufferModes::ReadWrite, gputest::context().get());
    EXPECT_EQ(buffer->write(m.data, m.total() * m.elemSize()), CL_SUCCESS);
    CL_Host_Matte matte;
    matte.window = window;
    matte.buffer = buffer;
    return matte;
}

cv::Mat read(const CL_Host_Matte& m, int cvType)
{
    // Bytes are copied without conversion, so cvType has to match the type the buffer was made
    // with.
    cv::Mat out(m.window.height, m.window.width, cvType);
    EXPECT_EQ(m.buffer->read(out.data, out.total() * out.elemSize()), CL_SUCCESS);
    return out;
}

TEST(DeviceConvolution, DownResolutionAgainstFilter2D)
{
    struct Case {
        int cvType;
        Gan_ImageFormat format;
        Gan_Type type;
        // fx and fy are the decimation factors, mx and my the mask's width and height.
        int fx, fy, mx, my;
        double tolerance;  // integer results are truncated
    };
    // The rows mix odd and even masks, unequal factors per axis and one, three and four channels.
    // The last row has factor 1, which leaves the convolution alone.
    const Case cases[] = {
        {CV_32FC1, GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, 2, 2, 5, 5, 1e-3},
        {CV_8UC1, GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 2, 2, 5, 5, 1.0},
        {CV_8UC3, GAN_RGB_COLOUR_IMAGE, GAN_UCHAR, 2, 3, 4, 7, 1.0},
        {CV_16UC1, GAN_GREY_LEVEL_IMAGE, GAN_USHORT, 3, 3, 9, 9, 1.0},
        {CV_32FC4, GAN_RGB_COLOUR_ALPHA_IMAGE, GAN_FLOAT, 1, 1, 3, 3, 1e-3},
    };
    std::mt19937 rng(3);
    for (const Case& c : cases) {
        cv::Mat src = randomImage(37, 50, c.cvType, 9);
        cv::Mat kernel(c.my, c.mx, CV_32F);
        // Weights run from 0.1 to 1.09. Being positive, they keep the divisor above zero, and
        // being irregular, they expose a flipped or transposed mask.
        for (int i = 0; i < kernel.rows * kernel.cols; ++i) kernel.at<float>(i) = 0.1f + float(rng() % 100) / 100.0f;
        // Rounds up so that a partial last block still yields a pixel: 37 rows by 2 give 19, and
        // the last one reads source row 36, still inside.
        const int oh = (src.rows + c.fy - 1) / c.fy, ow = (src.cols + c.fx - 1) / c.fx;
        cv::Mat dst(oh, ow, c.cvType, cv::Scalar::all(0));
        Gan_Image* s = wrap(src, c.format, c.type);
        Gan_Image* d = wrap(dst, c.format, c.type);
        // The kernel reads the weight of column dx, row dy at dy * width + dx: the row-major kernel itself.
        Gan_Matrix_f* mask = gan_matf_alloc(size_t(c.my), size_t(c.mx));
        std::memcpy(mask->data, kernel.data, kernel.total() * sizeof(float));
        proc().downresAndConvolve2D(s, d, QPoint(c.fx, c.fy), QPoint(c.mx, c.my), mask);
        // Finds the tap that lies on the first pixel of a block, so that the mask is centred on
        // the whole block. Mask 9 with factor 3 gives 5 - 2 = 3: the taps cover -3 to 5, centred
        // on pixel 1 of the block 0 to 2. Mask 5 with factor 2 gives 3 - 1 = 2.
        const cv::Point anchor(int(std::lround(c.mx * 0.5 + 1e-9)) - int(std::lround(c.fx * 0.5 + 1e-9)),
                               int(std::lround(c.my * 0.5 + 1e-9)) - int(std::lround(c.fy * 0.5 + 1e-9)));
        const cv::Mat full = renormalised(src, kernel, anchor);
        double worst = 0;
        cv::Mat got;
        dst.convertTo(got, CV_32F);
        for (int y = 0; y < oh; ++y)
            for (int x = 0; x < ow; ++x)
                for (int ch = 0; ch < src.channels(); ++ch) {
                    const float g = got.ptr<float>(y)[x * src.channels() + ch];
                    // The reference is filtered at full size, and just the first pixel of each
                    // block is looked up, which does the decimation.
                    const float w = full.ptr<float>(y * c.fy)[x * c.fx * src.channels() + ch];
                    worst = std::max(worst, double(std::abs(g - w)));
                }
        // Checks the worst difference once per case, so a broken kernel gives one message instead
        // of one for each pixel.
        EXPECT_LE(worst, c.tolerance) << "type " << c.cvType << " factor " << c.fx << "x" << c.fy;
        gan_matf_free(mask);
        gan_image_free(s);
        gan_image_free(d);
    }
}

TEST(DeviceConvolution, IdentityClampingAndPaddedSources)
{
    cv::Mat src = randomImage(9, 11, CV_8UC1, 4);
    cv::Mat dst(9, 11, CV_8UC1, cv::Scalar(0));
    Gan_Image* s = wrap(src, GAN_GREY_LEVEL_IMAGE, GAN_UCHAR);
    Gan_Image* d = wrap(dst, GAN_GREY_LEVEL_IMAGE, GAN_UCHAR);
    Gan_Matrix_f* one = gan_matf_alloc(1, 1);
    one->data[0] = 1.0f;
    // A single weight of 1 divided by itself must give each byte back exactly, so no tolerance is
    // allowed.
    proc().downresAndConvolve2D(s, d, QPoint(1, 1), QPoint(1, 1), one);
    EXPECT_EQ(cv::countNonZero(src != dst), 0);

    // Padded source rows are larger than the device buffer.
    cv::Mat wide = randomImage(9, 16, CV_8UC1, 5);
    // Nine rows with a stride of 16 make 144 bytes, while 11 x 9 pixels fill 99. Callers have to
    // pack their rows first.
    Gan_Image* padded = gan_image_form_data(nullptr, GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 9, 11, 16, wide.data, wide.total());
    try {
        proc().downresAndConvolve2D(padded, d, QPoint(1, 1), QPoint(1, 1), one);
        ADD_FAILURE() << "padded source accepted";
    } catch (const GPU::CLException& e) {
        EXPECT_EQ(e.detail(), QStringLiteral("Failed to write buffer object"));
    }
    EXPECT_THROW(proc().downresAndConvolve2D(s, d, QPoint(0, 1), QPoint(1, 1), one), GPU::Exception);
    // The size claims four weights while the mask holds one.
    EXPECT_THROW(proc().downresAndConvolve2D(s, d, QPoint(1, 1), QPoint(2, 2), one), GPU::Exception);  // mask too small
    gan_matf_free(one);
    gan_image_free(padded);
    gan_image_free(s);
    gan_image_free(d);

    // Writes clamp to the type and truncate: 254.9 -> 254, 300 -> 255, -3 -> 0.
    const cv::Mat values = (cv::Mat_<float>(1, 3) << 254.9f, 300.0f, -3.0f);
    // With a factor of 1 the scaling changes nothing, which leaves the conversion to bytes as the
    // one thing tested.
    CL_Host_Matte in = matteOf(values, GPU::CL_TYPE_FLOAT, {0, 0, 3, 1});
    CL_Host_Matte out = matteOf(cv::Mat::zeros(1, 3, CV_8U), GPU::CL_TYPE_UCHAR, {0, 0, 3, 1});
    proc().scale(in, out, {0, 0, 3, 1}, 1.0f);
    const cv::Mat clamped = read(out, CV_8U);
    EXPECT_EQ((std::vector<int>{clamped.at<uchar>(0), clamped.at<uchar>(1), clamped.at<uchar>(2)}),
              (std::vector<int>{254, 255, 0}));
}

TEST(DeviceConvolution, GaussianOfMattesAgainstGaussianBlur)
{
    // The taps are not normalised: these four sum to about 2.27, so the division by the summed
    // weights has to do it. The even count has two middle taps of weight 1.
    EXPECT_EQ(GPU::ImageProcCL::gaussianTaps(4, 1.0f), (std::vector<float>{std::exp(-2.0f), 1, 1, std::exp(-2.0f)}));
    const cv::Mat src = randomImage(40, 60, CV_8UC1, 6);
    // src sits at (10, 20) of the frame; dest is larger, and the fill covers src exactly.
    CL_Host_Matte s = matteOf(src, GPU::CL_TYPE_UCHAR, {10, 20, 60, 40});
    // -1 cannot come out of blurring bytes, so it marks the pixels that were never written.
    CL_Host_Matte d = matteOf(cv::Mat(50, 70, CV_32F, cv::Scalar(-1)), GPU::CL_TYPE_FLOAT, {5, 15, 70, 50});
    proc().convolveGaussian2D(s, d, {10, 20, 60, 40}, 7, 1.0f);
    const cv::Mat got = read(d, CV_32F);
    cv::Mat srcF, blurred;
    src.convertTo(srcF, CV_32F);
    cv::GaussianBlur(srcF, blurred, cv::Size(7, 7), 1.0, 1.0, cv::BORDER_CONSTANT);
    const cv::Mat taps = cv::getGaussianKernel(7, 1.0, CV_32F);
    // A Gaussian is separable, so the outer product of the taps is the full 7 x 7 mask, and {3, 3}
    // is its centre.
    const cv::Mat border = renormalised(src, taps * taps.t(), {3, 3});
    double interior = 0, edge = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 60; ++x) {
            // Both windows are in frame coordinates: the fill starts at (10, 20) and dest at (5,
            // 15), hence the shift of 5 on each axis.
            const float g = got.at<float>(y + 5, x + 5);
            edge = std::max(edge, double(std::abs(g - border.at<float>(y, x))));
            // The mask reaches 3 pixels out. Further in than that, no tap leaves the image and
            // plain GaussianBlur must agree; nearer the edge its zero border darkens the result,
            // so the renormalised reference alone applies there.
            if (y >= 3 && x >= 3 && y < 37 && x < 57) interior = std::max(interior, double(std::abs(g - blurred.at<float>(y, x))));
        }
    EXPECT_LT(interior, 1e-3);
    EXPECT_LT(edge, 1e-3);
    EXPECT_EQ(got.at<float>(0, 0), -1.0f);  // outside the fill

    // Size 1 copies over the fill, converting the type.
    CL_Host_Matte copy = matteOf(cv::Mat::zeros(40, 60, CV_32F), GPU::CL_TYPE_FLOAT, {10, 20, 60, 40});
    proc().convolveGaussian2D(s, copy, {10, 20, 60, 40}, 1, 1.0f);
    // Exact comparison is right here, because every byte value has an exact float.
    EXPECT_EQ(cv::countNonZero(read(copy, CV_32F) != srcF), 0);
}

TEST(DeviceConvolution, ScaleInPlaceAndAcrossTypes)
{
    const cv::Mat src = randomImage(8, 9, CV_8UC1, 8);
    CL_Host_Matte s = matteOf(src, GPU::CL_TYPE_UCHAR, {0, 0, 9, 8});
    CL_Host_Matte f = matteOf(cv::Mat::zeros(8, 9, CV_32F), GPU::CL_TYPE_FLOAT, {0, 0, 9, 8});
    proc().scale(s, f, {0, 0, 9, 8}, 1.0f / 255);
    cv::Mat want;
    src.convertTo(want, CV_32F, 1.0 / 255);
    EXPECT_LT(cv::norm(read(f, CV_32F), want, cv::NORM_INF), 1e-6);
    // Source and dest are the same matte. Columns and rows 2 to 4 return to byte values, so (3, 3)
    // is checked against the original and (0, 0), outside the window, must keep its scaled value.
    proc().scale(f, f, {2, 2, 3, 3}, 255.0f);
    const cv::Mat inPlace = read(f, CV_32F);
    EXPECT_NEAR(inPlace.at<float>(3, 3), float(src.at<uchar>(3, 3)), 1e-3);
    EXPECT_NEAR(inPlace.at<float>(0, 0), want.at<float>(0, 0), 1e-7);
}

TEST(DeviceConvolution, FillWindowsThatLeaveTheirMattesAreRefused)
{
    CL_Host_Matte s = matteOf(cv::Mat::zeros(8, 8, CV_8U), GPU::CL_TYPE_UCHAR, {0, 0, 8, 8});
    CL_Host_Matte d = matteOf(cv::Mat::zeros(8, 8, CV_8U), GPU::CL_TYPE_UCHAR, {0, 0, 8, 8});
    CL_Host_Matte small = matteOf(cv::Mat::zeros(4, 4, CV_8U), GPU::CL_TYPE_UCHAR, {2, 2, 4, 4});
    // The fill reaches 12 on both axes, while the mattes end at 8.
    EXPECT_THROW(proc().convolveGaussian2D(s, d, {4, 4, 8, 8}, 3, 1.0f), GPU::Exception);
    // Scaling needs a source pixel for each pixel of the fill, and small covers just 2 to 5 on
    // each axis.
    EXPECT_THROW(proc().scale(small, d, {0, 0, 8, 8}, 1.0f), GPU::Exception);
    EXPECT_THROW(proc().convolveGaussian2D(s, d, {0, 0, 8, 8}, 0, 1.0f), GPU::Exception);
    CL_Host_Matte int2 = s;
    // Replacing the buffer of the copy leaves s untouched. Window and element count stay valid, so
    // the element type is the sole reason for the refusal.
    int2.buffer = std::make_shared<GPU::CLBuffer>(64, GPU::CL_TYPE_INT2, GPU::CLBufferModes::ReadWrite, gputest::context().get());
    EXPECT_THROW(proc().scale(int2, d, {0, 0, 8, 8}, 1.0f), GPU::Exception);
    // A source smaller than dest is fine for convolutions: reads are cut at its edges.
    proc().convolveGaussian2D(small, d, {0, 0, 8, 8}, 3, 1.0f);
}

}  // namespace
