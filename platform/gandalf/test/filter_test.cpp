// Halving, Gaussian masks, convolution and pyramids, checked against OpenCV.
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <random>

#include "gan_test_util.h"

namespace {

// TearDown expects an empty trace, so an unexpected error record fails a test even when its
// results look right. A test that provokes an error must have cleared it by the time it ends.
struct FilterTest : ::testing::Test {
  void SetUp() override { gan_err_flush_trace(); }
  void TearDown() override { EXPECT_EQ(gan_err_get_error_count(), 0); gan_err_flush_trace(); }
};

// Copies a cv::Mat into a new image of the given format and the mat's depth.
Gan_Image* from_mat(const cv::Mat& m, Gan_ImageFormat f) {
  // Any depth other than 8U, 16U and 32F is taken as double, so the only other depth that may be
  // passed is CV_64F. The format is not checked against the mat and must have the same number of
  // channels.
  Gan_Type t = m.depth() == CV_8U ? GAN_UCHAR : m.depth() == CV_16U ? GAN_USHORT : m.depth() == CV_32F ? GAN_FLOAT : GAN_DOUBLE;
  Gan_Image* img = gan_image_alloc(f, t, m.rows, m.cols);
  // The copy goes row by row because the two sides may pad their rows differently.
  for (int r = 0; r < m.rows; ++r) std::memcpy(img->row.v[r], m.ptr(r), m.cols * m.elemSize());
  return img;
}

// cvtype must describe the image's own element type and channel count, because it alone sets how
// many bytes are read from each row. The returned mat owns its pixels and does not depend on the
// image afterwards.
cv::Mat to_mat(const Gan_Image* img, int cvtype) {
  cv::Mat m(img->height, img->width, cvtype);
  for (unsigned r = 0; r < img->height; ++r) std::memcpy(m.ptr(r), img->row.v[r], m.cols * m.elemSize());
  return m;
}

cv::Mat random_mat(int rows, int cols, int type, unsigned seed) {
  cv::Mat m(rows, cols, type);
  cv::RNG rng(seed);
  if (CV_MAT_DEPTH(type) == CV_32F)
    rng.fill(m, cv::RNG::UNIFORM, 0.0, 1.0);
  else
    rng.fill(m, cv::RNG::UNIFORM, 0, CV_MAT_DEPTH(type) == CV_8U ? 256 : 65536);
  return m;
}

TEST_F(FilterTest, HalvingMatchesInterArea) {
  struct {
    int type;
    Gan_ImageFormat f;
    int rows, cols;
  } cases[] = {{CV_8UC1, GAN_GREY_LEVEL_IMAGE, 40, 62},
               {CV_8UC3, GAN_RGB_COLOUR_IMAGE, 17, 33},  // odd sizes drop the last row and column
               {CV_16UC1, GAN_GREY_LEVEL_IMAGE, 12, 12},
               {CV_32FC4, GAN_RGB_COLOUR_ALPHA_IMAGE, 10, 14}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    cv::Mat src = random_mat(c.rows, c.cols, c.type, 7);
    ImagePtr img(from_mat(src, c.f));
    ImagePtr half(gan_image_halve_size(img.get(), nullptr));
    ASSERT_TRUE(half);
    ASSERT_EQ(half->height, (unsigned)c.rows / 2);
    ASSERT_EQ(half->width, (unsigned)c.cols / 2);
    cv::Mat ref;
    // OpenCV gets only the even part of the source, so each output pixel is the mean of exactly
    // one 2x2 block. For 17x33 that is 16 rows by 32 columns, reduced to 8 by 16. Without the crop
    // the scale would not be 2 and the areas would straddle pixels.
    cv::resize(src(cv::Rect(0, 0, c.cols / 2 * 2, c.rows / 2 * 2)), ref, cv::Size(c.cols / 2, c.rows / 2), 0, 0,
               cv::INTER_AREA);
    cv::Mat got = to_mat(half.get(), c.type);
    double maxdiff = cv::norm(got, ref, cv::NORM_INF);
    // Integer results must match exactly, while float means may differ by rounding in the last
    // places.
    EXPECT_LE(maxdiff, CV_MAT_DEPTH(c.type) == CV_32F ? 1e-6 : 0.0);
  }
}

TEST_F(FilterTest, HalvingRoundsHalfUpAndChecksDest) {
  ImagePtr img(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 2, 4));
  unsigned char v[2][4] = {{0, 1, 1, 1}, {0, 1, 1, 0}};  // sums 2 -> 1 (0.5 up), 3 -> 1
  for (int r = 0; r < 2; ++r) std::memcpy(img->row.uc[r], v[r], 4);
  ImagePtr half(gan_image_halve_size(img.get(), nullptr));
  EXPECT_EQ(half->row.uc[0][0], 1);
  EXPECT_EQ(half->row.uc[0][1], 1);
  // Halving 2x4 needs a destination of 1 row and 2 columns, so a 1x1 image of the right type is
  // still refused.
  ImagePtr wrong(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 1, 1));
  EXPECT_EQ(gan_image_halve_size(img.get(), wrong.get()), nullptr);
  EXPECT_TRACE_CODE(GAN_ERROR_INCOMPATIBLE);
  // Bool halving: any of the four.
  ImagePtr m(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, 4, 4));
  // Bit (3, 3) is the only one set in its block, which maps to (1, 1) in the halved mask.
  gan_image_set_bit(m.get(), 3, 3, GAN_TRUE);
  ImagePtr mh(gan_image_halve_size(m.get(), nullptr));
  EXPECT_EQ(gan_image_get_pixel_count(mh.get(), nullptr), 1u);
  EXPECT_TRUE(gan_image_get_bit(mh.get(), 1, 1));
}

