// Byte mattes on the device against OpenCV's dilate, saturating subtract, max, min, countNonZero and
// boundingRect on the windows' overlap.
#include <random>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "GPU/Common/MatteUtils.h"
#include "gpu_env.h"

namespace {

using GPU::CL_Host_Matte;

// Each test makes byte matrices, uploads them as mattes, runs device operations and compares the
// downloaded bytes or returned values with OpenCV's result or with hand-worked numbers. A matte's
// window origin places it in a plane shared with other mattes, so operations with two mattes work
// on the overlap of their windows. Subtract, OR and AND write into their first matte, which is why
// tests upload it afresh before each of them.
GPU::IMatteUtils& utils()
{
    return *gputest::backend().matteUtils();
}

// The matrix's own step goes in as the stride and step times rows as the size, so rows with
// padding are described correctly. The caller frees the result with gan_image_free.
Gan_Image* wrap(cv::Mat& m)
{
    return gan_image_form_data(nullptr, GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, unsigned(m.rows), unsigned(m.cols), m.step,
                               m.data, m.step * size_t(m.rows));
}

// The whole matrix is extracted at origin 0, 0 and the origin is overwritten afterwards. No pixel
// moves, so c0 and r0 may be negative or lie far from any other matte.
CL_Host_Matte upload(cv::Mat m, int c0 = 0, int r0 = 0)
{
    Gan_Image* image = wrap(m);
    CL_Host_Matte matte = utils().extract(*image, {0, 0, m.cols, m.rows});
    gan_image_free(image);
    matte.window.c0 = c0;
    matte.window.r0 = r0;
    return matte;
}

cv::Mat download(const CL_Host_Matte& matte)
{
    Vnt::GanImageCPtr image = utils().download(matte);
    cv::Mat view(int(image->height), int(image->width), CV_8U, image->pix_data_ptr, image->stride);
    // The view only borrows the pixels of image, which goes out of scope here, so the result needs
    // its own copy.
    return view.clone();
}

cv::Mat randomMatte(int rows, int cols, unsigned seed, double density = 1.0)
{
    std::mt19937 rng(seed);
    cv::Mat m(rows, cols, CV_8U);
    std::uniform_real_distribution<double> u(0, 1);
    // Density is the chance that a pixel gets a random byte. That byte can itself be 0, so even
    // density 1.0 may leave some zeros. The fixed seed repeats the same matrix on every run.
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) m.at<uchar>(r, c) = u(rng) < density ? uchar(rng() % 256) : 0;
    return m;
}

void expectEqual(const cv::Mat& got, const cv::Mat& want, const std::string& what)
{
    // The size check returns early because OpenCV throws when it compares matrices of different
    // sizes. It leaves only this helper; the calling test goes on.
    ASSERT_EQ(got.size(), want.size()) << what;
    EXPECT_EQ(cv::countNonZero(got != want), 0) << what;
}

TEST(Mattes, ExtractOfAWindowConvertsAndDownloadsBack)
{
    cv::Mat grey = randomMatte(40, 50, 1);
    Gan_Image* image = wrap(grey);
    CL_Host_Matte matte = utils().extract(*image, {7, 5, 20, 11});
    EXPECT_EQ(matte.tag, -1);
    EXPECT_FALSE(matte.host);
    expectEqual(download(matte), grey(cv::Rect(7, 5, 20, 11)), "window");

    // A float image is converted to bytes on the way.
    Gan_Image* f = gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, 3, 4);
    // The ramp runs from 0/11 to 11/11, so the first pixel must become 0 and the last 255. Values
    // between them depend on rounding and are not checked.
    for (int i = 0; i < 12; ++i) reinterpret_cast<float*>(f->pix_data_ptr)[i] = i / 11.0f;
    const cv::Mat bytes = download(utils().extract(*f, {0, 0, 4, 3}));
    EXPECT_EQ(bytes.at<uchar>(0, 0), 0);
    EXPECT_EQ(bytes.at<uchar>(2, 3), 255);
    gan_image_free(f);

    // A window that leaves the image would upload bytes nobody set.
    EXPECT_THROW(utils().extract(*image, {40, 5, 20, 11}), GPU::Exception);
    // The window above ends at column 40 + 20 = 60 of 50; this one begins left of column 0.
    EXPECT_THROW(utils().extract(*image, {-1, 0, 5, 5}), GPU::Exception);
    gan_image_free(image);
}

