// Threaded image conversion and copy over band views (on Qt's thread pool, whose futex-based
// synchronisation the thread checker cannot follow, so these run in the AddressSanitizer suite).
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <gandalf/gan_err.h>
#include <gandalf/gan_image.h>

#include "common/GanImagePtr.h"
#include "common/GanThreaded.h"

namespace {

// Runs GanThreaded's band-wise copy, conversion and cropping with several piece counts and
// compares each result with its source. grey8 makes pixels that depend on both row and column, so
// a band that lands in the wrong place shows. Where the type stays the same the bytes must match,
// and where it becomes float each pixel must be its value / 255. Owned returns an image through
// gan_image_free, while the view and the image over borrowed memory are freed by hand.
struct ImageDeleter {
    void operator()(Gan_Image* i) const { gan_image_free(i); }
};
using Owned = std::unique_ptr<Gan_Image, ImageDeleter>;

Owned grey8(unsigned h, unsigned w)
{
    Owned img(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, h, w));
    for (unsigned r = 0; r < h; ++r)
        for (unsigned c = 0; c < w; ++c) img->row.uc[r][c] = static_cast<unsigned char>(r * 31 + c * 7);
    return img;
}

TEST(ImageBands, CoverEveryRowOnce)
{
    Owned img = grey8(10, 3);
    // Band i starts at row i * 10 / 4 rounded down, giving 0, 2, 5 and 7, and ends where the next
    // one begins, so the heights 2, 3, 2, 3 add up to 10 with no gap or overlap.
    const auto bands = GanThreaded::makeBands(4, img.get());
    ASSERT_EQ(bands.size(), 4);
    const int starts[] = {0, 2, 5, 7}, heights[] = {2, 3, 2, 3};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(bands[i].r0, starts[i]);
        EXPECT_EQ(bands[i].height, heights[i]);
        EXPECT_EQ(bands[i].width, 3);
    }
    EXPECT_TRUE(GanThreaded::makeBands(0, img.get()).isEmpty());
    EXPECT_EQ(GanThreaded::makeBands(12, img.get()).size(), 12);  // some bands are empty
}

TEST(ThreadedImageOps, ExtractCopiesOrConvertsBandwise)
{
    Owned src = grey8(37, 29);
    for (unsigned pieces : {1u, 3u, 8u}) {
        Owned same(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 37, 29));
        EXPECT_TRUE(GanThreaded::extract(pieces, src.get(), same.get(), GAN_UNDEFINED_IMAGE_FORMAT, GAN_UNDEFINED_TYPE));
        for (unsigned r = 0; r < 37; ++r) EXPECT_EQ(std::memcmp(same->row.uc[r], src->row.uc[r], 29), 0) << r;

        // The destination keeps its own type: the pixels are converted.
        Owned f(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, 1, 1));
        // The two undefined arguments leave format and type to the destination, which starts as 1
        // x 1 and must come back as 37 x 29, still float.
        EXPECT_TRUE(GanThreaded::extract(pieces, src.get(), f.get(), GAN_UNDEFINED_IMAGE_FORMAT, GAN_UNDEFINED_TYPE));
        ASSERT_EQ(f->type, GAN_FLOAT);
        ASSERT_EQ(f->height, 37u);
        for (unsigned r = 0; r < 37; ++r)
            for (unsigned c = 0; c < 29; ++c) ASSERT_FLOAT_EQ(f->row.f[r][c], src->row.uc[r][c] / 255.0f);
    }
}