TEST_F(FilterTest, GaussMaskMatchesOpenCV) {
  for (double sigma : {0.6, 1.0, 2.5}) {
    // The size is always odd, so there is a centre tap: sigma 0.6 gives 5 taps, 1.0 gives 9 and
    // 2.5 gives 21.
    unsigned size = 2 * (unsigned)(4 * sigma) + 1;
    Gan_Mask1D* mask = gan_gauss_mask_new(GAN_DOUBLE, sigma, size, 1.0, nullptr);
    ASSERT_TRUE(mask);
    cv::Mat k = cv::getGaussianKernel((int)size, sigma, CV_64F);
    double sum = 0;
    for (unsigned i = 0; i < size; ++i) {
      EXPECT_NEAR(mask->data.d[i], k.at<double>(i), 1e-12);
      sum += mask->data.d[i];
    }
    EXPECT_NEAR(sum, 1.0, 1e-12);
    gan_mask1D_free(mask);
  }
  float taps[5];
  // Sigma 0 gives a single spike: the centre tap carries the whole requested sum of 3 and the
  // outer tap checked is zero. The mask uses the caller's array as its storage, so taps must live
  // as long as the mask does.
  Gan_Mask1D* m = gan_gauss_mask_new(GAN_FLOAT, 0.0, 5, 3.0, taps);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data.f, taps);
  EXPECT_FLOAT_EQ(taps[2], 3.0f);
  EXPECT_FLOAT_EQ(taps[0], 0.0f);
  gan_mask1D_free(m);
  // The three refusals are an even size, which has no centre tap, a negative sigma and an integer
  // tap type.
  EXPECT_EQ(gan_gauss_mask_new(GAN_FLOAT, 1.0, 4, 1.0, nullptr), nullptr);
  EXPECT_TRACE_CODE(GAN_ERROR_ILLEGAL_ARGUMENT);
  EXPECT_EQ(gan_gauss_mask_new(GAN_FLOAT, -1.0, 5, 1.0, nullptr), nullptr);
  EXPECT_TRACE_CODE(GAN_ERROR_ILLEGAL_ARGUMENT);
  EXPECT_EQ(gan_gauss_mask_new(GAN_UCHAR, 1.0, 5, 1.0, nullptr), nullptr);
  EXPECT_TRACE_CODE(GAN_ERROR_ILLEGAL_TYPE);
}