TEST(Mattes, CombinationsOnTheOverlapAgainstOpenCV)
{
    struct Case {
        const char* name;
        int bc0, br0, bw, bh;
    };
    const Case cases[] = {
        {"inside", 5, 4, 10, 8}, {"straddling", 20, -6, 30, 12}, {"disjoint", 100, 100, 5, 5}, {"covering", -3, -3, 40, 40}};
    const cv::Mat a0 = randomMatte(24, 30, 2, 0.8);
    for (const Case& c : cases) {
        const cv::Mat b0 = randomMatte(c.bh, c.bw, 3, 0.8);
        const cv::Rect aRect(0, 0, 30, 24), bRect(c.bc0, c.br0, c.bw, c.bh);
        const cv::Rect overlap = aRect & bRect;
        // These starting values are the results outside the overlap: subtract and OR leave a as it
        // was, while AND clears it, as if b were 0 there.
        cv::Mat sub = a0.clone(), orr = a0.clone(), andd = cv::Mat::zeros(a0.size(), CV_8U);
        if (overlap.area()) {
            // The overlap is shifted into b's own coordinates. For "straddling" it is (20, 0, 10,
            // 6), and taking off b's corner (20, -6) gives (0, 6, 10, 6).
            const cv::Mat bPart = b0(overlap - bRect.tl());
            // These headers share memory with the full matrices. OpenCV keeps an output that
            // already has the right size and type, so the results land directly in sub, orr and
            // andd.
            cv::Mat subPart = sub(overlap), orPart = orr(overlap), andPart = andd(overlap);
            cv::subtract(a0(overlap), bPart, subPart);
            cv::max(a0(overlap), bPart, orPart);
            cv::min(a0(overlap), bPart, andPart);
        }
        const CL_Host_Matte b = upload(b0, c.bc0, c.br0);
        CL_Host_Matte a = upload(a0);
        utils().subtract(a, b);
        expectEqual(download(a), sub, std::string("subtract ") + c.name);
        a = upload(a0);
        utils().logicalOR(a, b);
        expectEqual(download(a), orr, std::string("or ") + c.name);
        a = upload(a0);
        utils().logicalAND(a, b);
        expectEqual(download(a), andd, std::string("and ") + c.name);
    }
}

TEST(Mattes, SubtractNeverWrapsAndTheDocumentedBlocks)
{
    CL_Host_Matte a = upload(cv::Mat(4, 4, CV_8U, cv::Scalar(200)));
    const CL_Host_Matte b = upload(cv::Mat(4, 4, CV_8U, cv::Scalar(50)), 2, 2);
    utils().subtract(a, b);
    cv::Mat want(4, 4, CV_8U, cv::Scalar(200));
    // b starts at column 2, row 2, so just the lower right 2 x 2 block is covered and becomes 200
    // - 50 = 150.
    want(cv::Rect(2, 2, 2, 2)) = 150;
    expectEqual(download(a), want, "block");
    CL_Host_Matte small = upload(cv::Mat(2, 2, CV_8U, cv::Scalar(10)));
    // 10 - 11 must stop at 0; byte arithmetic that wraps would give 255.
    utils().subtract(small, upload(cv::Mat(2, 2, CV_8U, cv::Scalar(11))));
    expectEqual(download(small), cv::Mat::zeros(2, 2, CV_8U), "floor");
}

TEST(Mattes, DilationAgainstOpenCV)
{
    cv::Mat sparse = randomMatte(33, 47, 4, 0.01);
    // The corner has neighbours outside the matte, which tests the border. The value 7 also tells
    // untouched bytes from dilated ones, which are 255.
    sparse.at<uchar>(0, 0) = 7;  // a corner pixel
    for (int passes : {0, 1, 2, 5}) {
        CL_Host_Matte m = upload(sparse);
        utils().dilate(m, passes);
        cv::Mat want;
        // Zero passes must leave the bytes as they are, without turning set pixels into 255.
        if (passes == 0) {
            want = sparse;
        } else {
            // Comparing with 0 gives a mask of 0 and 255. Each 3 x 3 pass grows it by one pixel
            // per side, so 5 passes turn a lone pixel into an 11 x 11 square, cut off at the
            // edges.
            cv::dilate(sparse != 0, want, cv::Mat::ones(3, 3, CV_8U), {-1, -1}, passes, cv::BORDER_CONSTANT, 0);
        }
        expectEqual(download(m), want, "passes " + std::to_string(passes));
    }
}

TEST(Mattes, CopyFillNotAndCreate)
{
    const cv::Mat src0 = randomMatte(6, 8, 5);
    CL_Host_Matte dest = upload(cv::Mat(6, 8, CV_8U, cv::Scalar(9)), 10, 10);
    const CL_Host_Matte src = upload(src0, 14, 13);  // half outside the destination
    utils().copy(src, dest);
    cv::Mat want(6, 8, CV_8U, cv::Scalar(9));
    // The destination covers columns 10 to 17 and rows 10 to 15. A source at 14, 13 meets it in 4
    // columns and 3 rows, so its top left part lands at offset 4, 3.
    src0(cv::Rect(0, 0, 4, 3)).copyTo(want(cv::Rect(4, 3, 4, 3)));
    expectEqual(download(dest), want, "copy into");

    CL_Host_Matte twin = utils().copy(src);
    // The copy must have its own buffer, or the in-place operations on twin below would also
    // change src.
    EXPECT_NE(twin.buffer, src.buffer);
    EXPECT_EQ(twin.window.c0, 14);
    expectEqual(download(twin), src0, "copy");

    utils().logicalNOT(twin);
    expectEqual(download(twin), 255 - src0, "not");
    utils().logicalNOT(twin);
    expectEqual(download(twin), src0, "not twice");

    utils().fill(twin, 0);
    const cv::Mat filled = download(twin);
    // Filling with 3 first makes sure that clear has something to erase; otherwise the zeros of
    // the earlier fill would pass.
    utils().fill(twin, 3);
    utils().clear(twin);
    expectEqual(download(twin), filled, "clear is fill 0");
    utils().fill(twin, 77);
    expectEqual(download(twin), cv::Mat(6, 8, CV_8U, cv::Scalar(77)), "fill");

    const CL_Host_Matte made = utils().create(QSize(5, 3));
    EXPECT_EQ(made.window.width, 5);
    EXPECT_EQ(made.window.height, 3);
    EXPECT_EQ(made.buffer->count(), 15u);
}

