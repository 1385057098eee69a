// Correlation search, its kernels, the gradient mask and progress accumulation.
#include <cmath>
#include <random>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "testing/posix_callbacks.h"
#include "testing/processor_test_util.h"
#include "track/correlate2D.h"
#include "track/fourier_transform.h"
#include "track/homog_track.h"
#include "track/row_kernels.h"
#include "track/track_progress.h"

using namespace proctest;

namespace {

// Brute-force float64 score and alpha of one placement.
void referencePlacement(const cv::Mat& T, const cv::Mat& S, const cv::Mat* wmask, const cv::Mat* smask, int r, int c,
                        double* score, double* alpha)
{
    // Weighted sums over the pixels both masks admit: template squared, template times search,
    // search squared. n is the admitted weight and W the template's whole weight, so alpha n / W
    // is the share of the template that took part.
    double stt = 0, sts = 0, sss = 0, n = 0, W = 0;
    // Four-channel pixels count as three, so alpha stays out of the sums, while the reads below
    // still step by each matrix's own channel count.
    const int ch = T.channels() >= 3 ? 3 : 1;
    for (int i = 0; i < T.rows; ++i)
        for (int j = 0; j < T.cols; ++j) {
            const double w = wmask ? wmask->at<double>(i, j) : 1.0;
            // The weight is added before either skip, so pixels hidden by the search mask still
            // count in alpha's denominator. Adding it after the skips would make alpha 1 wherever
            // any pixel took part.
            W += w;
            if (w == 0) continue;
            if (smask && !smask->at<uint8_t>(r + i, c + j)) continue;
            double tt = 0, ts = 0, ss = 0;
            for (int k = 0; k < ch; ++k) {
                const double t = T.ptr<float>(i)[j * T.channels() + k], s = S.ptr<float>(r + i)[(c + j) * S.channels() + k];
                tt += t * t, ts += t * s, ss += s * s;
            }
            // The weight multiplies each product once, so a pixel of weight 3 contributes as three
            // equal pixels of weight 1 would.
            stt += w * tt, sts += w * ts, sss += w * ss, n += w;
        }
    *score = (stt != 0 && sss != 0) ? sts / std::sqrt(stt * sss) : 0;
    *alpha = W != 0 ? n / W : 0;
}

// Fixture for the tests that call the correlation. googletest builds a new object for each test
// and runs SetUp after construction, so a thread count changed by one test is back at 4 before the
// next one starts.
class CorrelationTest : public ::testing::Test {
protected:
    void SetUp() override { vexatest::posixCounters().threadCount = 4; }
    vexatest::PosixHost host;
};

}  // namespace

// The template is cut out of the search image itself, so besides agreeing with OpenCV over the
// whole surface, the score must reach 1 at the place it was cut from.
TEST_F(CorrelationTest, MatchesMatchTemplateWithoutMask)
{
    for (int cvType : {CV_32FC1, CV_32FC3, CV_8UC1}) {
        const cv::Mat S = texturedMat(60, 70, cvType, 3), T = S(cv::Rect(20, 15, 17, 13)).clone();
        const Gan_ImageFormat fmt = CV_MAT_CN(cvType) == 3 ? GAN_RGB_COLOUR_IMAGE : GAN_GREY_LEVEL_IMAGE;
        ImagePtr gs = fromMat(S, fmt), gt = fromMat(T, fmt);
        Gan_Image* out = pgiTrackImageCorrelate2D_q(host.callbacks(), gt.get(), nullptr, gs.get(), nullptr, nullptr, 0.0,
                                                    1.0, nullptr);
        ASSERT_NE(out, nullptr);
        ImagePtr hold(out);
        // Without a search mask the result is a single channel of scores; the two-channel layout
        // with alpha appears only when a search mask is given.
        ASSERT_EQ(out->format, GAN_GREY_LEVEL_IMAGE);
        ASSERT_EQ(out->type, GAN_FLOAT);
        cv::Mat ref, Sf, Tf;
        // Both inputs become float first, so that one matchTemplate call serves as the reference
        // for the 8-bit case as well.
        S.convertTo(Sf, CV_32F);
        T.convertTo(Tf, CV_32F);
        cv::matchTemplate(Sf, Tf, ref, cv::TM_CCORR_NORMED);
        const cv::Mat ours = toMat(out, CV_32F);
        EXPECT_LT(cv::norm(ours, ref, cv::NORM_INF), 1e-5) << cvType;
        // The cut began at x 20 and y 15, and the surface is indexed by row and then column, hence
        // (15, 20). There the template meets its own pixels, and the normalised score of equal
        // patches is 1.
        EXPECT_NEAR(ours.at<float>(15, 20), 1.0f, 1e-5);
    }
}