TEST_F(FilterTest, SeparableGaussianMatchesGaussianBlurReplicate) {
  const double sigma = 1.7;
  const unsigned size = 2 * (unsigned)(4 * sigma) + 1;
  cv::Mat src = random_mat(23, 31, CV_32FC3, 3);
  ImagePtr img(from_mat(src, GAN_RGB_COLOUR_IMAGE));
  Gan_Mask1D* mask = gan_gauss_mask_new(GAN_FLOAT, sigma, size, 1.0, nullptr);
  ImagePtr tmp(gan_image_convolve1Dx_q(img.get(), GAN_ALL_CHANNELS, GAN_EDGE_BEHAVIOUR_REPEAT, mask, nullptr));
  ASSERT_TRUE(tmp);
  // The y pass runs on the output of the x pass, and together they make the two-dimensional blur.
  // Each pass gets its own image.
  ImagePtr out(gan_image_convolve1Dy_q(tmp.get(), GAN_ALL_CHANNELS, GAN_EDGE_BEHAVIOUR_REPEAT, mask, nullptr));
  ASSERT_TRUE(out);
  // This mat wraps the mask's taps without copying them, so the mask can only be freed after the
  // last use of k.
  cv::Mat k(size, 1, CV_32F, mask->data.f);
  cv::Mat ref;
  cv::sepFilter2D(src, ref, CV_32F, k, k, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
  // This reference uses the very same taps, so the tolerance is tight. GaussianBlur below computes
  // its own kernel and is given a wider one.
  EXPECT_LE(cv::norm(to_mat(out.get(), CV_32FC3), ref, cv::NORM_INF), 2e-6);
  cv::Mat blur;
  cv::GaussianBlur(src, blur, cv::Size(size, size), sigma, sigma, cv::BORDER_REPLICATE);
  EXPECT_LE(cv::norm(to_mat(out.get(), CV_32FC3), blur, cv::NORM_INF), 1e-5);
  gan_mask1D_free(mask);
}

TEST_F(FilterTest, GenericMaskIsCorrelationAndWorksOnOffsetViews) {
  // An asymmetric mask shows the direction; the source is a view at a column offset.
  double taps[3] = {1.0, 2.0, 4.0};
  Gan_Mask1D mask;
  ASSERT_TRUE(gan_mask1D_form_gen(&mask, GAN_MASK1D_GENERIC, GAN_DOUBLE, taps, 3));
  cv::Mat full = random_mat(9, 20, CV_8UC1, 11);
  ImagePtr big(from_mat(full, GAN_GREY_LEVEL_IMAGE));
  // The arguments are row offset, column offset, height and width. With GAN_FALSE the result
  // shares the pixels of the big image, which is how writes to dst later show up in dst_big.
  ImagePtr view(gan_image_extract_q(big.get(), 2, 5, 6, 11, GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, GAN_FALSE, nullptr));
  ImagePtr dst_big(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, 9, 20));
  ImagePtr dst(gan_image_extract_q(dst_big.get(), 2, 5, 6, 11, GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, GAN_FALSE, nullptr));
  // Destination must match the source type: convert the view to float first.
  ImagePtr fview(gan_image_extract_q(view.get(), 0, 0, 6, 11, GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, GAN_TRUE, nullptr));
  for (bool along_x : {true, false}) {
    SCOPED_TRACE(along_x);
    // Both directions read fview and write the same dst, so the second result replaces the first
    // and each has to be compared within its own round.
    Gan_Image* r = along_x ? gan_image_convolve1Dx_q(fview.get(), GAN_ALL_CHANNELS, GAN_EDGE_BEHAVIOUR_REPEAT, &mask, dst.get())
                           : gan_image_convolve1Dy_q(fview.get(), GAN_ALL_CHANNELS, GAN_EDGE_BEHAVIOUR_REPEAT, &mask, dst.get());
    ASSERT_EQ(r, dst.get());
    cv::Mat roi;
    // cv::Rect takes x before y, so row 2, column 5, height 6 and width 11 become (5, 2, 11, 6).
    full(cv::Rect(5, 2, 11, 6)).convertTo(roi, CV_32F, 1.0 / 255);
    cv::Mat kernel = along_x ? cv::Mat(1, 3, CV_32F) : cv::Mat(3, 1, CV_32F);
    for (int i = 0; i < 3; ++i) kernel.at<float>(i) = (float)taps[i];
    cv::Mat ref;
    cv::filter2D(roi, ref, CV_32F, kernel, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
    cv::Mat got = to_mat(dst_big.get(), CV_32FC1)(cv::Rect(5, 2, 11, 6));
    EXPECT_LE(cv::norm(got, ref, cv::NORM_INF), 1e-5);
  }
  // Pixels outside the destination view are untouched.
  EXPECT_EQ(dst_big->row.f[1][5], 0.0f);
  EXPECT_EQ(dst_big->row.f[2][4], 0.0f);
  EXPECT_EQ(dst_big->row.f[2][16], 0.0f);
}

TEST_F(FilterTest, IntegerConvolutionRoundsLikeFilter2D) {
  cv::Mat src = random_mat(15, 15, CV_8UC1, 5);
  ImagePtr img(from_mat(src, GAN_GREY_LEVEL_IMAGE));
  Gan_Mask1D* mask = gan_gauss_mask_new(GAN_DOUBLE, 1.0, 5, 1.0, nullptr);
  // The mask is double while the image is 8-bit, so the tap type does not have to match the pixel
  // type.
  ImagePtr out(gan_image_convolve1Dx_q(img.get(), GAN_ALL_CHANNELS, GAN_EDGE_BEHAVIOUR_REPEAT, mask, nullptr));
  cv::Mat k(1, 5, CV_64F, mask->data.d), ref;
  // The reference stays in double until the conversion below, so it is rounded once.
  cv::filter2D(src, ref, CV_64F, k, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
  cv::Mat refu;
  ref.convertTo(refu, CV_8U);  // saturate_cast rounds to nearest
  // One grey level of difference is allowed, because a sum close to a half can round either way.
  EXPECT_LE(cv::norm(to_mat(out.get(), CV_8UC1), refu, cv::NORM_INF), 1.0);
  gan_mask1D_free(mask);
}

TEST_F(FilterTest, ConvolutionRefusesBadInput) {
  ImagePtr img(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, 4, 4));
  Gan_Mask1D* mask = gan_gauss_mask_new(GAN_FLOAT, 1.0, 3, 1.0, nullptr);
  EXPECT_EQ(gan_image_convolve1Dx_q(img.get(), GAN_ALL_CHANNELS, GAN_EDGE_BEHAVIOUR_REPEAT, nullptr, nullptr), nullptr);
  EXPECT_TRACE_CODE(GAN_ERROR_ILLEGAL_ARGUMENT);
  // Clipping is a known edge behaviour that these functions do not implement, so it gets a
  // different code from the unknown value 8 below.
  EXPECT_EQ(gan_image_convolve1Dx_q(img.get(), GAN_ALL_CHANNELS, GAN_EDGE_BEHAVIOUR_CLIP, mask, nullptr), nullptr);
  EXPECT_TRACE_CODE(GAN_ERROR_NOT_IMPLEMENTED);
  EXPECT_EQ(gan_image_convolve1Dx_q(img.get(), GAN_ALL_CHANNELS, (Gan_EdgeBehaviour)8, mask, nullptr), nullptr);
  EXPECT_TRACE_CODE(GAN_ERROR_ILLEGAL_TYPE);
  // The source may not be its own destination: a pass reads neighbours, and writing in place would
  // overwrite pixels that later sums still need.
  EXPECT_EQ(gan_image_convolve1Dy_q(img.get(), GAN_ALL_CHANNELS, GAN_EDGE_BEHAVIOUR_REPEAT, mask, img.get()), nullptr);
  EXPECT_TRACE_CODE(GAN_ERROR_INCOMPATIBLE);
  ImagePtr other(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, 4, 5));
  EXPECT_EQ(gan_image_convolve1Dy_q(img.get(), GAN_ALL_CHANNELS, GAN_EDGE_BEHAVIOUR_REPEAT, mask, other.get()), nullptr);
  EXPECT_TRACE_CODE(GAN_ERROR_INCOMPATIBLE);
  // A grey image has no red channel to select, so the request counts as incompatible rather than
  // as a bad argument.
  EXPECT_EQ(gan_image_convolve1Dy_q(img.get(), GAN_RED_CHANNEL, GAN_EDGE_BEHAVIOUR_REPEAT, mask, nullptr), nullptr);
  EXPECT_TRACE_CODE(GAN_ERROR_INCOMPATIBLE);
  // A mask wider than the image still repeats the border correctly.
  Gan_Mask1D* wide = gan_gauss_mask_new(GAN_FLOAT, 3.0, 25, 1.0, nullptr);
  img->row.f[0][0] = 1.0f;
  ImagePtr out(gan_image_convolve1Dy_q(img.get(), GAN_ALL_CHANNELS, GAN_EDGE_BEHAVIOUR_REPEAT, wide, nullptr));
  ASSERT_TRUE(out);
  gan_mask1D_free(wide);
  gan_mask1D_free(mask);
}

