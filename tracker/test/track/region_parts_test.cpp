// Pixel selection, masked smoothing, region preparation and the observations of the refinement.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "testing/posix_callbacks.h"
#include "track/homog_track.h"
#include "track/row_kernels.h"

namespace {

// Lets ImagePtr give images back through the library's own free. Several tests return early from a
// failed ASSERT, and ownership by unique_ptr releases their images on that path too; a null
// pointer never reaches the deleter.
struct ImageDeleter {
    void operator()(Gan_Image* i) const { gan_image_free(i); }
};
using ImagePtr = std::unique_ptr<Gan_Image, ImageDeleter>;

// Hands out a zero-filled image, and tests lean on the zeros: unpainted masks are empty, the
// impulse image needs one write, and the untouched green channel has no variance. Sizes go height
// first, then width.
ImagePtr image(Gan_ImageFormat f, Gan_Type t, int h, int w)
{
    ImagePtr i(gan_image_alloc(f, t, unsigned(h), unsigned(w)));
    gan_image_fill_zero(i.get());
    return i;
}

// Sets the half-open rectangle of columns x0 to x0 + rw - 1 and rows y0 to y0 + rh - 1, which must
// lie inside the mask since nothing clips it. The size is given as height, width but the corner as
// x, y: rectMask(60, 80, 10, 10, 50, 40) sets columns 10 to 59 of rows 10 to 49, 2000 pixels.
ImagePtr rectMask(int h, int w, int x0, int y0, int rw, int rh)
{
    ImagePtr m = image(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, h, w);
    for (int y = y0; y < y0 + rh; ++y)
        for (int x = x0; x < x0 + rw; ++x) gan_image_set_bit(m.get(), y, x, GAN_TRUE);
    return m;
}

// A smooth texture that stays within 0.5 ± 0.35, so between 0.15 and 0.85. Callers multiply it by
// 255, 65535 or 4294967295 and cast without clamping; 255 * 0.85 is about 217, so the casts cannot
// overflow.
float smoothValue(int x, int y)
{
    return 0.5f + 0.2f * std::sin(0.21f * x + 0.05f * y) + 0.15f * std::cos(0.17f * y - 0.07f * x);
}

// ---- pixel selection ----

TEST(PixelSelection, EmptyMaskAndFlatImageSelectNothing)
{
    vexatest::PosixHost host;
    ImagePtr img = image(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 60, 80);
    ImagePtr empty = image(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, 60, 80);
    // Neither -1 is a possible answer, so a call that succeeds without writing its outputs fails
    // the checks below.
    double K = -1;
    int step = -1;
    ASSERT_TRUE(bTrackComputePixelParameters(img.get(), empty.get(), 2, &K, &step, nullptr, 0.1, 0.01, 0.5, 0.8,
                                             nullptr, host.callbacks()));
    // Nothing selected is a success, reported as threshold 0 with the step left at its starting
    // value of 2.
    EXPECT_EQ(K, 0.0);
    EXPECT_EQ(step, 2);

    // A flat image: the search must stop at the last real threshold (0.01), not at a rounding
    // residue near zero that every pixel passes.
    for (int y = 0; y < 60; ++y) std::memset(img->row.uc[y], 90, 80);
    ImagePtr mask = rectMask(60, 80, 10, 10, 50, 40);
    ASSERT_TRUE(bTrackComputePixelParameters(img.get(), mask.get(), 2, &K, &step, nullptr, 0.1, 0.01, 0.5, 0.8,
                                             nullptr, host.callbacks()));
    EXPECT_EQ(K, 0.0);
    EXPECT_EQ(step, 2);

    // Grey with alpha has no gradient: refused even where no threshold could be taken anyway.
    ImagePtr alpha = image(GAN_GREY_LEVEL_ALPHA_IMAGE, GAN_UCHAR, 60, 80);
    // The usage of 0.9 is more than the step-2 grid can supply, as that grid holds about half the
    // pixels. The refusal must therefore come from the format check and not from a search that
    // finds nothing.
    EXPECT_FALSE(bTrackComputePixelParameters(alpha.get(), mask.get(), 2, &K, &step, nullptr, 0.1, 0.01, 0.9, 0.8,
                                              nullptr, host.callbacks()));
}

TEST(PixelSelection, TexturedRegionKeepsTheTopThresholdAndGrowsTheStep)
{
    vexatest::PosixHost host;
    ImagePtr img = image(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 64, 96);
    // A checkerboard of 2 x 2 cells. The pixels left and right of an interior pixel lie one cell
    // apart, as do those above and below, so both differences are ±210 and the squared gradient is
    // 2 * 210 * 210 = 88200 everywhere inside. The top threshold is only 255 * 0.1 squared, about
    // 650, so every interior pixel passes.
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 96; ++x) img->row.uc[y][x] = ((x / 2 + y / 2) & 1) ? 230 : 20;
    ImagePtr mask = rectMask(64, 96, 32, 8, 64, 48);  // whole 32-pixel words: the spread limit applies to them
    double K = 0;
    int step = 0;
    ASSERT_TRUE(bTrackComputePixelParameters(img.get(), mask.get(), 2, &K, &step, nullptr, 0.1, 0.01, 0.2, 0.8,
                                             nullptr, host.callbacks()));
    // The search starts at 0.1 and the first threshold is already met, so no lower one may be
    // returned.
    EXPECT_DOUBLE_EQ(K, 0.1);
    // The mask has 64 * 48 = 3072 pixels and a usage of 0.2 asks for more than 614, while the
    // step-2 grid offers over twice that, so the step has room to grow.
    EXPECT_GT(step, 2);
}

TEST(PixelSelection, SixteenBitGradientsDoNotWrapAround)
{
    vexatest::PosixHost host;
    // A diagonal edge whose squared gradient, 2 * 46341^2, exceeds 32 bits.
    ImagePtr img = image(GAN_GREY_LEVEL_IMAGE, GAN_USHORT, 32, 32);
    // At x = y = 16 the right and lower neighbours have x + y = 33 and hold 46341, the left and
    // upper ones have 31 and hold 0. Both differences are 46341 and the sum of squares is
    // 4294976562, which would wrap to 9266 in 32 bits, far below the top threshold of about 42.9
    // million.
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) img->row.us[y][x] = x + y > 32 ? 46341 : 0;
    // Deliberately of the wrong size and type: the call has to re-form it to hold the gradient, as
    // the type check below confirms.
    ImagePtr gradient = image(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 0, 0);
    double K = 0;
    int step = 0;
    // A usage of 0.01 asks for more than 10 of the 1024 pixels. The 29 interior pixels with x + y
    // = 32 are on the step-2 grid and meet it, and the spread of 0 leaves no further demand on
    // their extent.
    ASSERT_TRUE(bTrackComputePixelParameters(img.get(), nullptr, 2, &K, &step, gradient.get(), 0.1, 0.01, 0.01, 0.0,
                                             nullptr, host.callbacks()));
    ASSERT_EQ(gradient->type, GAN_DOUBLE);
    // With no mask the gradient covers the whole image, so it can be indexed with image
    // coordinates.
    EXPECT_DOUBLE_EQ(gradient->row.d[16][16], 2.0 * 46341.0 * 46341.0);
    EXPECT_DOUBLE_EQ(K, 0.1);
}

TEST(PixelSelection, BandsCoverEveryInteriorRowOnce)
{
    for (unsigned threads : {1u, 2u, 7u}) {
        // The thread count is process-wide state. It is set before the host is built, so the host
        // cannot start from the previous run's count; the other tests that vary it keep the same
        // order.
        vexatest::posixCounters().threadCount = threads;
        vexatest::PosixHost host;
        // Wide enough for a band per thread: bands are no smaller than kTrackPixelsPerBand.
        constexpr int W = int(7 * kTrackPixelsPerBand / 23 + 1);
        ImagePtr g = image(GAN_GREY_LEVEL_IMAGE, GAN_UINT, 23, W);
        // A uniform 10 against a threshold of 5: every pixel passes on value, so the count depends
        // only on which rows and columns the bands visit. A row visited twice or skipped at a band
        // edge changes it by W - 2.
        for (int y = 0; y < 23; ++y)
            for (int x = 0; x < W; ++x) g->row.ui[y][x] = 10;
        ImagePtr sel = image(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, 23, W);
        unsigned long count = 0;
        ASSERT_TRUE(bComputeSelectedPixel(g.get(), nullptr, sel.get(), 1, 5, &count, 5.0, host.callbacks()));
        // The outermost rows and columns have no central difference and are left out: 21 of the 23
        // rows and W - 2 columns remain.
        EXPECT_EQ(count, 21u * unsigned(W - 2)) << threads;
        ASSERT_TRUE(bComputeSelectedPixel(g.get(), nullptr, sel.get(), 2, 5, &count, 5.0, host.callbacks()));
        unsigned long even = 0;
        // Step 2 keeps the pixels whose x + y is even. They are counted one by one because W
        // follows from kTrackPixelsPerBand, and the number depends on its parity.
        for (int y = 1; y < 22; ++y)
            for (int x = 1; x < W - 1; ++x) even += ((x + y) & 1) == 0;
        EXPECT_EQ(count, even);
    }
    // Puts the shared count back to 4, so that later tests in the process do not inherit 7.
    vexatest::posixCounters().threadCount = 4;
}