// A placement's score must not depend on where it falls in its row: placements are computed in
// groups of vectors (eight lanes with AVX2, four without), by a last vector ending at the row's end,
// and one at a time in rows narrower than four, so cropping the search image from the left moves each
// placement to another group or path. Scores must agree bit for bit, with and without a weighted
// template mask.
TEST_F(CorrelationTest, ScoreIndependentOfColumnGrouping)
{
    // The search image is 60 wide and the template 13, which leaves 60 - 13 + 1 = 48 placements in
    // a full row. Cropping k columns leaves 48 - k, down to a single one at k = 47.
    const cv::Mat S = texturedMat(40, 60, CV_8UC1, 5), T = S(cv::Rect(9, 8, 13, 11)).clone();
    cv::Mat weights = randomMat(T.rows, T.cols, CV_16U, 3, 0, 4);
    ImagePtr gt = fromMat(T, GAN_GREY_LEVEL_IMAGE), gw = fromMat(weights, GAN_GREY_LEVEL_IMAGE);
    for (Gan_Image* mask : {static_cast<Gan_Image*>(nullptr), gw.get()}) {
        ImagePtr gs = fromMat(S, GAN_GREY_LEVEL_IMAGE);
        ImagePtr full(pgiTrackImageCorrelate2D_q(host.callbacks(), gt.get(), mask, gs.get(), nullptr, nullptr, 0.0, 1.0,
                                                 nullptr));
        ASSERT_TRUE(full);
        const cv::Mat whole = toMat(full.get(), CV_32F);
        // Rows of 47 to 35 placements, then 17, 9, 5 and 3 to 1.
        for (int k : {1, 4, 7, 10, 13, 31, 39, 43, 45, 46, 47}) {
            ImagePtr crop = fromMat(S(cv::Rect(k, 0, S.cols - k, S.rows)).clone(), GAN_GREY_LEVEL_IMAGE);
            ImagePtr part(pgiTrackImageCorrelate2D_q(host.callbacks(), gt.get(), mask, crop.get(), nullptr, nullptr, 0.0,
                                                     1.0, nullptr));
            ASSERT_TRUE(part);
            const cv::Mat shifted = toMat(part.get(), CV_32F);
            // Column c of the cropped surface is column k + c of the whole one, because the crop
            // drops the first k placements. The tolerance is exactly zero: a small rounding
            // difference between two vector paths is already a failure.
            EXPECT_EQ(cv::norm(shifted, whole(cv::Rect(k, 0, shifted.cols, shifted.rows)), cv::NORM_INF), 0.0)
                << k << (mask ? " weighted" : "");
        }
    }
}

TEST_F(CorrelationTest, MatchesMaskedMatchTemplate)
{
    const cv::Mat S = texturedMat(50, 55, CV_32FC1, 7), T = S(cv::Rect(10, 12, 21, 19)).clone();
    cv::Mat m = randomMat(T.rows, T.cols, CV_8U, 11, 0, 2);
    ImagePtr gs = fromMat(S, GAN_GREY_LEVEL_IMAGE), gt = fromMat(T, GAN_GREY_LEVEL_IMAGE), gm = boolFromMat(m);
    ImagePtr out(pgiTrackImageCorrelate2D_q(host.callbacks(), gt.get(), gm.get(), gs.get(), nullptr, nullptr, 0.0, 1.0,
                                            nullptr));
    ASSERT_TRUE(out);
    cv::Mat ref, mf;
    m.convertTo(mf, CV_32F);
    // OpenCV applies the mask to the template and to the image, so it enters the sums squared.
    // Values of 0 and 1 are unchanged by that, and the boolean mask can be passed as it is.
    cv::matchTemplate(S, T, ref, cv::TM_CCORR_NORMED, mf);
    EXPECT_LT(cv::norm(toMat(out.get(), CV_32F), ref, cv::NORM_INF), 1e-5);

    // 16-bit weights w count w times: OpenCV's mask sqrt(w) gives the same sums.
    cv::Mat w = randomMat(T.rows, T.cols, CV_16U, 13, 0, 13), wf, ws;
    ImagePtr gw = fromMat(w, GAN_GREY_LEVEL_IMAGE);
    ImagePtr outw(pgiTrackImageCorrelate2D_q(host.callbacks(), gt.get(), gw.get(), gs.get(), nullptr, nullptr, 0.0, 1.0,
                                             nullptr));
    ASSERT_TRUE(outw);
    w.convertTo(wf, CV_32F);
    // For example a weight of 9 becomes a mask value of 3, and 3 x 3 in each product gives back 9.
    // Passing the weights without the root would count that pixel 81 times.
    cv::sqrt(wf, ws);
    cv::matchTemplate(S, T, ref, cv::TM_CCORR_NORMED, ws);
    EXPECT_LT(cv::norm(toMat(outw.get(), CV_32F), ref, cv::NORM_INF), 1e-5);
}