TEST(Mattes, CountAndBoundsAgainstOpenCV)
{
    // The low densities leave a few pixels at most in large mattes, about 6 of 60000 in the third
    // case, so a lost pixel changes the count or the box. Such a matte may also come out empty.
    for (const auto& [rows, cols, density] : {std::tuple{1, 1, 1.0}, {17, 300, 0.001}, {200, 300, 0.0001},
                                               {64, 64, 0.5}, {513, 257, 0.00002}}) {
        cv::Mat m = randomMatte(rows, cols, unsigned(rows * cols), density);
        const CL_Host_Matte matte = upload(m, 10, 20);
        EXPECT_EQ(utils().nonZeroCount(matte), cv::countNonZero(m)) << rows << "x" << cols;
        const Gan_ImageWindow box = utils().activeSubwindow(matte);
        std::vector<cv::Point> points;
        cv::findNonZero(m, points);
        if (points.empty()) {
            EXPECT_EQ(box.width, 0);
            EXPECT_EQ(box.height, 0);
            continue;
        }
        const cv::Rect want = cv::boundingRect(points);
        // The box is expected in the shared plane, so the matte's origin 10, 20 is added to
        // OpenCV's local corner.
        EXPECT_EQ(box.c0, 10 + want.x);
        EXPECT_EQ(box.r0, 20 + want.y);
        EXPECT_EQ(box.width, want.width);
        EXPECT_EQ(box.height, want.height) << rows << "x" << cols;
    }

    cv::Mat two = cv::Mat::zeros(50, 100, CV_8U);
    two.at<uchar>(3, 5) = 1;
    two.at<uchar>(4, 9) = 1;
    const Gan_ImageWindow box = utils().activeSubwindow(upload(two, 10, 20));
    // The pixels are at columns 5 and 9 and rows 3 and 4. With the origin added the box starts at
    // 15, 23, and counting both ends it is 9 - 5 + 1 = 5 wide and 2 high.
    EXPECT_EQ((std::vector<int>{box.c0, box.r0, box.width, box.height}), (std::vector<int>{15, 23, 5, 2}));
}

TEST(Mattes, EmptyMattesGiveEmptyAnswers)
{
    // No set pixel: an empty window, not one built from the sentinels.
    const Gan_ImageWindow none = utils().activeSubwindow(upload(cv::Mat::zeros(40, 70, CV_8U), 3, 4));
    EXPECT_EQ(none.width, 0);
    EXPECT_EQ(none.height, 0);
    // A default matte counts as empty and is no error, unlike the one in the next test that claims
    // a 4 x 4 window without a buffer.
    const CL_Host_Matte nothing;
    EXPECT_EQ(utils().nonZeroCount(nothing), 0);
    EXPECT_EQ(utils().activeSubwindow(nothing).width, 0);
    CL_Host_Matte zeroSized = utils().create(QSize(0, 5));
    // A width of 0 leaves no pixels to work on, and fill and dilate must accept that without
    // throwing.
    utils().fill(zeroSized, 1);
    utils().dilate(zeroSized, 2);
    EXPECT_EQ(utils().nonZeroCount(zeroSized), 0);
}

TEST(Mattes, MattesThatKernelsWouldOverrunAreRefused)
{
    CL_Host_Matte noBuffer;
    noBuffer.window = {0, 0, 4, 4};
    CL_Host_Matte good = utils().create(QSize(4, 4));
    // A window larger than its buffer, and a buffer of four floats per pixel.
    CL_Host_Matte tooSmall = good;
    // The window now asks for 4 x 5 = 20 pixels of a buffer made for 16.
    tooSmall.window.height = 5;
    CL_Host_Matte floats = gputest::backend().imageUtils()->createMatte(QSize(4, 4));
    for (CL_Host_Matte* bad : {&noBuffer, &tooSmall, &floats}) {
        EXPECT_THROW(utils().fill(*bad, 1), GPU::Exception);
        // The valid matte is the target here, so the second operand must be checked too.
        EXPECT_THROW(utils().subtract(good, *bad), GPU::Exception);
        EXPECT_THROW(utils().dilate(*bad, 1), GPU::Exception);
        EXPECT_THROW(utils().copy(*bad, good), GPU::Exception);
        EXPECT_THROW(utils().download(*bad), GPU::Exception);
        EXPECT_THROW(utils().activeSubwindow(*bad), GPU::Exception);
    }
}

}  // namespace