TEST(MaskExtent, EqualsTheLibraryScansOnAnyThreadCount)
{
    // 1000 columns: the last word holds 8 of them, its other bits padding that must not count.
    constexpr int H = 700, W = 1000;
    // The paint members are plain function pointers, so the lambdas may not capture. They can
    // still use H and W because both are constexpr.
    struct Case {
        const char* name;
        void (*paint)(Gan_Image*);
    };
    const Case cases[] = {
        {"empty", [](Gan_Image*) {}},
        {"one pixel at the origin", [](Gan_Image* m) { gan_image_set_bit(m, 0, 0, GAN_TRUE); }},
        {"last column and row", [](Gan_Image* m) { gan_image_set_bit(m, H - 1, W - 1, GAN_TRUE); }},
        {"word edges, empty rows, holes",
         [](Gan_Image* m) {
             // Columns 31 to 960 start on the last bit of the first word and end on the first bit
             // of word 30 (30 * 32 = 960), so both edge words hold a single column of the extent.
             for (int y = 100; y < 600; ++y) {
                 if (y % 7 == 0) continue;  // empty rows inside the extent
                 for (int x = 31; x < 961; ++x)
                     if ((x * 5 + y * 3) % 11) gan_image_set_bit(m, y, x, GAN_TRUE);
             }
         }},
        {"a column in one band",
         [](Gan_Image* m) {
             // Ten rows out of 700: with many threads most bands find nothing, and merging their
             // empty results must not stretch the extent.
             for (int y = 350; y < 360; ++y) gan_image_set_bit(m, y, 64, GAN_TRUE);
         }},
        {"full",
         [](Gan_Image* m) {
             for (int y = 0; y < H; ++y) gan_image_bit_fill_row(m, y, 0, W, GAN_TRUE);
         }},
    };
    for (const Case& c : cases)
        for (unsigned threads : {1u, 3u, 8u, 15u}) {
            vexatest::posixCounters().threadCount = threads;
            vexatest::PosixHost host;
            ImagePtr mask = image(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, H, W);
            c.paint(mask.get());
            // Set padding bits past the last column: neither scan may see them.
            for (int y = 0; y < H; y += 3) mask->row.b[y][W / 32] |= ~0u << (W % 32);
            for (Gan_Alignment a : {GAN_BIT_ALIGNMENT, GAN_UINT32_ALIGNMENT}) {
                // The window starts at -1 and the count at 12345, so an empty mask has to write
                // its result, not just leave the outputs alone.
                Gan_ImageWindow ref, w{-1, -1, -1, -1};
                ASSERT_TRUE(gan_image_get_active_subwindow(mask.get(), a, &ref));
                // The reference count is taken inside the reference window, which is found first
                // for the same alignment.
                const unsigned long refCount = gan_image_get_pixel_count(mask.get(), &ref);
                unsigned long count = 12345;
                ASSERT_TRUE(bMaskExtent(mask.get(), a, &w, &count, host.callbacks()));
                const std::string what = std::string(c.name) + ", " + std::to_string(threads) + " threads";
                EXPECT_EQ(w.c0, ref.c0) << what;
                EXPECT_EQ(w.r0, ref.r0) << what;
                EXPECT_EQ(w.width, ref.width) << what;
                EXPECT_EQ(w.height, ref.height) << what;
                EXPECT_EQ(count, refCount) << what;
            }
        }
    vexatest::posixCounters().threadCount = 4;
}

// The threshold and step search done the plain way: one selection per threshold, largest first,
// on the window's squared gradients.
void referenceParameters(const Gan_Image* img, const Gan_Image* mask, double usage, double spread,
                         QuillonCallbackStruct* cb, double* K, int* step, double start = 0.1, double decrement = 0.01)
{
    // Without a mask the search runs on the whole image and its usage is a share of all pixels;
    // with one, the window shrinks to the mask's words and n becomes the number of mask pixels.
    Gan_ImageWindow w = {0, 0, int(img->width), int(img->height)};
    unsigned long n = (unsigned long)w.width * w.height;
    if (mask) {
        // A failed ASSERT returns from this helper only, not from the calling test. The caller
        // therefore starts the two results at -2, values that cannot agree with a real answer or
        // with its own -1.
        ASSERT_TRUE(gan_image_get_active_subwindow(mask, GAN_UINT32_ALIGNMENT, &w));
        n = gan_image_get_pixel_count(mask, &w);
    }
    // The views keep the source's format and type and share its pixels instead of copying them, so
    // img and mask must outlive them. Coordinates from here on are relative to the window.
    ImagePtr view(gan_image_extract_q(img, w.r0, w.c0, w.height, w.width, GAN_UNDEFINED_IMAGE_FORMAT,
                                      GAN_UNDEFINED_TYPE, GAN_FALSE, nullptr));
    ImagePtr mview(mask ? gan_image_extract_q(mask, w.r0, w.c0, w.height, w.width, GAN_UNDEFINED_IMAGE_FORMAT,
                                              GAN_UNDEFINED_TYPE, GAN_FALSE, nullptr)
                        : nullptr);
    // Alpha has no part in the gradient, so an RGB image with alpha gets a three-channel one.
    const Gan_ImageFormat gf = img->format == GAN_RGB_COLOUR_ALPHA_IMAGE ? GAN_RGB_COLOUR_IMAGE : img->format;
    // Squared 8-bit gradients reach at most 2 * 255 * 255 = 130050 and fit an unsigned int. Float
    // input keeps float, and the wider integers need double.
    const Gan_Type gt = img->type == GAN_UCHAR ? GAN_UINT : img->type == GAN_FLOAT ? GAN_FLOAT : GAN_DOUBLE;
    ImagePtr gradient = image(gf, gt, w.height, w.width);
    ASSERT_TRUE(bComputeGradientImage(view.get(), mview.get(), gradient.get(), cb));
    ImagePtr sel = image(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, w.height, w.width);
    // Both limits are truncated to integers and then have to be exceeded, not just reached. For
    // example 1961 pixels at a usage of 0.5 give m = 980, so 981 selected pixels are needed.
    const unsigned long m = (unsigned long)(double(n) * usage);
    // The spread is a share of the window's area, not of the mask's pixel count, because it is
    // compared with the bounding box of the selection.
    const unsigned long a = (unsigned long)(double(w.width) * double(w.height) * spread);
    // Makes one selection at relative threshold k and step s, and reports whether it is big enough
    // in both pixel count and extent.
    auto select = [&](double k, int s, bool* big) {
        double td;
        uint32_t ti = 0;
        if (img->type == GAN_UCHAR) {
            // Thresholds are relative to full scale and squared like the gradient. The integer one
            // is truncated, so k = 0.1 gives 650 from 650.25 and k = 0.01 gives 6 from 6.5025; td
            // repeats the truncated value so that both arguments mean the same limit.
            ti = uint32_t(255.0 * k * 255.0 * k);
            td = double(ti);
        } else if (img->type == GAN_USHORT) {
            td = 65535.0 * k * 65535.0 * k;
        } else {
            // Float images are taken as having full scale 1, and 32-bit gradients are already
            // divided by 4294967295, so k squared is the threshold as it stands.
            td = k * k;
        }
        unsigned long count = 0;
        ASSERT_TRUE(bComputeSelectedPixel(gradient.get(), mview.get(), sel.get(), s, ti, &count, td, cb));
        Gan_ImageWindow box;
        // The box is tight to single pixels here, unlike the word-aligned window above. An empty
        // selection fails the count test first, so its box is not consulted.
        ASSERT_TRUE(gan_image_get_active_subwindow(sel.get(), GAN_BIT_ALIGNMENT, &box));
        *big = count > m && (unsigned long)box.width * box.height > a;
    };
    *K = 0;
    *step = 2;
    // Counting in whole multiples of the decrement avoids the rounding that repeated subtraction
    // would gather, and ending at k = 1 keeps zero out of the search. With 0.1 and 0.01 it tries
    // 10 thresholds, with 0.001 it tries 100.
    for (long k = std::lround(start / decrement); k >= 1; --k) {
        bool big = false;
        select(double(k) * decrement, 2, &big);
        if (!big) continue;
        *K = double(k) * decrement;
        // Steps after 2 are the squares 4, 9, 16 and so on: from 4, sqrt(4.01) + 1 is just over 3,
        // giving 9. The added 0.01 keeps a root that rounds slightly low from truncating to the
        // same square again. The last step that was still big enough is kept, which is 2 if 4
        // already fails.
        for (int next = 4;; next = int(std::sqrt(next + 0.01) + 1) * int(std::sqrt(next + 0.01) + 1)) {
            select(*K, next, &big);
            if (!big) return;
            *step = next;
        }
    }
}

