// Random shapes, windows and arguments through the image operations: every call either succeeds or
// leaves a trace record; the sanitizer build catches any overrun.
#include <random>

#include "gan_test_util.h"

namespace {

// The draws below index this table and the next with pick(8), so a change in length has to be made
// there as well.
const Gan_ImageFormat kFormats[] = {GAN_GREY_LEVEL_IMAGE, GAN_GREY_LEVEL_ALPHA_IMAGE, GAN_RGB_COLOUR_IMAGE,
                                    GAN_RGB_COLOUR_ALPHA_IMAGE, GAN_BGR_COLOUR_IMAGE, GAN_BGR_COLOUR_ALPHA_IMAGE,
                                    GAN_VECTOR_FIELD_2D, GAN_VECTOR_FIELD_3D};
const Gan_Type kTypes[] = {GAN_UCHAR, GAN_SHORT, GAN_USHORT, GAN_INT, GAN_UINT, GAN_FLOAT, GAN_DOUBLE, GAN_BOOL};

// Either the call succeeded with an untouched trace or it failed and said so.
void expect_consistent(bool ok) {
  if (ok)
    EXPECT_EQ(gan_err_get_error_count(), 0);
  else
    EXPECT_GE(gan_err_get_error_count(), 1);
  // The count accumulates, so a record left here would make the next successful call look
  // inconsistent.
  gan_err_flush_trace();
}

TEST(Robustness, RandomOperationsNeverOverrun) {
  // The fixed seed repeats the same sequence on each run, so a failing iteration can be
  // reproduced.
  std::mt19937 rng(1234);
  // Returns 0 to n - 1. Zero is included, so empty images and windows come up too.
  auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
  gan_err_flush_trace();
  for (int iter = 0; iter < 400; ++iter) {
    Gan_ImageFormat f = kFormats[pick(8)];
    Gan_Type t = kTypes[pick(8)];
    // Boolean images are allocated in grey level format only, since the allocation here has to
    // succeed.
    if (t == GAN_BOOL) f = GAN_GREY_LEVEL_IMAGE;
    unsigned h = (unsigned)pick(12), w = (unsigned)pick(70);
    ImagePtr img(gan_image_alloc(f, t, h, w));
    ASSERT_TRUE(img) << "alloc " << f << " " << t;
    // Scribble bytes so conversions see arbitrary values (NaNs included).
    size_t bytes = gan_image_row_bytes(img.get());
    for (unsigned r = 0; r < h; ++r)
      for (size_t b = 0; b < bytes; ++b) ((unsigned char*)img->row.v[r])[b] = (unsigned char)rng();
    if (t == GAN_BOOL)
      for (unsigned r = 0; r < h; ++r) gan_image_bit_fill_row(img.get(), r, 0, 0, GAN_FALSE);

    // Offsets and sizes reach past the largest image, 11 rows by 69 columns, so a window may
    // overlap the edge or lie wholly outside.
    unsigned long r0 = (unsigned long)pick(14), c0 = (unsigned long)pick(72);
    unsigned long hh = (unsigned long)pick(14), ww = (unsigned long)pick(72);
    // Drawn independently of each other, so pairs such as Boolean with a colour format, kept from
    // the allocation above, do reach the calls below.
    Gan_ImageFormat f2 = kFormats[pick(8)];
    Gan_Type t2 = kTypes[pick(8)];
    bool copy = pick(2) != 0;
    ImagePtr out(gan_image_extract_q(img.get(), r0, c0, hh, ww, f2, t2, copy ? GAN_TRUE : GAN_FALSE, nullptr));
    expect_consistent(out != nullptr);
    if (out) {
      Gan_ImageWindow win;
      expect_consistent(gan_image_get_active_subwindow(out.get(), (Gan_Alignment)pick(4), &win));
      EXPECT_LE((unsigned)(win.c0 + win.width), out->width);
      expect_consistent(gan_image_mask_window(out.get(), (unsigned long)pick(10), (unsigned long)pick(80),
                                              (unsigned long)pick(10), (unsigned long)pick(80)));
    }
    ImagePtr half(gan_image_halve_size(img.get(), nullptr));
    expect_consistent(half != nullptr);
    if (t != GAN_BOOL) {
      // The size 2 * pick(6) + 1 is odd and runs from 1 to 11, so a mask can be wider than the
      // image it is applied to.
      Gan_Mask1D* mask = gan_gauss_mask_new(GAN_FLOAT, 0.5 + pick(3), 2 * (unsigned)pick(6) + 1, 1.0, nullptr);
      ImagePtr cx(gan_image_convolve1Dx_q(img.get(), (Gan_ImageChannelType)pick(10), (Gan_EdgeBehaviour)pick(4), mask,
                                          nullptr));
      expect_consistent(cx != nullptr);
      ImagePtr cy(gan_image_convolve1Dy_q(img.get(), GAN_ALL_CHANNELS, (Gan_EdgeBehaviour)pick(4), mask, nullptr));
      expect_consistent(cy != nullptr);
      gan_mask1D_free(mask);
    }
    Gan_Pixel p;
    // The position may lie outside the image. The pixel is used further only when the call
    // succeeded, since p is not set beforehand.
    bool got = gan_image_get_pix(img.get(), (unsigned long)pick(14), (unsigned long)pick(72), &p);
    expect_consistent(got);
    if (got) {
      Gan_Pixel q;
      expect_consistent(gan_image_convert_pixel(&p, kFormats[pick(8)], kTypes[pick(8)], &q));
    }
    // Comes last because it changes the format, type and size of img in place, while the calls
    // above need the original image.
    expect_consistent(gan_image_set_format_type_dims(img.get(), f2, t2, (unsigned long)pick(14),
                                                     (unsigned long)pick(72), 0, pick(2) ? GAN_TRUE : GAN_FALSE) !=
                      nullptr);
  }
}

}  // namespace