// Checks both channels against the brute-force reference, with masks arranged so that alpha runs
// from full to nothing along a row.
TEST_F(CorrelationTest, SearchMaskGivesScoreAndAlpha)
{
    const cv::Mat S = texturedMat(40, 80, CV_32FC3, 5), T = S(cv::Rect(3, 4, 40, 9)).clone();
    cv::Mat smask(S.rows, S.cols, CV_8U, cv::Scalar(1));
    // Search columns 37 to 68 are closed. Only template columns 32 to 39 count, so placement c
    // looks at search columns c + 32 to c + 39: at c = 0 five of the eight are open and alpha is
    // 0.625, at c = 4 one is and alpha is 0.125.
    smask(cv::Rect(37, 0, 32, S.rows)) = 0;
    cv::Mat tmask(T.rows, T.cols, CV_8U, cv::Scalar(0));
    tmask(cv::Rect(32, 0, 8, T.rows)) = 1;
    ImagePtr gs = fromMat(S, GAN_RGB_COLOUR_IMAGE), gt = fromMat(T, GAN_RGB_COLOUR_IMAGE);
    ImagePtr gsm = boolFromMat(smask), gtm = boolFromMat(tmask);
    ImagePtr out(pgiTrackImageCorrelate2D_q(host.callbacks(), gt.get(), gtm.get(), gs.get(), gsm.get(), nullptr, 0.0,
                                            1.0, nullptr));
    ASSERT_TRUE(out);
    // A search mask changes the output to pairs, with the score at 2 * c and alpha at 2 * c + 1 of
    // each row.
    ASSERT_EQ(out->format, GAN_VECTOR_FIELD_2D);
    cv::Mat wd;
    // referencePlacement reads its weights as double, so the 8-bit mask has to be converted before
    // it is passed.
    tmask.convertTo(wd, CV_64F);
    for (int r = 0; r < int(out->height); ++r)
        for (int c = 0; c < int(out->width); ++c) {
            double score, alpha;
            referencePlacement(T, S, &wd, &smask, r, c, &score, &alpha);
            EXPECT_NEAR(out->row.f[r][2 * c], score, 1e-5);
            EXPECT_NEAR(out->row.f[r][2 * c + 1], alpha, 1e-6);
        }
    // Column 5 covers search columns 37 to 44, all closed. With no admitted pixel the sums are
    // zero, and the score must come out as 0 and not as the NaN of 0 / 0.
    EXPECT_EQ(out->row.f[0][2 * 5], 0.0f);  // placement column 5: no pixel takes part
    EXPECT_EQ(out->row.f[0][2 * 5 + 1], 0.0f);
}

TEST_F(CorrelationTest, SameResultForEveryThreadCount)
{
    // A surface of one band's sums, and one of enough for a band per thread (its rows shared out
    // unevenly among 7 and 15).
    struct Case { int side, templ; };
    // The surfaces are 41 and 103 placements on a side. 103 rows divide evenly by neither 7 nor
    // 15, so some bands get one row more than others.
    for (const Case k : {Case{64, 24}, Case{150, 48}}) {
        const cv::Mat S = texturedMat(k.side, k.side, CV_8UC1, 9), T = S(cv::Rect(8, 8, k.templ, k.templ)).clone();
        cv::Mat smask(S.rows, S.cols, CV_8U, cv::Scalar(1));
        // The hole overlaps the place the template was cut from, so masked sums and alpha values
        // below 1 are part of the comparison.
        smask(cv::Rect(30, 30, 10, 10)) = 0;
        ImagePtr gs = fromMat(S, GAN_GREY_LEVEL_IMAGE), gt = fromMat(T, GAN_GREY_LEVEL_IMAGE), gsm = boolFromMat(smask);
        cv::Mat first;
        for (unsigned n : {1u, 2u, 7u, 8u, 15u}) {
            // The count is changed in the host's shared counters, so it has to be set before the
            // call whose work it divides.
            vexatest::posixCounters().threadCount = n;
            // The non-zero gradient threshold, 0.05, brings the gradient mask into the comparison
            // as well.
            ImagePtr out(pgiTrackImageCorrelate2D_q(host.callbacks(), gt.get(), nullptr, gs.get(), gsm.get(), nullptr,
                                                    0.05, 1.0, nullptr));
            ASSERT_TRUE(out) << k.side << " " << n;
            const cv::Mat m = toMat(out.get(), CV_32FC2);
            // The single-thread run comes first and becomes the reference; later counts must match
            // it exactly, since how the rows are divided must not change any sum.
            if (first.empty()) first = m;
            else EXPECT_EQ(cv::norm(m, first, cv::NORM_INF), 0.0) << k.side << " " << n;
        }
    }
}