TEST(PixelSelection, ThresholdSearchEqualsOneSelectionPerThreshold)
{
    // The two defaulted members let most rows stop at the spread. A grid mask needs masked to be
    // true as well, since it repaints an existing mask.
    struct Case {
        const char* name;
        Gan_ImageFormat format;
        Gan_Type type;
        bool masked;
        double usage, spread;
        double decrement = 0.01;  // past 48 thresholds each pixel's level is bisected
        bool gridMask = false;    // the mask holds only the pixels of the step's grid (x + y even)
    };
    const Case cases[] = {
        {"grey 8-bit", GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, false, 0.2, 0.8},
        {"grey 8-bit, mask, 100 thresholds", GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, true, 0.3, 0.5, 0.001},
        {"colour float, 100 thresholds", GAN_RGB_COLOUR_IMAGE, GAN_FLOAT, false, 0.25, 0.6, 0.001},
        {"grey 8-bit, mask", GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, true, 0.3, 0.5},
        {"grey 8-bit, few pixels", GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, true, 0.02, 0.1},
        {"grey 16-bit", GAN_GREY_LEVEL_IMAGE, GAN_USHORT, false, 0.25, 0.8},
        {"grey 32-bit", GAN_GREY_LEVEL_IMAGE, GAN_UINT, true, 0.1, 0.6},
        {"grey float, NaN and infinity", GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, false, 0.2, 0.7},
        {"colour float, mask", GAN_RGB_COLOUR_IMAGE, GAN_FLOAT, true, 0.25, 0.6},
        {"colour 8-bit", GAN_RGB_COLOUR_IMAGE, GAN_UCHAR, false, 0.4, 0.8},
        // Half the pixels or more asked of a grid holding about half: no threshold can be met.
        {"grey 8-bit, half asked", GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, false, 0.5, 0.5},
        {"grey 8-bit, mask, most asked", GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, true, 0.7, 0.3},
        // A mask on the grid alone: most of its pixels are the grid's, and a threshold is met.
        {"grey 8-bit, grid mask, most asked", GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, true, 0.7, 0.3, 0.01, true},
    };
    // A width of 53 leaves a partly filled second mask word, and neither size is a multiple of the
    // steps 2, 4 and 9.
    const int H = 37, W = 53;
    for (const Case& c : cases)
        for (unsigned threads : {1u, 3u, 8u}) {
            // The portable and the vector copy of the threshold count on alternate runs.
            vexa::setRowKernelsUseAvx2(threads != 3);
            vexatest::posixCounters().threadCount = threads;
            vexatest::PosixHost host;
            ImagePtr img = image(c.format, c.type, H, W);
            const int ch = int(gan_image_format_channels(c.format));
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x)
                    for (int k = 0; k < ch; ++k) {
                        // Contrast rising to the right: each threshold keeps a different part.
                        const double v = smoothValue(3 * x + k, 2 * y) * (0.2 + 0.8 * x / W);
                        const int i = x * ch + k;
                        switch (c.type) {
                            case GAN_UCHAR: img->row.uc[y][i] = uint8_t(255.0 * v); break;
                            case GAN_USHORT: img->row.us[y][i] = uint16_t(65535.0 * v); break;
                            case GAN_UINT: img->row.ui[y][i] = uint32_t(4294967295.0 * v); break;
                            default: img->row.f[y][i] = float(v); break;
                        }
                    }
            if (c.type == GAN_FLOAT) {
                // A central difference does not read the pixel itself, so it is the four
                // neighbours whose first-channel gradient becomes NaN or infinite. Both places
                // also lie inside the rectangle mask, so the masked float case meets them too.
                img->row.f[10][20 * ch] = NAN;
                img->row.f[20][30 * ch] = INFINITY;
            }
            ImagePtr mask = c.masked ? rectMask(H, W, 3, 2, 45, 30) : nullptr;
            // One hole inside the rectangle, at row 15 and column 7, so that the mask is not
            // simply its own bounding box.
            if (mask) gan_image_set_bit(mask.get(), 15, 7, GAN_FALSE);
            // Rewrites every bit, including the rectangle and the hole. Of 1961 pixels 981 remain,
            // so a usage of 0.7 asks for more than 686, and the 893 of them in the interior can
            // supply it. The rectangle mask asks for more than 944 with only about 675 on the grid
            // and can never be met.
            if (c.gridMask)
                for (int y = 0; y < H; ++y)
                    for (int x = 0; x < W; ++x) gan_image_set_bit(mask.get(), y, x, (x + y) % 2 == 0);
            // The two sides start at different impossible values, so if either leaves its outputs
            // unwritten the comparison fails.
            double K = -1, refK = -2;
            int step = -1, refStep = -2;
            ASSERT_TRUE(bTrackComputePixelParameters(img.get(), mask.get(), 2, &K, &step, nullptr, 0.1, c.decrement,
                                                     c.usage, c.spread, nullptr, host.callbacks()));
            referenceParameters(img.get(), mask.get(), c.usage, c.spread, host.callbacks(), &refK, &refStep, 0.1,
                                c.decrement);
            // Compared exactly: the search must return the same multiple of the decrement as the
            // reference, not one within a tolerance.
            EXPECT_EQ(K, refK) << c.name << ", " << threads << " threads";
            // Without this the case could pass with both sides at 0, and would show nothing about
            // counting only the grid's pixels.
            if (c.gridMask) {
                EXPECT_GT(refK, 0.0) << c.name;
            }
            EXPECT_EQ(step, refStep) << c.name << ", " << threads << " threads";
        }
    vexa::setRowKernelsUseAvx2(true);
    vexatest::posixCounters().threadCount = 4;
}

// The squared gradient pixel by pixel, as a double formula per channel, masked-out pixels left.
template <typename S, typename G>
void gradientReference(const Gan_Image* img, const Gan_Image* mask, Gan_Image* out, double scale)
{
    const int W = int(img->width), H = int(img->height), ch = int(gan_image_format_channels(img->format));
    // ch is the stride of the source samples and gch that of the output. They differ only with
    // alpha, where 4 source channels give 3 gradient channels.
    const int gch = std::min(ch, 3);
    // Converts each sample to double before any subtraction; with unsigned types a falling edge
    // would otherwise wrap to a huge value.
    auto at = [&](int x, int y, int k) { return double(static_cast<const S*>(img->row.v[y])[x * ch + k]); };
    // The outer ring of pixels is not written, so the caller's fill pattern survives there and
    // gets compared too.
    for (int y = 1; y + 1 < H; ++y)
        for (int x = 1; x + 1 < W; ++x) {
            if (mask && !gan_image_get_bit(mask, y, x)) continue;
            for (int k = 0; k < gch; ++k) {
                const double dx = (at(x + 1, y, k) - at(x - 1, y, k)) * scale;
                const double dy = (at(x, y + 1, k) - at(x, y - 1, k)) * scale;
                // The sum is formed in double and rounded once to G. For 8-bit input it is a whole
                // number up to 130050, so the conversion is exact.
                static_cast<G*>(out->row.v[y])[x * gch + k] = G(dx * dx + dy * dy);
            }
        }
}