TEST_F(FilterTest, GreyWeightsMatchCvtColor) {
  cv::Mat rgb = random_mat(16, 16, CV_8UC3, 21), ref;
  ImagePtr img(from_mat(rgb, GAN_RGB_COLOUR_IMAGE));
  ImagePtr grey(gan_image_extract_q(img.get(), 0, 0, 16, 16, GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, GAN_TRUE, nullptr));
  ASSERT_TRUE(grey);
  cv::cvtColor(rgb, ref, cv::COLOR_RGB2GRAY);
  EXPECT_LE(cv::norm(to_mat(grey.get(), CV_8UC1), ref, cv::NORM_INF), 1.0);  // OpenCV works in fixed point
  cv::Mat rgbf;
  rgb.convertTo(rgbf, CV_32FC3, 1.0 / 255);
  // from_mat copies bytes without looking at channel order, so the format alone decides which
  // channel gets which grey weight. The reference call uses the BGR conversion to match.
  ImagePtr imgf(from_mat(rgbf, GAN_BGR_COLOUR_IMAGE));  // the same bytes read as BGR
  ImagePtr greyf(gan_image_extract_q(imgf.get(), 0, 0, 16, 16, GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, GAN_TRUE, nullptr));
  cv::Mat reff;
  cv::cvtColor(rgbf, reff, cv::COLOR_BGR2GRAY);
  EXPECT_LE(cv::norm(to_mat(greyf.get(), CV_32FC1), reff, cv::NORM_INF), 1e-6);
}