TEST(ThreadedImageOps, ASourceTooLargeForTheCallersMemoryIsNeverWrittenPastIt)
{
    // The image is lent the first 64 of these 128 bytes. The other 64 hold 0xEE as a guard that a
    // write past the lent part would change.
    std::vector<unsigned char> memory(8 * 8 + 64, 0xEE);
    Gan_Image* small = gan_image_form_data(nullptr, GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 8, 8, 8, memory.data(), 64);
    ASSERT_NE(small, nullptr);
    Owned big = grey8(64, 64);
    EXPECT_TRUE(GanThreaded::extract(4, big.get(), small, GAN_UNDEFINED_IMAGE_FORMAT, GAN_UNDEFINED_TYPE));
    // 64 x 64 pixels need 4096 bytes, so the image can reach this size only with storage other
    // than the 64 bytes it was lent.
    EXPECT_EQ(small->height, 64u);
    EXPECT_EQ(std::memcmp(small->row.uc[63], big->row.uc[63], 64), 0);
    for (std::size_t i = 64; i < memory.size(); ++i) ASSERT_EQ(memory[i], 0xEE) << i;
    gan_image_free(small);
}

TEST(ThreadedImageOps, BooleanImagesCopyBitExactly)
{
    Owned src(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, 21, 70));
    for (unsigned r = 0; r < 21; ++r)
        for (unsigned w = 0; w < src->ba[r].no_words; ++w) src->row.b[r][w] = 0x9E3779B9u * (r + 1) + w;
    // 70 columns take three 32-bit words, 12 bytes a row. The last word holds 70 - 64 = 6 columns,
    // hence the mask 0x3F.
    for (unsigned r = 0; r < 21; ++r) src->row.b[r][2] &= 0x3Fu;  // columns 64..69 only
    for (unsigned pieces : {1u, 5u}) {
        Owned dst(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, 21, 70));
        EXPECT_TRUE(GanThreaded::copy(pieces, src.get(), dst.get()));
        for (unsigned r = 0; r < 21; ++r) EXPECT_EQ(std::memcmp(dst->row.b[r], src->row.b[r], 12), 0);
    }
}

TEST(ThreadedImageOps, ExtractWindowTakesExactlyThatWindow)
{
    Owned src = grey8(50, 40);
    const Gan_ImageWindow window{7, 11, 20, 13};
    Owned dst(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, 13, 20));
    EXPECT_TRUE(GanThreaded::extractWindow(4, src.get(), window, GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, dst.get()));
    for (unsigned r = 0; r < 13; ++r)
        for (unsigned c = 0; c < 20; ++c) ASSERT_FLOAT_EQ(dst->row.f[r][c], src->row.uc[r + 11][c + 7] / 255.0f);

    Owned whole(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 50, 40));
    EXPECT_TRUE(GanThreaded::extractWindow(3, src.get(), Gan_ImageWindow{0, 0, 50, 40}, GAN_GREY_LEVEL_IMAGE,
                                           GAN_UCHAR, whole.get()));
    EXPECT_EQ(std::memcmp(whole->row.uc[49], src->row.uc[49], 40), 0);
}

TEST(ThreadedImageOps, VectorFieldViewsShareMemoryOnlyForFloat)
{
    Owned field(gan_image_alloc(GAN_VECTOR_FIELD_3D, GAN_FLOAT, 6, 5));
    Gan_Image* view = GanThreaded::extract_vfield3D(field.get(), Gan_ImageWindow{2, 3, 2, 2});
    ASSERT_NE(view, nullptr);
    // The view starts at row 3, column 2, and two pixels of three components each are 6 floats.
    EXPECT_EQ(view->row.f[0], field->row.f[3] + 6);
    EXPECT_EQ(view->offset_x, field->offset_x + 2);
    gan_image_free(view);

    Owned doubles(gan_image_alloc(GAN_VECTOR_FIELD_3D, GAN_DOUBLE, 6, 5));
    // Emptied first so that record 0 below comes from the refused call.
    gan_err_flush_trace();
    EXPECT_EQ(GanThreaded::extract_vfield3D(doubles.get(), Gan_ImageWindow{0, 0, 5, 6}), nullptr);
    Gan_ErrorRecord rec{};
    ASSERT_TRUE(gan_err_get_error(0, &rec));
    EXPECT_STREQ(rec.file_name, "GanThreaded");
    GanThreaded::ImageBandSet set(doubles.get(), 3);
    ASSERT_EQ(set.bands().size(), 3);
    EXPECT_FALSE(set.bands()[0][0]);  // empty entries
    gan_err_flush_trace();
}

}  // namespace