// Every pixel kind and format, widths around the mask's words, masks with holes, whole words in
// and out and edges at word boundaries, both copies of the row loop, on 1 and 3 threads: the
// gradient of the formula pixel by pixel, bit for bit, masked-out pixels untouched.
TEST(PixelSelection, GradientEqualsThePixelFormula)
{
    struct Kind {
        Gan_ImageFormat format;
        Gan_Type type, gradient;
    };
    enum MaskKind { kNone, kHoles, kWords };
    // Builds one image and mask, runs the function and the reference into equally pre-filled
    // images, and compares them row by row. The avx2 flag also picks the thread count, 3 with it
    // and 1 without.
    auto check = [](const Kind& kind, int W, MaskKind mk, bool avx2) {
        vexa::setRowKernelsUseAvx2(avx2);
        vexatest::posixCounters().threadCount = avx2 ? 3 : 1;
        vexatest::PosixHost host;
        const int H = 9, ch = int(gan_image_format_channels(kind.format));
        ImagePtr img = image(kind.format, kind.type, H, W);
        for (int y = 0; y < H; ++y)
            for (int i = 0; i < W * ch; ++i) {
                const double v = smoothValue(3 * i + y, 5 * y - i) * ((i * 7 + y) % 5 ? 1.0 : 0.3);
                switch (kind.type) {
                    case GAN_UCHAR: img->row.uc[y][i] = uint8_t(255.0 * v); break;
                    case GAN_USHORT: img->row.us[y][i] = uint16_t(65535.0 * v); break;
                    case GAN_UINT: img->row.ui[y][i] = uint32_t(4294967295.0 * v); break;
                    default: img->row.f[y][i] = float(v); break;
                }
            }
        // Row 4 is the middle one and W / 2 is an interior column even at width 3, so the NaN
        // reaches the gradients of its neighbours at each width.
        if (kind.type == GAN_FLOAT) img->row.f[4][ch * (W / 2)] = NAN;
        ImagePtr mask;
        if (mk != kNone) {
            mask = rectMask(H, W, 0, 0, W, H);
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) {
                    // The word pattern clears columns 32 to 63, one whole mask word, and then one
                    // pixel per row that moves right from column 64, so the hole falls on a
                    // different bit each time. At width 3 it clears nothing and the mask is simply
                    // full.
                    const bool out = mk == kHoles ? (x * 3 + y * 7) % 11 == 0 : (x >= 32 && x < 64) || x == 64 + y;
                    if (out) gan_image_set_bit(mask.get(), y, x, GAN_FALSE);
                }
        }
        const Gan_ImageFormat gf = kind.format == GAN_RGB_COLOUR_ALPHA_IMAGE ? GAN_RGB_COLOUR_IMAGE : kind.format;
        ImagePtr got = image(gf, kind.gradient, H, W), want = image(gf, kind.gradient, H, W);
        // A value the function must leave where the mask is clear.
        for (ImagePtr* g : {&got, &want}) std::memset((*g)->row.v[0], 0x5a, (*g)->stride * size_t(H));
        ASSERT_TRUE(bComputeGradientImage(img.get(), mask.get(), got.get(), host.callbacks()));
        // The second template argument has to agree with kind.gradient: the reference writes
        // through an untyped row pointer and nothing else checks the match.
        switch (kind.type) {
            case GAN_UCHAR: gradientReference<uint8_t, uint32_t>(img.get(), mask.get(), want.get(), 1.0); break;
            case GAN_USHORT: gradientReference<uint16_t, double>(img.get(), mask.get(), want.get(), 1.0); break;
            case GAN_UINT:
                // 32-bit samples are scaled to the range 0 to 1, the only integer type treated so,
                // which is why their thresholds are k squared without a factor.
                gradientReference<uint32_t, double>(img.get(), mask.get(), want.get(), 1.0 / 4294967295.0);
                break;
            default: gradientReference<float, float>(img.get(), mask.get(), want.get(), 1.0); break;
        }
        // Only the W pixels of a row are compared, not the padding up to the stride. Comparing
        // bytes also lets a NaN equal the same NaN, which == would not.
        const size_t bytes = size_t(W) * gan_image_format_channels(gf) * gan_type_sizeof(kind.gradient);
        for (int y = 0; y < H; ++y)
            EXPECT_EQ(std::memcmp(got->row.v[y], want->row.v[y], bytes), 0)
                << "row " << y << ", width " << W << ", type " << int(kind.type) << ", format " << int(kind.format)
                << ", mask " << int(mk) << (avx2 ? ", AVX2" : ", portable");
    };
    const Kind kinds[] = {{GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, GAN_UINT},
                          {GAN_RGB_COLOUR_IMAGE, GAN_UCHAR, GAN_UINT},
                          {GAN_RGB_COLOUR_ALPHA_IMAGE, GAN_UCHAR, GAN_UINT},
                          {GAN_GREY_LEVEL_IMAGE, GAN_USHORT, GAN_DOUBLE},
                          {GAN_RGB_COLOUR_IMAGE, GAN_USHORT, GAN_DOUBLE},
                          {GAN_GREY_LEVEL_IMAGE, GAN_UINT, GAN_DOUBLE},
                          {GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, GAN_FLOAT},
                          {GAN_RGB_COLOUR_ALPHA_IMAGE, GAN_FLOAT, GAN_FLOAT}};
    // 8 kinds, 4 widths, 3 masks and 2 copies make 192 runs. Width 3 has a single interior column,
    // and 33 puts one pixel into a second word.
    for (const Kind& kind : kinds)
        for (int W : {3, 33, 70, 101})
            for (MaskKind mk : {kNone, kHoles, kWords})
                for (bool avx2 : {false, true}) check(kind, W, mk, avx2);
    vexa::setRowKernelsUseAvx2(true);
    vexatest::posixCounters().threadCount = 4;
}

// ---- masked smoothing ----

TEST(MaskedSmoothing, AveragesWithinTheMaskOnly)
{
    vexatest::PosixHost host;
    ImagePtr img = image(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, 7, 7);
    // A single impulse reads out the weights: the centre keeps a third (6 / 3 = 2), each direct
    // neighbour receives a sixth (6 / 6 = 1) and the diagonal ones nothing.
    img->row.f[3][3] = 6.0f;
    // With both buffers null the result is a new image that the caller has to free.
    Gan_Image* out = pgiSmoothImage(img.get(), nullptr, 1, nullptr, nullptr, host.callbacks());
    ASSERT_TRUE(out);
    EXPECT_FLOAT_EQ(out->row.f[3][3], 2.0f);
    EXPECT_FLOAT_EQ(out->row.f[2][3], 1.0f);
    EXPECT_FLOAT_EQ(out->row.f[3][4], 1.0f);
    EXPECT_FLOAT_EQ(out->row.f[2][2], 0.0f);
    gan_image_free(out);

    // Constant image, mask with a hole: stays constant; a pixel beside the hole uses only the
    // direction that stays inside.
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 7; ++x) img->row.f[y][x] = (x == 4 && y == 3) ? 9.0f : 3.0f;
    ImagePtr mask = rectMask(7, 7, 0, 0, 7, 7);
    gan_image_set_bit(mask.get(), 3, 4, GAN_FALSE);
    out = pgiSmoothImage(img.get(), mask.get(), 3, nullptr, nullptr, host.callbacks());
    ASSERT_TRUE(out);
    EXPECT_FLOAT_EQ(out->row.f[3][4], 9.0f);  // outside the mask: kept
    EXPECT_FLOAT_EQ(out->row.f[3][3], 3.0f);  // never mixes the outside value in
    // A corner has neither pair complete within the image, so it keeps its value.
    EXPECT_FLOAT_EQ(out->row.f[0][0], 3.0f);
    gan_image_free(out);

    // Zero passes: the float conversion of an 8-bit image.
    ImagePtr bytes = image(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 2, 2);
    // The conversion maps the 8-bit range to 0 to 1, so 255 becomes 1.
    bytes->row.uc[1][1] = 255;
    out = pgiSmoothImage(bytes.get(), nullptr, 0, nullptr, nullptr, host.callbacks());
    ASSERT_TRUE(out);
    EXPECT_EQ(out->type, GAN_FLOAT);
    EXPECT_FLOAT_EQ(out->row.f[1][1], 1.0f);
    gan_image_free(out);
}