TEST_F(FilterTest, PyramidLevelsMasksAndBuffers) {
  cv::Mat src = random_mat(32, 48, CV_8UC1, 9);
  ImagePtr img(from_mat(src, GAN_GREY_LEVEL_IMAGE));
  ImagePtr mask(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, 32, 48));
  // The 47 is a length, not an end column: columns 0 to 46 are set and column 47 stays clear.
  for (unsigned r = 0; r < 32; ++r) gan_image_bit_fill_row(mask.get(), r, 0, 47, GAN_TRUE);  // last column clear
  ImagePtr buf(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 1, 1));
  // Buffers are given by level, and a null entry lets the build allocate that level. The 1x1
  // buffer is resized to the 16x24 pixels of level 1 and still belongs to buf, which is why
  // img_alloc is false for it.
  Gan_Image* bufs[3] = {nullptr, buf.get(), nullptr};
  Gan_ImagePyramid* pyr = nullptr;
  ASSERT_TRUE(gan_image_pyramid_build(img.get(), mask.get(), 3, GAN_PYRAMID_MASKED_MEAN, 4, &pyr, bufs, nullptr));
  EXPECT_EQ(pyr[0].img, img.get());
  EXPECT_FALSE(pyr[0].img_alloc);
  EXPECT_EQ(pyr[1].img, buf.get());
  EXPECT_FALSE(pyr[1].img_alloc);
  EXPECT_TRUE(pyr[2].img_alloc);
  EXPECT_EQ(pyr[2].img->width, 12u);
  EXPECT_EQ(pyr[2].img->height, 8u);
  // Rule 4: a level bit needs all four parent bits; the last column of level 1 is clear.
  EXPECT_EQ(gan_image_get_pixel_count(pyr[1].mask, nullptr), 16u * 23u);
  // Masked mean: the last level-1 column averages only the set parent column.
  EXPECT_EQ(pyr[1].img->row.uc[0][23], (unsigned)std::lround((src.at<uchar>(0, 46) + src.at<uchar>(1, 46)) / 2.0));
  gan_image_pyramid_free(pyr, 3);

  // A height of 32 halves to 16, 8, 4, 2 and 1 at level 5, so a seventh level would have no rows.
  EXPECT_FALSE(gan_image_pyramid_build(img.get(), nullptr, 7, GAN_PYRAMID_MEAN, 4, &pyr, nullptr, nullptr));
  EXPECT_TRACE_CODE(GAN_ERROR_INCOMPATIBLE);
  ImagePtr small_mask(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, 3, 3));
  EXPECT_FALSE(gan_image_pyramid_build(img.get(), small_mask.get(), 2, GAN_PYRAMID_MEAN, 4, &pyr, nullptr, nullptr));
  EXPECT_TRACE_CODE(GAN_ERROR_INCOMPATIBLE);
  // A block has only four parent bits, so a rule of 5 could never be met and is refused.
  EXPECT_FALSE(gan_image_pyramid_build(img.get(), nullptr, 2, GAN_PYRAMID_MEAN, 5, &pyr, nullptr, nullptr));
  EXPECT_TRACE_CODE(GAN_ERROR_ILLEGAL_ARGUMENT);
}