TEST_F(CorrelationTest, KernelsForEveryTypeAndFormat)
{
    // Pairs a pixel depth with the type the scores must come back in: 32-bit integer and double
    // images give double scores, the others float.
    struct Case { int cvDepth; Gan_Type outType; };
    const Case cases[] = {{CV_8U, GAN_FLOAT}, {CV_16U, GAN_FLOAT}, {CV_32S, GAN_DOUBLE}, {CV_32F, GAN_FLOAT},
                          {CV_64F, GAN_DOUBLE}};
    for (const Case& k : cases)
        for (int ch : {1, 3, 4}) {
            cv::Mat base = texturedMat(20, 22, CV_MAKETYPE(CV_32F, ch), 21), S;
            // convertTo rounds to the integer depths and saturates at their limits, so the scale
            // chosen per depth decides how much of the texture survives the conversion.
            base.convertTo(S, CV_MAKETYPE(k.cvDepth, ch), k.cvDepth == CV_32S ? 1000.0 : (k.cvDepth == CV_16U ? 60000.0 : 200.0));
            const cv::Mat T = S(cv::Rect(4, 5, 9, 8)).clone();
            const Gan_ImageFormat fmt = ch == 1 ? GAN_GREY_LEVEL_IMAGE : ch == 3 ? GAN_RGB_COLOUR_IMAGE : GAN_RGB_COLOUR_ALPHA_IMAGE;
            ImagePtr gs = fromMat(S, fmt), gt = fromMat(T, fmt);
            ImagePtr out(pgiTrackImageCorrelate2D_q(host.callbacks(), gt.get(), nullptr, gs.get(), nullptr, nullptr, 0.0,
                                                    1.0, nullptr));
            ASSERT_TRUE(out) << k.cvDepth << " " << ch;
            EXPECT_EQ(out->type, k.outType);
            cv::Mat Sf, Tf, ref;
            S.convertTo(Sf, CV_MAKETYPE(CV_32F, ch));
            T.convertTo(Tf, CV_MAKETYPE(CV_32F, ch));
            // matchTemplate sums over all channels it is given, so the fourth must be removed from
            // both reference inputs or the two surfaces would measure different things.
            if (ch == 4) {  // alpha is never read
                cv::cvtColor(Sf, Sf, cv::COLOR_RGBA2RGB);
                cv::cvtColor(Tf, Tf, cv::COLOR_RGBA2RGB);
            }
            cv::matchTemplate(Sf, Tf, ref, cv::TM_CCORR_NORMED);
            // The image is wrapped in its own depth and only then narrowed to float, because the
            // reference surface is float and cv::norm needs both matrices of one type.
            cv::Mat ours = toMat(out.get(), out->type == GAN_FLOAT ? CV_32F : CV_64F), oursF;
            ours.convertTo(oursF, CV_32F);
            EXPECT_LT(cv::norm(oursF, ref, cv::NORM_INF), 2e-5) << k.cvDepth << " " << ch;
        }
}

TEST_F(CorrelationTest, EdgeCases)
{
    cv::Mat S = texturedMat(10, 12, CV_32FC1, 1);
    ImagePtr gs = fromMat(S, GAN_GREY_LEVEL_IMAGE);
    // A search image of the template's size gives one placement.
    ImagePtr one(pgiTrackImageCorrelate2D_q(host.callbacks(), gs.get(), nullptr, gs.get(), nullptr, nullptr, 0.0, 1.0,
                                            nullptr));
    ASSERT_TRUE(one);
    // 12 - 12 + 1 = 1 column: equal sizes are the smallest search image that is accepted. One row
    // or column less is a failure, as CleanFailures checks with the two images swapped.
    EXPECT_EQ(one->width, 1u);
    EXPECT_NEAR(one->row.f[0][0], 1.0f, 1e-6);
    // An all-zero template gives zeros; an empty search mask gives score and alpha 0.
    ImagePtr zero = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, 4, 4);
    ImagePtr z(pgiTrackImageCorrelate2D_q(host.callbacks(), zero.get(), nullptr, gs.get(), nullptr, nullptr, 0.0, 1.0,
                                          nullptr));
    ASSERT_TRUE(z);
    // The template's sum of squares is zero, so the normalisation would divide by zero; the rule
    // is a score of 0 there.
    EXPECT_EQ(cv::norm(toMat(z.get(), CV_32F), cv::NORM_INF), 0.0);
    ImagePtr tpl = fromMat(S(cv::Rect(0, 0, 4, 4)).clone(), GAN_GREY_LEVEL_IMAGE);
    ImagePtr emptyMask = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, 10, 12);
    ImagePtr e(pgiTrackImageCorrelate2D_q(host.callbacks(), tpl.get(), nullptr, gs.get(), emptyMask.get(), nullptr, 0.0,
                                          1.0, nullptr));
    ASSERT_TRUE(e);
    // The surface is read as two channels because a search mask was passed, even though that mask
    // admits nothing.
    EXPECT_EQ(cv::norm(toMat(e.get(), CV_32FC2), cv::NORM_INF), 0.0);
}