// Every 8-bit value, grey and colour, in either copy: the general conversion's floats, kept and smoothed.
TEST(MaskedSmoothing, EightBitInputTakesTheGeneralConversion)
{
    vexatest::PosixHost host;
    // Bit 0 of the variant chooses colour and bit 1 the AVX2 copy, which covers the four
    // combinations.
    for (int variant = 0; variant < 4; ++variant) {
        const Gan_ImageFormat format = variant & 1 ? GAN_RGB_COLOUR_IMAGE : GAN_GREY_LEVEL_IMAGE;
        vexa::setRowKernelsUseAvx2(variant & 2);
        const int ch = int(gan_image_format_channels(format));
        ImagePtr all = image(format, GAN_UCHAR, 4, 64);
        // 7 is odd, so multiplying by it modulo 256 only permutes the byte values: the 4 * 64 =
        // 256 grey samples hold each value once, and the 768 colour samples hold each three times.
        for (int y = 0; y < 4; ++y)
            for (int i = 0; i < 64 * ch; ++i) all->row.uc[y][i] = uint8_t((y * 64 * ch + i) * 7);
        // The reference path converts with the library first and smooths the floats afterwards,
        // whereas the calls on `all` convert within the smoothing.
        ImagePtr general(gan_image_extract_q(all.get(), 0, 0, 4, 64, format, GAN_FLOAT, GAN_TRUE, nullptr));
        ImagePtr smoothed(pgiSmoothImage(general.get(), nullptr, 1, nullptr, nullptr, host.callbacks()));
        // An empty mask keeps every pixel: the pass leaves the conversion.
        ImagePtr none = image(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, 4, 64);
        ImagePtr converted(pgiSmoothImage(all.get(), none.get(), 1, nullptr, nullptr, host.callbacks()));
        ImagePtr fromBytes(pgiSmoothImage(all.get(), nullptr, 1, nullptr, nullptr, host.callbacks()));
        ASSERT_TRUE(general && smoothed && converted && fromBytes);
        for (int y = 0; y < 4; ++y) {
            EXPECT_EQ(std::memcmp(converted->row.v[y], general->row.v[y], sizeof(float) * 64 * ch), 0) << y;
            EXPECT_EQ(std::memcmp(fromBytes->row.v[y], smoothed->row.v[y], sizeof(float) * 64 * ch), 0) << y;
        }
    }
    vexa::setRowKernelsUseAvx2(true);
}

// One pass of the masked rule pixel by pixel: the mean with the four neighbours where all are in
// the mask, else with the pair (vertical, horizontal) that is, else the pixel itself.
template <typename T>
void smoothReference(const Gan_Image* src, const Gan_Image* mask, Gan_Image* dst)
{
    const int W = int(src->width), H = int(src->height), ch = int(gan_image_format_channels(src->format));
    // A position outside the image counts as outside the mask, which settles the border without
    // special cases. The mask itself may not be null; callers testing the unmasked call pass a
    // full one.
    auto in = [&](int x, int y) { return x >= 0 && y >= 0 && x < W && y < H && gan_image_get_bit(mask, y, x); };
    auto at = [&](int x, int y, int k) { return static_cast<const T*>(src->row.v[y])[x * ch + k]; };
    // The weights are formed in T, so a float run rounds them as float. In each rule they sum to
    // 1, which keeps constant areas constant: 1/3 + 4 * 1/6, or 2/3 + 2 * 1/6.
    const T third = T(1) / T(3), twoThirds = T(2) / T(3), sixth = T(1) / T(6);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const bool hor = in(x, y) && in(x - 1, y) && in(x + 1, y);
            const bool ver = in(x, y) && in(x, y - 1) && in(x, y + 1);
            for (int k = 0; k < ch; ++k) {
                const T v = at(x, y, k);
                T out = v;
                // The order of the additions and the single product with the sum are part of the
                // expected result. Callers compare bytes, and regrouping the terms could change
                // the last bit.
                if (hor && ver)
                    out = v * third + (at(x - 1, y, k) + at(x + 1, y, k) + at(x, y - 1, k) + at(x, y + 1, k)) * sixth;
                else if (ver)
                    out = v * twoThirds + (at(x, y - 1, k) + at(x, y + 1, k)) * sixth;
                else if (hor)
                    out = v * twoThirds + (at(x - 1, y, k) + at(x + 1, y, k)) * sixth;
                // src and dst have to be different images: written in place, later pixels would
                // average neighbours that were already smoothed.
                static_cast<T*>(dst->row.v[y])[x * ch + k] = out;
            }
        }
}

// Wide images (masks of several words, widths not a multiple of 32) with scattered holes and edges
// of the mask at word boundaries: the same values as the rule applied pixel by pixel, bit for bit.
// One to four passes, into given buffers or new images: each pass the pixel rule's values, bit for
// bit, whichever of the two images the passes end in.
TEST(MaskedSmoothing, PassesEqualThePixelRuleRepeated)
{
    vexatest::posixCounters().threadCount = 3;
    vexatest::PosixHost host;
    // 100 rows (wide enough for three bands of kTrackPixelsPerBand): three bands, each making the
    // rows of the passes around its edges.
    for (const int H : {19, 100}) {
    // For 100 rows the width is chosen so that H * W exceeds three bands' worth of pixels,
    // whatever kTrackPixelsPerBand is; the 19-row image is a small one with a partly filled second
    // word.
    const int W = H == 100 ? int(3 * kTrackPixelsPerBand / 100 + 1) : 37;
    ImagePtr img = image(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, H, W);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) img->row.uc[y][x] = uint8_t(255.0 * smoothValue(x, y));
    // Non-zero offsets with different signs, to see that the result carries the source's own and
    // does not mix up the two.
    img->offset_x = 5;
    img->offset_y = -3;
    ImagePtr mask = rectMask(H, W, 0, 0, W, H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if ((x * 3 + y * 7) % 11 == 0) gan_image_set_bit(mask.get(), y, x, GAN_FALSE);
    // Odd and even pass counts matter because the passes alternate between two images, so the last
    // one falls in a different image from one count to the next.
    for (int passes = 1; passes <= 4; ++passes)
        for (bool buffers : {false, true}) {
            // Both buffers start too small and of the wrong type, so the function has to re-form
            // them and cannot rely on what it is given.
            ImagePtr output = image(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 2, 2);
            ImagePtr spare = image(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 1, 1);
            Gan_Image* out = pgiSmoothImage(img.get(), mask.get(), passes, buffers ? output.get() : nullptr,
                                            buffers ? spare.get() : nullptr, host.callbacks());
            ASSERT_TRUE(out);
            if (buffers) {
                EXPECT_EQ(out, output.get());
            }
            ImagePtr a(gan_image_extract_q(img.get(), 0, 0, H, W, GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, GAN_TRUE, nullptr));
            ImagePtr b(gan_image_copy_s(a.get()));
            for (int p = 0; p < passes; ++p) {
                smoothReference<float>(a.get(), mask.get(), b.get());
                // After the swap a holds the newest pass and b is free to be overwritten, so a is
                // the result for any number of passes.
                std::swap(a, b);
            }
            ASSERT_EQ(out->type, GAN_FLOAT);
            EXPECT_EQ(out->offset_x, 5);
            EXPECT_EQ(out->offset_y, -3);
            for (int y = 0; y < H; ++y)
                EXPECT_EQ(std::memcmp(out->row.v[y], a->row.v[y], sizeof(float) * W), 0)
                    << "row " << y << ", " << passes << " passes";
            // A result in the given buffer already belongs to its ImagePtr; freeing it here as
            // well would free it twice.
            if (out != output.get()) gan_image_free(out);
        }
    }
    vexatest::posixCounters().threadCount = 4;
}