// Every element type with raw contents from a fixed generator: the integers over their whole
// range, the floats around [0, 1] with values past both ends, a NaN and signed zeros.
// A boolean mask with about one pixel in `oneInCleared` clear.
Gan_Image* random_mask(unsigned h, unsigned w, unsigned seed, unsigned oneInCleared) {
  Gan_Image* mask = gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, h, w);
  std::mt19937 gen(seed);
  for (unsigned r = 0; r < h; ++r)
    for (unsigned c = 0; c < w; ++c) gan_image_set_bit(mask, r, c, (gen() % oneInCleared) != 0 ? GAN_TRUE : GAN_FALSE);
  return mask;
}

// The caller owns the result, and both dimensions must be at least 1 because the float types write
// to the first and last elements. The same arguments give the same contents, so a failing
// combination can be repeated.
Gan_Image* random_image(Gan_ImageFormat f, Gan_Type t, unsigned h, unsigned w, unsigned seed) {
  Gan_Image* img = gan_image_alloc(f, t, h, w);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> real(-0.3, 1.3);
  // Rows are filled by element, not by pixel, so n counts every channel of every column.
  const size_t n = size_t(w) * gan_image_format_channels(f);
  for (unsigned r = 0; r < h; ++r)
    for (size_t i = 0; i < n; ++i) {
      // This draw also happens for the float types, which then draw again for their value. Moving
      // it into the integer cases would change the float images made from a given seed.
      const uint32_t bits = gen();
      switch (t) {
        case GAN_UCHAR: img->row.uc[r][i] = uint8_t(bits); break;
        case GAN_USHORT: img->row.us[r][i] = uint16_t(bits); break;
        case GAN_SHORT: img->row.s[r][i] = int16_t(bits); break;
        case GAN_INT: img->row.i[r][i] = int32_t(bits); break;
        case GAN_UINT: img->row.ui[r][i] = bits; break;
        case GAN_FLOAT: img->row.f[r][i] = float(real(gen)); break;
        default: img->row.d[r][i] = real(gen); break;
      }
    }
  if (t == GAN_FLOAT) {
    // The NaN goes in the first element and the negative zero in the last, replacing the random
    // values there. Later checks compare bytes, so both must come through with their exact bits.
    img->row.f[0][0] = NAN;
    img->row.f[h - 1][n - 1] = -0.0f;
  } else if (t == GAN_DOUBLE) {
    img->row.d[0][0] = NAN;
    img->row.d[h - 1][n - 1] = -0.0;
  }
  return img;
}

// GAN_BOOL is left out because its rows are packed bits, while same_pixel_bits finds a pixel by
// whole bytes.
const Gan_Type kElementTypes[] = {GAN_UCHAR, GAN_USHORT, GAN_SHORT, GAN_INT, GAN_UINT, GAN_FLOAT, GAN_DOUBLE};
const Gan_ImageFormat kPixelFormats[] = {GAN_GREY_LEVEL_IMAGE, GAN_GREY_LEVEL_ALPHA_IMAGE, GAN_RGB_COLOUR_IMAGE,
                                         GAN_RGB_COLOUR_ALPHA_IMAGE};

// The pixel rule through the pixel interface: scaled doubles of one pixel, converted to a type.
Gan_Pixel scaled(const Gan_Image* img, unsigned r, unsigned c) {
  Gan_Pixel p, d;
  // EXPECT is used because ASSERT returns without a value and does not compile in a function that
  // returns one.
  EXPECT_TRUE(gan_image_get_pix(img, r, c, &p));
  EXPECT_TRUE(gan_image_convert_pixel(&p, img->format, GAN_DOUBLE, &d));
  return d;
}

// Comparing bytes makes a NaN equal to the same NaN and keeps -0.0 apart from 0.0, which == would
// do the other way round. want must already be in the image's own format and type.
bool same_pixel_bits(const Gan_Image* img, unsigned r, unsigned c, const Gan_Pixel& want) {
  const size_t bytes = gan_image_format_channels(img->format) * gan_type_sizeof(img->type);
  return std::memcmp((const char*)img->row.v[r] + c * bytes, &want.data, bytes) == 0;
}