// Each refused call must return null and leave a record. The record is read right after its own
// call, before a later failure can put another one on top.
TEST_F(CorrelationTest, CleanFailures)
{
    cv::Mat S = texturedMat(10, 12, CV_32FC1, 1);
    ImagePtr gs = fromMat(S, GAN_GREY_LEVEL_IMAGE), tpl = fromMat(S(cv::Rect(0, 0, 4, 4)).clone(), GAN_GREY_LEVEL_IMAGE);
    // Thread count 0.
    QuillonCallbackStruct zero = zeroThreadTable(host.callbacks());
    EXPECT_EQ(pgiTrackImageCorrelate2D_q(&zero, tpl.get(), nullptr, gs.get(), nullptr, nullptr, 0, 1, nullptr),
              nullptr);
    EXPECT_EQ(topRecord().code, GAN_ERROR_ILLEGAL_ARGUMENT);
    EXPECT_STREQ(topRecord().file_name, "track/correlate2D");
    // Mismatched formats and types.
    ImagePtr rgb = makeImage(GAN_RGB_COLOUR_IMAGE, GAN_FLOAT, 10, 12);
    // Both images are float and the search image is large enough, so only the difference between
    // one and three channels can cause this refusal.
    EXPECT_EQ(pgiTrackImageCorrelate2D_q(host.callbacks(), tpl.get(), nullptr, rgb.get(), nullptr, nullptr, 0, 1, nullptr),
              nullptr);
    EXPECT_EQ(topRecord().code, GAN_ERROR_INCOMPATIBLE);
    // A search image smaller than the template.
    EXPECT_EQ(pgiTrackImageCorrelate2D_q(host.callbacks(), gs.get(), nullptr, tpl.get(), nullptr, nullptr, 0, 1, nullptr),
              nullptr);
    // Unsupported template type.
    ImagePtr bt = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, 4, 4), bs = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, 10, 12);
    // Template and search image are both boolean and so agree with each other; that way the call
    // gets past the mismatch check and is refused for the type itself.
    EXPECT_EQ(pgiTrackImageCorrelate2D_q(host.callbacks(), bt.get(), nullptr, bs.get(), nullptr, nullptr, 0, 1, nullptr),
              nullptr);
    EXPECT_EQ(topRecord().code, GAN_ERROR_ILLEGAL_IMAGE_TYPE);
    // Kernel checks of its output, called directly: a double output for an 8-bit template.
    cv::Mat S8 = texturedMat(10, 12, CV_8UC1, 2);
    ImagePtr s8 = fromMat(S8, GAN_GREY_LEVEL_IMAGE), t8 = fromMat(S8(cv::Rect(0, 0, 4, 4)).clone(), GAN_GREY_LEVEL_IMAGE);
    // 10 - 4 + 1 = 7 rows and 12 - 4 + 1 = 9 columns is the right size, which leaves the double
    // type as the only thing wrong with this output.
    ImagePtr wrong = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_DOUBLE, 7, 9);
    // The window lists columns before rows, 9 and then 7, the reverse of makeImage's order.
    CorrelationWindow w{nullptr, t8.get(), nullptr, s8.get(), nullptr, nullptr, wrong.get(), 0, 0, 9, 7, 0};
    EXPECT_FALSE(gbApplyCorrelationToWindow(&w));
    const auto rec = traceRecords();
    // One failure leaves two records, the outer function first: the kernel names the cause, and
    // its caller adds a plain failure on top.
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_STREQ(rec[0].func_name, "gbApplyCorrelationToWindow");
    EXPECT_EQ(rec[0].code, GAN_ERROR_FAILURE);
    EXPECT_STREQ(rec[1].func_name, "pgiImageCorrelate2D_gl_uc");
    EXPECT_EQ(rec[1].code, GAN_ERROR_INCOMPATIBLE);
}