// Several images in one call: each what its own call gives; one bad request fails the call with
// no result kept.
TEST(MaskedSmoothing, SeveralImagesEqualTheirOwnCalls)
{
    vexatest::PosixHost host;
    const int H = 70, W = 23;
    ImagePtr bytes = image(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, H, W), wide = image(GAN_RGB_COLOUR_IMAGE, GAN_DOUBLE, H, W);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            bytes->row.uc[y][x] = uint8_t(255.0 * smoothValue(x, y));
            for (int k = 0; k < 3; ++k) wide->row.d[y][3 * x + k] = smoothValue(x + k, 2 * y);
        }
    ImagePtr mask = rectMask(H, W, 2, 3, W - 4, H - 5);
    // The two requests differ in type, channels, mask and number of passes, so state shared
    // between them by mistake would show in at least one result.
    SmoothRequest a{bytes.get(), mask.get(), 3, nullptr, nullptr}, b{wide.get(), nullptr, 2, nullptr, nullptr};
    SmoothRequest* both[2] = {&a, &b};
    ASSERT_TRUE(bSmoothImages(both, 2, host.callbacks()));
    // The results belong to the caller and are adopted before any assertion can return. The
    // requests still hold the raw pointers, which matters for the failing call further down.
    ImagePtr gotA(a.result), gotB(b.result);
    ImagePtr wantA(pgiSmoothImage(bytes.get(), mask.get(), 3, nullptr, nullptr, host.callbacks()));
    ImagePtr wantB(pgiSmoothImage(wide.get(), nullptr, 2, nullptr, nullptr, host.callbacks()));
    ASSERT_TRUE(gotA && gotB && wantA && wantB);
    ASSERT_EQ(gotB->type, GAN_DOUBLE);
    for (int y = 0; y < H; ++y) {
        EXPECT_EQ(std::memcmp(gotA->row.v[y], wantA->row.v[y], sizeof(float) * W), 0) << y;
        EXPECT_EQ(std::memcmp(gotB->row.v[y], wantB->row.v[y], sizeof(double) * 3 * W), 0) << y;
    }
    // Grey with alpha is not smoothed: it fails after the first image's result was made.
    ImagePtr alpha = image(GAN_GREY_LEVEL_ALPHA_IMAGE, GAN_FLOAT, H, W);
    SmoothRequest bad{alpha.get(), nullptr, 1, nullptr, nullptr};
    SmoothRequest* withBad[2] = {&a, &bad};
    // Request a still carries its old result pointer on entry, so finding null afterwards shows
    // that the failed call cleared it. gotA keeps owning the earlier image.
    EXPECT_FALSE(bSmoothImages(withBad, 2, host.callbacks()));
    EXPECT_EQ(a.result, nullptr);
    EXPECT_EQ(bad.result, nullptr);
}

TEST(MaskedSmoothing, WholeRowsEqualThePixelRule)
{
    struct Case {
        Gan_ImageFormat format;
        Gan_Type type;
        int width;
        unsigned threads;
    };
    // 96 is exactly three mask words, while 70, 45 and 33 end in partly filled ones.
    for (const Case& c : {Case{GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, 70, 1}, Case{GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, 96, 3},
                          Case{GAN_RGB_COLOUR_IMAGE, GAN_FLOAT, 45, 2}, Case{GAN_GREY_LEVEL_IMAGE, GAN_DOUBLE, 33, 1}}) {
        vexatest::posixCounters().threadCount = c.threads;
        vexatest::PosixHost host;
        const int H = 23, W = c.width, ch = int(gan_image_format_channels(c.format));
        ImagePtr img = image(c.format, c.type, H, W);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                for (int k = 0; k < ch; ++k) {
                    const double v = smoothValue(x + 3 * k, y) + 0.01 * ((x * 7 + y * 13) % 5);
                    if (c.type == GAN_FLOAT) static_cast<float*>(img->row.v[y])[x * ch + k] = float(v);
                    else static_cast<double*>(img->row.v[y])[x * ch + k] = v;
                }
        for (bool masked : {false, true}) {
            // The mask is built in both runs: without masking it stays full and serves only the
            // reference, so the test also shows that a null mask means the same as a full one.
            ImagePtr mask = rectMask(H, W, 0, 0, W, H);
            if (masked) {
                for (int y = 0; y < H; ++y)
                    for (int x = 0; x < W; ++x)
                        if ((x * 5 + y * 3) % 17 == 0 || x == 31 + (y & 1) || x == 63 + (y & 1) || (y == 9 && x > 20))
                            gan_image_set_bit(mask.get(), y, x, GAN_FALSE);
            }
            Gan_Image* out = pgiSmoothImage(img.get(), masked ? mask.get() : nullptr, 2, nullptr, nullptr, host.callbacks());
            ASSERT_TRUE(out);
            ImagePtr a(gan_image_copy_s(img.get())), b(gan_image_copy_s(img.get()));
            if (c.type == GAN_DOUBLE) {
                // Two passes go from a to b and back again, so the expected result ends in a. The
                // starting contents of b do not matter, as the reference writes every pixel.
                smoothReference<double>(a.get(), mask.get(), b.get());
                smoothReference<double>(b.get(), mask.get(), a.get());
            } else {
                smoothReference<float>(a.get(), mask.get(), b.get());
                smoothReference<float>(b.get(), mask.get(), a.get());
            }
            const size_t bytes = size_t(W) * ch * (c.type == GAN_FLOAT ? sizeof(float) : sizeof(double));
            for (int y = 0; y < H; ++y)
                EXPECT_EQ(std::memcmp(out->row.v[y], a->row.v[y], bytes), 0)
                    << "row " << y << " width " << W << (masked ? " masked" : "");
            gan_image_free(out);
        }
    }
    vexatest::posixCounters().threadCount = 4;
}

// Two 8-bit images in one call, grey and colour, their masks dense in most words, with an empty
// rectangle (whole words out), empty rows, holes on either side of word edges and scattered ones:
// three passes in fused bands, on 1, 3, 8 and 15 threads (one band to one per 32 rows), give the
// pixel rule's values bit for bit.
TEST(MaskedSmoothing, FusedBandsEqualThePixelRuleOnAnyThreadCount)
{
    // Puts the thread count back in a destructor, because the ASSERT in the row loop can leave the
    // test at any point. It remembers the count found on entry.
    struct Restore {
        unsigned n = vexatest::posixCounters().threadCount.load();
        ~Restore() { vexatest::posixCounters().threadCount = n; }
    } restore;
    struct Input {
        Gan_ImageFormat format;
        int width, height;
        ImagePtr img, mask, want;
    };
    Input inputs[] = {{GAN_GREY_LEVEL_IMAGE, 133, 512, nullptr, nullptr, nullptr},
                      {GAN_RGB_COLOUR_IMAGE, 70, 300, nullptr, nullptr, nullptr}};
    const int passes = 3;
    // The expected images do not depend on the thread count, so they are made once here, pass by
    // pass over the whole image, and reused for each count below.
    for (Input& in : inputs) {
        const int W = in.width, H = in.height, ch = int(gan_image_format_channels(in.format));
        in.img = image(in.format, GAN_UCHAR, H, W);
        for (int y = 0; y < H; ++y)
            for (int i = 0; i < W * ch; ++i) in.img->row.uc[y][i] = uint8_t(255.0 * smoothValue(i, 2 * y));
        in.mask = rectMask(H, W, 0, 0, W, H);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                // Columns 20 to 99 take out words 1 and 2 completely and words 0 and 3 in part; in
                // the 70-wide image the hole runs to the right edge. The second range clears three
                // whole rows, as many as there are passes.
                const bool empty = (x >= 20 && x < 100 && y >= 100 && y < 180) || (y >= 250 && y < 253);
                const bool edge = (x == 31 && y % 5 == 0) || (x == 32 && y % 7 == 0) || (x == 64 && y % 3 == 0);
                if (empty || edge || (x * 5 + y * 3) % 97 == 0) gan_image_set_bit(in.mask.get(), y, x, GAN_FALSE);
            }
        ImagePtr a(gan_image_extract_q(in.img.get(), 0, 0, H, W, in.format, GAN_FLOAT, GAN_TRUE, nullptr));
        ImagePtr b(gan_image_copy_s(a.get()));
        for (int p = 0; p < passes; ++p) {
            smoothReference<float>(a.get(), in.mask.get(), b.get());
            std::swap(a, b);
        }
        in.want = std::move(a);
    }
    for (unsigned threads : {1u, 3u, 8u, 15u}) {
        vexatest::posixCounters().threadCount = threads;
        vexatest::PosixHost host;
        SmoothRequest grey{inputs[0].img.get(), inputs[0].mask.get(), passes, nullptr, nullptr};
        SmoothRequest colour{inputs[1].img.get(), inputs[1].mask.get(), passes, nullptr, nullptr};
        SmoothRequest* both[2] = {&grey, &colour};
        ASSERT_TRUE(bSmoothImages(both, 2, host.callbacks())) << threads;
        // Takes over both results at once, so the ASSERT in the loop below cannot leak the second
        // one.
        ImagePtr got[2] = {ImagePtr(grey.result), ImagePtr(colour.result)};
        for (int i = 0; i < 2; ++i) {
            const Input& in = inputs[i];
            const size_t bytes = sizeof(float) * size_t(in.width) * gan_image_format_channels(in.format);
            for (int y = 0; y < in.height; ++y)
                ASSERT_EQ(std::memcmp(got[i]->row.v[y], in.want->row.v[y], bytes), 0)
                    << "image " << i << ", row " << y << ", " << threads << " threads";
        }
    }
}