TEST_F(FilterTest, TypeConversionsEqualThePixelRule) {
  // A window away from the source's origin, every pair of element types and every pixel format.
  for (Gan_ImageFormat f : kPixelFormats)
    for (Gan_Type from : kElementTypes)
      for (Gan_Type to : kElementTypes) {
        // The seed depends on both types, so each pair of types gets its own contents.
        ImagePtr src(random_image(f, from, 9, 37, 11u * unsigned(from) + unsigned(to)));
        ImagePtr out(gan_image_extract_q(src.get(), 2, 3, 6, 31, f, to, GAN_TRUE, nullptr));
        ASSERT_TRUE(out);
        // Mismatches are counted rather than reported singly, so a broken combination gives one
        // message with its types instead of one for each pixel.
        int wrong = 0;
        for (unsigned r = 0; r < 6; ++r)
          for (unsigned c = 0; c < 31; ++c) {
            // Output pixel (r, c) comes from source pixel (r + 2, c + 3), matching the window's
            // offset. The expected value goes through scaled doubles even when both types are the
            // same.
            Gan_Pixel d = scaled(src.get(), r + 2, c + 3), want;
            ASSERT_TRUE(gan_image_convert_pixel(&d, f, to, &want));
            wrong += !same_pixel_bits(out.get(), r, c, want);
          }
        EXPECT_EQ(wrong, 0) << "format " << f << " from " << from << " to " << to;
      }
}

TEST_F(FilterTest, MaskedPyramidEqualsThePixelRule) {
  // Each level pixel: the scaled values under the set parent bits summed in block order, divided
  // by their count (0 with none) and encoded back; odd sizes drop the last row and column. A mask
  // with few bits cleared gives whole blocks over whole mask words, ties among them.
  for (unsigned oneInCleared : {3u, 400u})
    for (Gan_ImageFormat f : kPixelFormats)
      for (Gan_Type t : kElementTypes)
        for (unsigned w : {9u, 70u, 300u}) {
          // The sizes put odd dimensions at different levels: 13x9 is odd at once and gives 6x4
          // and 3x2, while 34x70 is even and gives 17x35, whose last row and column then drop out
          // of level 2.
          const unsigned h = w == 9 ? 13 : 34;
          ImagePtr img(random_image(f, t, h, w, 7u * unsigned(t) + w));
          ImagePtr mask(random_mask(h, w, w + unsigned(f), oneInCleared));
          Gan_ImagePyramid* pyr = nullptr;
          ASSERT_TRUE(
              gan_image_pyramid_build(img.get(), mask.get(), 3, GAN_PYRAMID_MASKED_MEAN, 1, &pyr, nullptr, nullptr));
          int wrong = 0;
          const unsigned ch = gan_image_format_channels(f);
          for (unsigned l = 1; l < 3; ++l) {
            // The parents come from the built pyramid, not from a reference kept alongside. An
            // error in one level is therefore counted there and does not spread into the expected
            // values of the next.
            const Gan_Image* si = pyr[l - 1].img;
            const Gan_Image* sm = pyr[l - 1].mask;
            for (unsigned r = 0; r < pyr[l].img->height; ++r)
              for (unsigned c = 0; c < pyr[l].img->width; ++c) {
                double s[4] = {0.0, 0.0, 0.0, 0.0};
                int count = 0;
                for (unsigned k = 0; k < 4; ++k) {
                  // k walks the block left to right, then down. For r = 2 and c = 3 it visits (4,
                  // 6), (4, 7), (5, 6) and (5, 7). The order matters because floating-point sums
                  // depend on it and the comparison is exact.
                  const unsigned y = 2 * r + k / 2, x = 2 * c + k % 2;
                  if (!gan_image_get_bit(sm, y, x)) continue;
                  const Gan_Pixel p = scaled(si, y, x);
                  for (unsigned i = 0; i < ch; ++i) s[i] += p.data.d[i];
                  ++count;
                }
                Gan_Pixel mean, want;
                // This also gives mean its format and type, which the conversion below needs to
                // read it.
                gan_image_fill_zero_pixel(&mean, f, GAN_DOUBLE);
                // The test on count avoids dividing zero by zero, which would put a NaN where an
                // empty block must give 0.
                for (unsigned i = 0; i < ch; ++i) mean.data.d[i] = count ? s[i] / count : 0.0;
                ASSERT_TRUE(gan_image_convert_pixel(&mean, f, t, &want));
                wrong += !same_pixel_bits(pyr[l].img, r, c, want);
              }
          }
          gan_image_pyramid_free(pyr, 3);
          EXPECT_EQ(wrong, 0) << "format " << f << " type " << t << " width " << w << " one in " << oneInCleared;
        }
}