// The whole surface through transforms beside the banded sums, called directly: scores within the
// float sums' rounding everywhere, and the peak (place, score and eight neighbours) the sums' to the
// bit, on textured, smooth, flat and repeated-pattern images with and without boolean and weighted
// template masks, and where a NaN pixel must stay local to the placements over it; the unmasked ones
// also beside matchTemplate.
TEST_F(CorrelationTest, TransformMatchesSums)
{
    // Blurring makes neighbouring scores nearly equal, so a small rounding error in the transform
    // could move the peak to the wrong place.
    cv::Mat smooth;
    cv::GaussianBlur(texturedMat(112, 120, CV_32F, 8), smooth, cv::Size(0, 0), 3.0);
    cv::Mat repeated(96, 104, CV_8U);
    // The pattern repeats every 8 pixels both ways, so the template fits equally well at every
    // eighth row and column and both methods must settle on the same one of many equal peaks. The
    // largest value is 7 * 29 + 7 * 3 + 7 = 231, so nothing wraps in 8 bits.
    for (int r = 0; r < repeated.rows; ++r)
        for (int c = 0; c < repeated.cols; ++c) repeated.at<uint8_t>(r, c) = uint8_t((r % 8) * 29 + (c % 8) * 3 + 7);
    // Masks must have the template's size: 24 rows by 28 columns, as in the rectangle cut from
    // each case's image below.
    const cv::Mat boolMask = randomMat(24, 28, CV_8U, 4, 0, 2), weights = randomMat(24, 28, CV_16U, 6, 0, 5);
    cv::Mat withNaN = texturedMat(100, 90, CV_32F, 9);
    // A transform mixes every pixel into every coefficient, so one NaN would spread over the whole
    // surface if it were simply passed through. This pixel lies outside the template's cut and
    // under the placements of rows 57 to 76 and columns 43 to 62 only.
    withNaN.at<float>(80, 70) = std::nanf("");
    struct Case {
        const char* name;
        cv::Mat S;
        const cv::Mat* mask;  // CV_8U 0/1: boolean; CV_16U: weights
    } cases[] = {
        {"textured 8-bit", texturedMat(112, 120, CV_8U, 1), nullptr},
        {"textured float", texturedMat(100, 90, CV_32F, 2), nullptr},
        {"textured 16-bit", texturedMat(90, 100, CV_16U, 3), nullptr},
        {"smooth float", smooth, nullptr},
        {"flat 8-bit", cv::Mat(80, 81, CV_8U, cv::Scalar(77)), nullptr},
        {"repeated 8-bit", repeated, nullptr},
        {"textured boolean mask", texturedMat(112, 120, CV_8U, 5), &boolMask},
        {"textured weighted mask", texturedMat(112, 120, CV_32F, 7), &weights},
        {"repeated weighted mask", repeated, &weights},
        {"float with a NaN", withNaN, &weights},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const cv::Mat T = k.S(cv::Rect(37, 29, 28, 24)).clone();
        ImagePtr gs = fromMat(k.S, GAN_GREY_LEVEL_IMAGE), gt = fromMat(T, GAN_GREY_LEVEL_IMAGE);
        ImagePtr gm;
        if (k.mask) gm = k.mask->depth() == CV_8U ? boolFromMat(*k.mask) : fromMat(*k.mask, GAN_GREY_LEVEL_IMAGE);
        const int H = k.S.rows - T.rows + 1, W = k.S.cols - T.cols + 1;
        ImagePtr sums = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, H, W), fourier = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, H, W);
        // One window serves both runs, and only the output and the transform flag change between
        // them, so the two surfaces come from the same inputs.
        CorrelationWindow w{host.callbacks(), gt.get(), gm.get(), gs.get(), nullptr, nullptr, sums.get(), 0, 0, W, H, 0};
        ASSERT_TRUE(gbApplyCorrelationToWindow(&w));
        w.output = fourier.get();
        w.transform = 1;
        ASSERT_TRUE(gbApplyCorrelationToWindow(&w));
        const cv::Mat a = toMat(sums.get(), CV_32F), b = toMat(fourier.get(), CV_32F);
        for (int i = 0; i < H; ++i)
            for (int j = 0; j < W; ++j) {
                const float x = a.at<float>(i, j), y = b.at<float>(i, j);
                // NaN compares unequal to everything, itself included, so EXPECT_NEAR could never
                // pass here; both methods must have NaN at the same placements.
                if (std::isnan(x) || std::isnan(y))
                    EXPECT_TRUE(std::isnan(x) && std::isnan(y)) << i << " " << j;
                else
                    EXPECT_NEAR(x, y, 2e-4) << i << " " << j;
            }
        int ra = -1, ca = -1, rb = -1, cb = -1;
        double sa = -1, sb = -1;
        ASSERT_TRUE(bGetBestCorrScore(sums.get(), &ra, &ca, &sa, 0.0, 0.0, 0.0));
        ASSERT_TRUE(bGetBestCorrScore(fourier.get(), &rb, &cb, &sb, 0.0, 0.0, 0.0));
        EXPECT_EQ(ra, rb);
        EXPECT_EQ(ca, cb);
        // Exact equality, although the surfaces may differ by 2e-4 elsewhere: at the peak the
        // transform path must deliver the score of the direct sums.
        EXPECT_EQ(sa, sb);
        // The neighbourhood is clipped to the surface, because a peak may lie on its border, where
        // some of the eight neighbours do not exist.
        for (int i = std::max(0, ra - 1); i <= std::min(H - 1, ra + 1); ++i)
            for (int j = std::max(0, ca - 1); j <= std::min(W - 1, ca + 1); ++j)
                EXPECT_EQ(a.at<float>(i, j), b.at<float>(i, j)) << i << " " << j;
        if (!k.mask) {
            cv::Mat ref, Sf, Tf;
            k.S.convertTo(Sf, CV_32F);
            T.convertTo(Tf, CV_32F);
            cv::matchTemplate(Sf, Tf, ref, cv::TM_CCORR_NORMED);
            EXPECT_LT(cv::norm(b, ref, cv::NORM_INF), 2e-4);
        }
    }
}