// Both copies of the inner rows' loop, every width from a single pixel to several mask words,
// grey and colour, float and double, with and without a mask: the pixel rule bit for bit.
TEST(MaskedSmoothing, BothCopiesEqualThePixelRule)
{
    vexatest::PosixHost host;
    auto check = [&](Gan_ImageFormat format, Gan_Type type, int W, int H, bool masked, bool avx2) {
        vexa::setRowKernelsUseAvx2(avx2);
        const int ch = int(gan_image_format_channels(format));
        ImagePtr img = image(format, type, H, W);
        for (int y = 0; y < H; ++y)
            for (int i = 0; i < W * ch; ++i) {
                const double v = smoothValue(i, 3 * y) + 0.01 * ((i * 7 + y * 13) % 5);
                if (type == GAN_FLOAT) static_cast<float*>(img->row.v[y])[i] = float(v);
                else static_cast<double*>(img->row.v[y])[i] = v;
            }
        ImagePtr mask = rectMask(H, W, 0, 0, W, H);
        // Here every seventh position is a hole, far denser than in the fused-band test, so few
        // words are full and the single-pair rules are often used.
        if (masked)
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x)
                    if ((x * 5 + y * 3) % 7 == 0) gan_image_set_bit(mask.get(), y, x, GAN_FALSE);
        ImagePtr out(pgiSmoothImage(img.get(), masked ? mask.get() : nullptr, 1, nullptr, nullptr, host.callbacks()));
        ASSERT_TRUE(out);
        ImagePtr want(gan_image_copy_s(img.get()));
        if (type == GAN_DOUBLE) smoothReference<double>(img.get(), mask.get(), want.get());
        else smoothReference<float>(img.get(), mask.get(), want.get());
        const size_t bytes = size_t(W) * ch * gan_type_sizeof(type);
        for (int y = 0; y < H; ++y)
            EXPECT_EQ(std::memcmp(out->row.v[y], want->row.v[y], bytes), 0)
                << "row " << y << ", " << W << " x " << H << ", channels " << ch << (masked ? ", masked" : "")
                << (avx2 ? ", AVX2" : ", portable");
    };
    // 2 formats, 2 types, 6 widths, 3 heights and 4 variants make 288 runs. With width 1 or 2 no
    // horizontal pair exists, and with height 1 or 2 no vertical one; at 1 x 1 the pixel is simply
    // kept.
    for (Gan_ImageFormat format : {GAN_GREY_LEVEL_IMAGE, GAN_RGB_COLOUR_IMAGE})
        for (Gan_Type type : {GAN_FLOAT, GAN_DOUBLE})
            for (int W : {1, 2, 3, 17, 40, 101})
                for (int H : {1, 2, 6})
                    for (int variant = 0; variant < 4; ++variant) check(format, type, W, H, variant & 1, variant & 2);
    vexa::setRowKernelsUseAvx2(true);
}

// ---- region preparation ----

TEST(RegionTracker, TrackAndWindowGeometry)
{
    vexatest::PosixHost host;
    ImagePtr img = image(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 150, 200);
    Gan_Camera a, b;
    gan_camera_build_linear(&a, 100, 25, 25, 100, 75);
    gan_camera_build_linear(&b, 50, 25, 25, 100, 75);
    // The two cameras differ only in their first number, 100 against 50, and the track is refused
    // with an illegal-argument error.
    EXPECT_EQ(pTrackNew(img.get(), &a, img.get(), &b, 1, nullptr), nullptr);
    EXPECT_EQ(gan_err_get_top_code(), GAN_ERROR_ILLEGAL_ARGUMENT);

    ImagePtr target = image(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 150, 200);
    ImagePtr mask = rectMask(150, 200, 10, 20, 100, 50);
    // The mask covers columns 10 to 109 and rows 20 to 69. Unrotated, the window adds 40 on each
    // side: 100 + 80 by 50 + 80, from (10 - 40, 20 - 40). With 0.3 radians the rotated rectangle
    // is about 110.3 by 77.3 before the margin. Both windows stay centred on (60, 45), as -30 + 90
    // and -35 + 95 give 60.
    struct Case {
        double rotation;
        int width, height, x, y;
    } cases[] = {{0.0, 180, 130, -30, -20}, {0.3, 190, 158, -35, -34}};
    for (const Case& c : cases) {
        Track* t = pTrackNew(img.get(), &a, target.get(), &a, 1, nullptr);
        ASSERT_TRUE(t);
        TrackRegionParameters p{0, 40, c.rotation, 0, 5, 40, 40, 2, 0.3, 0, 0, 0, 0, 3, 0, 2, 0.1, 4, 0.02, 100, 5};
        const Gan_Matrix33 I = gan_mat33_ident_s();
        TrackRegion* r = pTrackRegion(t, mask.get(), img.get(), &a, mask.get(), nullptr, &p, &I, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      host.callbacks());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->windowOrigin[0], c.x);
        EXPECT_EQ(r->windowOrigin[1], c.y);
        EXPECT_EQ(int(r->windowPyramid[0].img->width), c.width);
        EXPECT_EQ(int(r->windowPyramid[0].img->height), c.height);
        ASSERT_TRUE(r->windowPyramid[0].mask);  // clipped at the image's top-left corner
        // The window's first pixel lies at negative image coordinates, where there is nothing to
        // sample, so a mask has to exist and exclude it even though the caller's region is a full
        // rectangle.
        EXPECT_FALSE(gan_image_get_bit(r->windowPyramid[0].mask, 0, 0));
        EXPECT_EQ(r->regionWidth, 100);
        // The region is read for the last time before its track is freed; the test frees only the
        // track.
        vTrackFree(t);
    }
    // Out-of-range rotation.
    Track* t = pTrackNew(img.get(), &a, target.get(), &a, 1, nullptr);
    // Just beyond half a turn, with the other parameters as in the passing cases, so the rotation
    // is what gets refused.
    TrackRegionParameters p{0, 40, M_PI + 0.01, 0, 5, 40, 40, 2, 0.3, 0, 0, 0, 0, 3, 0, 2, 0.1, 4, 0.02, 100, 5};
    const Gan_Matrix33 I = gan_mat33_ident_s();
    EXPECT_EQ(pTrackRegion(t, mask.get(), img.get(), &a, mask.get(), nullptr, &p, &I, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, host.callbacks()),
              nullptr);
    EXPECT_EQ(gan_err_get_top_code(), GAN_ERROR_ILLEGAL_ARGUMENT);
    vTrackFree(t);
}

TEST(RegionTracker, ActiveChannelIsTheOneOfLargestVariance)
{
    ImagePtr img = image(GAN_RGB_COLOUR_IMAGE, GAN_UCHAR, 4, 4);
    const Gan_ImageWindow w = {0, 0, 4, 4};
    int channel = 0;
    // An all-zero image ties the three channels at variance 0, and the tie goes to green.
    ASSERT_TRUE(bComputeActiveChannel(img.get(), nullptr, &w, &channel));
    EXPECT_EQ(channel, GAN_GREEN_CHANNEL);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            // Columns alternate between 0 and 200, which gives red and blue the same variance of
            // 100 * 100 while green stays at 0. Green must lose its default place, and the tie
            // between the other two goes to blue.
            img->row.uc[y][3 * x] = (x & 1) * 200;      // red
            img->row.uc[y][3 * x + 2] = (x & 1) * 200;  // blue
        }
    ASSERT_TRUE(bComputeActiveChannel(img.get(), nullptr, &w, &channel));
    EXPECT_EQ(channel, GAN_BLUE_CHANNEL);
}

// ---- observations ----

TEST(HomographyPrior, LevelStartInformation)
{
    // Starts as 1 x 1, so the function has to resize it to the number of parameters.
    Gan_SquMatrix* I = gan_squmat_alloc(GAN_SYMMETRIC_MATRIX, 1);
    const Gan_Matrix33 G = gan_mat33_ident_s();
    ASSERT_TRUE(bHomogPriorInformation(0, &G, 0.1, 50, 100, 50, I));
    const double expected[6] = {25, 25, 25, 25, 25, 100};
    for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(gan_squmat_get_el(I, i, i), expected[i]);
    ASSERT_TRUE(bHomogPriorInformation(1, &G, 0.1, 50, 100, 100, I));
    // Model 1 has nine parameters and ties the last one to both diagonal ones. Multiplied by the
    // identity, whose ones are at 0, 4 and 8, this row gives -75 - 75 + 150 = 0: scaling the whole
    // matrix is not held back.
    EXPECT_DOUBLE_EQ(gan_squmat_get_el(I, 8, 0), -25 * 3);
    EXPECT_DOUBLE_EQ(gan_squmat_get_el(I, 8, 4), -25 * 3);
    EXPECT_DOUBLE_EQ(gan_squmat_get_el(I, 8, 8), 50 * 3);
    EXPECT_DOUBLE_EQ(gan_squmat_get_el(I, 6, 6), 25 * 3);
    // No model has the number 5 here: it must fail with its own error code and not fall back to a
    // default model.
    EXPECT_FALSE(bHomogPriorInformation(5, &G, 0.1, 50, 100, 100, I));
    EXPECT_EQ(gan_err_get_top_code(), GAN_ERROR_ILLEGAL_TYPE);
    gan_squmat_free(I);
}