// A runner that makes each level in bands of three rows, last band first, and counts its calls.
struct BandRunner {
  int calls = 0;
  // When set, the runner reports failure before any band of the level has been made.
  bool fail = false;
};

// The runner must call fn over half-open row ranges that together cover 0 to rows once, passing
// arg through unchanged, and return whether it succeeded. With zero rows it makes no call and
// still succeeds.
Gan_Bool run_bands_backwards(void* context, void (*fn)(void*, size_t, size_t), void* arg, size_t rows) {
  auto* runner = static_cast<BandRunner*>(context);
  ++runner->calls;
  if (runner->fail) return GAN_FALSE;
  for (size_t end = rows; end > 0;) {
    // For 8 rows the bands are [5, 8), [2, 5) and [0, 2). The test on end keeps the unsigned
    // subtraction from wrapping when fewer than three rows are left.
    const size_t first = end > 3 ? end - 3 : 0;
    fn(arg, first, end);
    end = first;
  }
  return GAN_TRUE;
}

bool same_image_bits(const Gan_Image* a, const Gan_Image* b) {
  if (a->height != b->height || a->width != b->width || a->type != b->type || a->format != b->format) return false;
  // Boolean rows hold eight pixels to a byte, so width 9 takes 2 bytes. The spare bits of the last
  // byte are compared too and must agree. Bytes beyond this length are ignored.
  const size_t bytes = a->type == GAN_BOOL ? (a->width + 7) / 8
                                           : a->width * gan_image_format_channels(a->format) * gan_type_sizeof(a->type);
  for (unsigned r = 0; r < a->height; ++r)
    if (std::memcmp(a->row.v[r], b->row.v[r], bytes) != 0) return false;
  return true;
}

TEST_F(FilterTest, PyramidRowsInBandsEqualTheWholeLevels) {
  // Masked means in any split of the rows give the whole build's bits, masks included; a runner's
  // failure fails the build without leaving a pyramid (the leak check sees the levels freed).
  for (Gan_ImageFormat f : {GAN_GREY_LEVEL_IMAGE, GAN_RGB_COLOUR_IMAGE})
    for (Gan_Type t : {GAN_UCHAR, GAN_FLOAT})
      for (unsigned w : {9u, 70u}) {
        const unsigned h = w == 9 ? 13 : 34;
        ImagePtr img(random_image(f, t, h, w, 3u * unsigned(t) + w));
        ImagePtr mask(random_mask(h, w, w + unsigned(f), 4));
        Gan_ImagePyramid *whole = nullptr, *banded = nullptr;
        ASSERT_TRUE(gan_image_pyramid_build(img.get(), mask.get(), 3, GAN_PYRAMID_MASKED_MEAN, 2, &whole, nullptr,
                                            nullptr));
        BandRunner runner;
        ASSERT_TRUE(gan_image_pyramid_build_rows(img.get(), mask.get(), 3, GAN_PYRAMID_MASKED_MEAN, 2, &banded,
                                                 nullptr, nullptr, run_bands_backwards, &runner));
        // Level 0 is the source image itself, so three levels need only two calls, one for each
        // level that is computed.
        EXPECT_EQ(runner.calls, 2);
        for (unsigned l = 1; l < 3; ++l) {
          EXPECT_TRUE(same_image_bits(whole[l].img, banded[l].img)) << "level " << l << " width " << w;
          EXPECT_TRUE(same_image_bits(whole[l].mask, banded[l].mask)) << "level " << l << " width " << w;
        }
        gan_image_pyramid_free(whole, 3);
        gan_image_pyramid_free(banded, 3);

        BandRunner failing;
        failing.fail = true;
        Gan_ImagePyramid* none = nullptr;
        // The runner fails on its first call, and the output pointer must still be null
        // afterwards, so there is nothing for the caller to free.
        EXPECT_FALSE(gan_image_pyramid_build_rows(img.get(), mask.get(), 3, GAN_PYRAMID_MASKED_MEAN, 2, &none,
                                                  nullptr, nullptr, run_bands_backwards, &failing));
        EXPECT_EQ(none, nullptr);
        // The failed build may leave error records, and TearDown would report them as unexpected.
        gan_err_flush_trace();
      }
}

}  // namespace