namespace {

// Transforms random data forward and back, comparing the spectrum with cv::dft and the return trip
// with the input. It uses whichever row kernels are switched on when it is called.
void fourierMatchesOpenCv()
{
    struct Size {
        int rows, columns, width;
    };
    // Every length is a product of 2, 3 and 5 only, and width never exceeds columns. Widths below
    // the column count exercise the zero-filled tail, and 1 x 1 is the transform with nothing to
    // do.
    const Size sizes[] = {{1, 1, 1}, {5, 5, 5},     {8, 25, 20},  {25, 8, 8},   {15, 12, 12},
                          {45, 40, 33}, {90, 90, 82}, {75, 64, 60}, {100, 120, 97}, {135, 30, 30},
                          {54, 48, 40}, {6, 18, 18}};
    // The fixed seed gives the portable and the vector run the same numbers.
    std::mt19937 generator(7);
    std::uniform_real_distribution<double> value(-255.0, 255.0);
    for (const Size& z : sizes) {
        SCOPED_TRACE(testing::Message() << z.rows << " x " << z.columns << " width " << z.width);
        const size_t N = size_t(z.rows) * size_t(z.columns);
        std::vector<double> re(N, 0.0), im(N, 0.0);
        // Keeps the input for the later comparison, because forward and inverse overwrite re and
        // im in place.
        cv::Mat x(z.rows, z.columns, CV_64FC2, cv::Scalar(0, 0));
        for (int r = 0; r < z.rows; ++r)
            for (int c = 0; c < z.width; ++c) {
                re[size_t(r) * size_t(z.columns) + size_t(c)] = value(generator);
                im[size_t(r) * size_t(z.columns) + size_t(c)] = value(generator);
                x.at<cv::Vec2d>(r, c) = {re[size_t(r) * size_t(z.columns) + size_t(c)],
                                         im[size_t(r) * size_t(z.columns) + size_t(c)]};
            }
        cv::Mat X;
        cv::dft(x, X, cv::DFT_COMPLEX_OUTPUT);
        vexa::FourierImage fourier(z.rows, z.columns);
        fourier.forward(re.data(), im.data(), z.width);
        // A coefficient is a sum of N values of up to 255 in each part, so the allowed error grows
        // with N: for 90 x 90 it is 1e-12 * 255 * 8100, about 2e-6.
        const double tolerance = 1e-12 * 255.0 * double(N);
        double worst = 0;
        for (int k1 = 0; k1 < z.rows; ++k1)
            for (int k2 = 0; k2 < z.columns; ++k2) {
                // The spectrum comes out transposed, column frequency by column frequency. For 8
                // rows and 25 columns, coefficient (3, 2) is at 2 * 8 + 3 = 19, not at 3 * 25 + 2
                // = 77.
                const size_t at = size_t(k2) * size_t(z.rows) + size_t(k1);
                const cv::Vec2d e = X.at<cv::Vec2d>(k1, k2);
                worst = std::max({worst, std::abs(re[at] - e[0]), std::abs(im[at] - e[1])});
            }
        EXPECT_LT(worst, tolerance);
        // Takes the transposed spectrum and returns to row order. It does not divide by N, so the
        // results are N times the input, and a caller has to scale them itself.
        fourier.inverse(re.data(), im.data(), z.width);
        worst = 0;
        for (int r = 0; r < z.rows; ++r)
            for (int c = 0; c < z.width; ++c) {
                const size_t at = size_t(r) * size_t(z.columns) + size_t(c);
                const cv::Vec2d e = x.at<cv::Vec2d>(r, c);
                worst = std::max({worst, std::abs(re[at] - double(N) * e[0]), std::abs(im[at] - double(N) * e[1])});
            }
        EXPECT_LT(worst, tolerance);
    }
}

}  // namespace

// Every radix (8, 4, 2, 3, 5, the paired 6, 9 and 10, and their mixes) against OpenCV's transform,
// both ways, with the portable and the vector passes and transposes; the row pass runs on the first
// `width` columns only, the rest being zero.
TEST(FourierImage, MatchesOpenCvBothWays)
{
    for (const bool avx2 : {false, true}) {
        SCOPED_TRACE(avx2 ? "vector copies" : "portable copies");
        // The switch is global to the process, so it stays in force for whatever runs afterwards.
        vexa::setRowKernelsUseAvx2(avx2);
        fourierMatchesOpenCv();
    }
    // Puts the vector copies back for the tests that follow. The helper uses only non-fatal
    // checks, so this line is reached even when a comparison fails.
    vexa::setRowKernelsUseAvx2(true);
}