// Central differences of a pixel-match function against its analytic Jacobians.
class PixelMatchJacobian : public ::testing::TestWithParam<int> {};

TEST_P(PixelMatchJacobian, MatchesCentralDifferences)
{
    const int model = GetParam();
    ImagePtr win = image(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, 40, 40);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x) win->row.f[y][x] = smoothValue(x, y);
    Sumo sumo;
    ASSERT_TRUE(pSumoForm(&sumo, nullptr));
    Sumo_Workspace ws;
    ASSERT_TRUE(pWorkspaceForm(&ws));
    // The solver keeps only the address of this local, which therefore has to stay alive through
    // every call of fn. The pixel block below repeats the same value.
    double zh = 8.0;
    sumo.user_data = &zh;
    Sumo_StateVector* motion = pSumoStateVectorNew(&sumo, sumo.root, 9, nullptr, nullptr);
    Sumo_StateVector* illum = pSumoStateVectorNew(&sumo, sumo.root, 2, nullptr, nullptr);
    ASSERT_TRUE(motion && illum);
    // A has equal diagonal entries and opposite off-diagonal ones, so it serves as a general
    // affine start and also fits the rotation-and-scale model. T and S drop what their models
    // cannot represent, and only P has a last row of its own.
    const double A[6] = {1.02, -0.03, 1.1, 0.03, 1.02, 0.9};
    const double T[6] = {1, 0, 1.1, 0, 1, 0.9};
    const double S[6] = {1.02, 0, 1.1, 0, 1.02, 0.9};
    const double P[9] = {1.02, -0.03, 1.1, 0.03, 1.02, 0.9, 0.001, -0.002, 1.0};
    Sumo_ObsFunc fn;
    switch (model) {
        case 0: ASSERT_TRUE(bSumoAffHomog33Init(&sumo, motion, A)); fn = bPixelMatchAffineH; break;
        case 1: ASSERT_TRUE(bSumoHomog33Init(&sumo, &ws, motion, P, 1)); fn = bPixelMatchProjH; break;
        case 2: ASSERT_TRUE(bSumoAffHomog33InitTranslation(&sumo, motion, T)); fn = bPixelMatchTranslateH; break;
        case 3: ASSERT_TRUE(bSumoAffHomog33InitTransRotScale(&sumo, motion, A)); fn = bPixelMatchTransRotScaleH; break;
        default: ASSERT_TRUE(bSumoAffHomog33InitTransScale(&sumo, motion, S)); fn = bPixelMatchTransScaleH; break;
    }
    // Gain and offset are away from 1 and 0, so that a Jacobian which leaves out the gain factor
    // does not agree by chance.
    illum->x.values.data[0] = 0.9;
    illum->x.values.data[1] = 0.05;
    std::vector<float> samples;
    // Five by five positions at pixel centres, 5.5 to 21.5, which stay well inside the 40 x 40
    // window under the small motions above.
    for (int y = 5; y < 25; y += 4)
        for (int x = 5; x < 25; x += 4) samples.insert(samples.end(), {x + 0.5f, y + 0.5f});
    samples.insert(samples.end(), {300.5f, 2.5f});  // maps outside the window
    // The block points into the vector's storage, so samples must not grow after this. It holds 26
    // points, the last of them the outside one.
    PixelBlock blk{zh, float(zh), win.get(), nullptr, samples.data(), int(samples.size() / 2), 0.0447};
    Sumo_Vector z{};
    gan_vec_form_gen(&z.values, size_t(blk.sampleCount), nullptr, 0);
    for (int i = 0; i < blk.sampleCount; ++i) z.values.data[i] = 0.4;
    // The function finds its samples through the measurement's user_data, the same link that
    // pixelObservation sets up on an observation.
    z.user_data = &blk;
    Sumo_StateVector* states[2] = {motion, illum};
    Gan_Matrix J0{}, J1{};
    gan_mat_form_gen(&J0, 0, 0, nullptr, 0);
    gan_mat_form_gen(&J1, 0, 0, nullptr, 0);
    Gan_Matrix* J[2] = {&J0, &J1};
    Gan_Vector out{}, plus{}, minus{};
    gan_vec_form_gen(&out, 0, nullptr, 0);
    gan_vec_form_gen(&plus, 0, nullptr, 0);
    gan_vec_form_gen(&minus, 0, nullptr, 0);
    // The one call that asks for Jacobians, made at the unperturbed states. The later calls pass
    // null for them, so J0 and J1 keep these values throughout the loop.
    ASSERT_TRUE(fn(&sumo, &ws, states, 2, &z, &out, J, nullptr));
    const int n = blk.sampleCount;
    // A sample outside the window gets a prediction that leaves a fixed residual against z, so
    // moving samples out of view cannot lower the cost for nothing.
    EXPECT_NEAR(z.values.data[n - 1] - out.data[n - 1], blk.outsideResidual, 1e-12);  // penalised, not free
    for (int s = 0; s < 2; ++s) {
        Gan_Vector& x = states[s]->x.values;
        // The number of parameters is read from the state, so the loop follows whatever size the
        // model's initialisation gave it.
        for (size_t k = 0; k < x.rows; ++k) {
            const double keep = x.data[k], h = 1e-4;
            x.data[k] = keep + h;
            ASSERT_TRUE(fn(&sumo, &ws, states, 2, &z, &plus, nullptr, nullptr));
            x.data[k] = keep - h;
            ASSERT_TRUE(fn(&sumo, &ws, states, 2, &z, &minus, nullptr, nullptr));
            // Restores the saved value itself, since adding h back could leave a rounding error in
            // the point at which the next parameter is tested.
            x.data[k] = keep;
            for (int i = 0; i < n; ++i) {
                const double fd = (plus.data[i] - minus.data[i]) / (2 * h);
                const double an = gan_mat_get_el(J[s], size_t(i), k);
                // The tolerance is absolute for small derivatives and relative for large ones:
                // 0.002 at fd = 0 and 0.022 at fd = 10. The outside sample is included; with a
                // fixed residual its differences are 0, so its analytic row has to be close to 0
                // as well.
                EXPECT_NEAR(an, fd, 2e-3 * (1 + std::fabs(fd))) << "state " << s << " parameter " << k << " row " << i;
            }
        }
    }
    gan_vec_free(&out);
    gan_vec_free(&plus);
    gan_vec_free(&minus);
    gan_vec_free(&z.values);
    gan_mat_free(&J0);
    gan_mat_free(&J1);
    vWorkspaceFree(&ws);
    vSumoFree(&sumo, nullptr);
}

// The numbers select the cases of the switch in the test, with 4 taking the default branch.
INSTANTIATE_TEST_SUITE_P(Models, PixelMatchJacobian, ::testing::Values(0, 1, 2, 3, 4));

TEST(PixelMatchMatRead, ReadsEveryKind)
{
    Sumo sumo;
    ASSERT_TRUE(pSumoForm(&sumo, nullptr));
    Sumo_StateVector* s = pSumoStateVectorNew(&sumo, sumo.root, 9, nullptr, nullptr);
    // A rotation with scale: equal diagonal entries and opposite off-diagonal ones, as this
    // initialisation requires. The small whole numbers allow the exact comparisons below.
    const double A[6] = {2, -1, 4, 1, 2, 6};
    ASSERT_TRUE(bSumoAffHomog33InitTransRotScale(&sumo, s, A));
    Gan_Matrix33 H;
    ASSERT_TRUE(bPixelMatchMatRead(s, &H));
    EXPECT_EQ(H.xx, 2);
    EXPECT_EQ(H.xy, -1);
    // xy and yx differ in sign, so reading the matrix transposed would be noticed.
    EXPECT_EQ(H.yx, 1);
    EXPECT_EQ(H.xz, 4);
    // The last row is not among the six input values, so the read has to supply it.
    EXPECT_EQ(H.zz, 1);
    vSumoFree(&sumo, nullptr);
}

}  // namespace