TEST(GradientMask, ThresholdRule)
{
    // Uchar, t = 0.1: T^2 = 650; dx = 25, dy = 5 stays, dx = 25, dy = 4 is cleared.
    cv::Mat img(5, 8, CV_8U, cv::Scalar(100));
    img.at<uint8_t>(1, 3) = 125;  // dx at (1,2) = 25; dy from rows 0 and 2
    img.at<uint8_t>(2, 2) = 105;
    img.at<uint8_t>(0, 2) = 100;
    img.at<uint8_t>(2, 5) = 104;  // pixel (1,4): dx = 0 - 25, dy = 4
    ImagePtr g = fromMat(img, GAN_GREY_LEVEL_IMAGE);
    ImagePtr m(pgiGradientThresholdedMask(g.get(), nullptr, 0.1));
    ASSERT_TRUE(m);
    // 25 * 25 + 5 * 5 = 650 is exactly the squared threshold, so this pixel stays only if the
    // comparison keeps equality.
    EXPECT_TRUE(vexa::bitGet(m.get(), 1, 2));
    EXPECT_FALSE(vexa::bitGet(m.get(), 1, 4));
    // The outermost rows and columns lack a neighbour on one side for the difference, so their
    // bits must be clear whatever the image holds.
    for (int c = 0; c < 8; ++c) EXPECT_FALSE(vexa::bitGet(m.get(), 0, c) || vexa::bitGet(m.get(), 4, c));
    for (int r = 0; r < 5; ++r) EXPECT_FALSE(vexa::bitGet(m.get(), r, 0) || vexa::bitGet(m.get(), r, 7));
    // A flat image gives an empty mask; an RGB pixel with only a red gradient stays set.
    cv::Mat rgb(5, 5, CV_8UC3, cv::Scalar(50, 50, 50));
    rgb.at<cv::Vec3b>(2, 3)[0] = 200;
    ImagePtr gr = fromMat(rgb, GAN_RGB_COLOUR_IMAGE);
    ImagePtr mr(pgiGradientThresholdedMask(gr.get(), nullptr, 0.1));
    ASSERT_TRUE(mr);
    // The red values left and right of (2, 2) are 50 and 200, a difference of 150, while green and
    // blue are flat; one channel's gradient must be enough. All neighbours of (1, 1) are 50, so it
    // is cleared.
    EXPECT_TRUE(vexa::bitGet(mr.get(), 2, 2));
    EXPECT_FALSE(vexa::bitGet(mr.get(), 1, 1));
}

TEST(Progress, AccumulatesAndClamps)
{
    std::vector<unsigned> reports;
    // A lambda without captures converts to a plain function pointer, so the vector travels
    // through the context argument.
    auto report = [](void* r, unsigned p) { static_cast<std::vector<unsigned>*>(r)->push_back(p); };
    TrackProgress p{10.0, 0.0};
    // A step of zero must not produce a report.
    vTrackProgressAdd(&p, report, &reports, 0.0);
    EXPECT_TRUE(reports.empty());
    for (int i = 0; i < 4; ++i) vTrackProgressAdd(&p, report, &reports, 2.5);
    // Steps of 2.5 out of 10 give 25, 50 and 75 percent; the fourth reaches the total but is
    // reported as 99, the highest value passed on.
    EXPECT_EQ(reports, (std::vector<unsigned>{25, 50, 75, 99}));
    // Without a callback the work is still counted, and the clamp applies to the report only: 10 +
    // 5 leaves done at 15, past the total.
    vTrackProgressAdd(&p, nullptr, nullptr, 5.0);
    EXPECT_EQ(p.done, 15.0);
    // Starting at -20, one step gives -19 of 10, a negative percentage. It must be reported as 0,
    // since the report is unsigned and cannot hold it.
    TrackProgress n{10.0, -20.0};
    vTrackProgressAdd(&n, report, &reports, 1.0);
    EXPECT_EQ(reports.back(), 0u);
}

TEST_F(CorrelationTest, GradientThresholdAddsProgressShare)
{
    cv::Mat S = texturedMat(30, 30, CV_8UC1, 4);
    ImagePtr gs = fromMat(S, GAN_GREY_LEVEL_IMAGE), gt = fromMat(S(cv::Rect(5, 5, 12, 12)).clone(), GAN_GREY_LEVEL_IMAGE);
    TrackProgress p{1.0, 0.0};
    ImagePtr a(pgiTrackImageCorrelate2D_q(host.callbacks(), gt.get(), nullptr, gs.get(), nullptr, nullptr, 0.05, 2.0, &p));
    ASSERT_TRUE(a);
    // The share passed in is 2.0, and the call with a gradient threshold adds a tenth of it.
    EXPECT_DOUBLE_EQ(p.done, 0.2);
    ImagePtr b(pgiTrackImageCorrelate2D_q(host.callbacks(), gt.get(), nullptr, gs.get(), nullptr, nullptr, 0.0, 2.0, &p));
    // With a threshold of 0 there is no gradient step to account for, so the second call leaves
    // the progress where it was.
    EXPECT_DOUBLE_EQ(p.done, 0.2);
}
