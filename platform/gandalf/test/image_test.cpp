// Image records: forming and reshaping, views and offsets, the bit layout, fills, pixels and conversions.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "gan_test_util.h"

namespace {

// Fixture for every test here. It empties the error trace before the body and requires it to be
// empty afterwards, so a test that provokes a failure must consume its record with
// EXPECT_TRACE_CODE, which checks the top code and flushes. Calls expected to succeed are thereby
// also checked for leaving no record. Most images are held in an ImagePtr, and results are
// compared with row pointers, raw elements or counts worked out by hand.
struct ImageTest : ::testing::Test {
  void SetUp() override { gan_err_flush_trace(); }
  // The count is read before the flush, since the reverse order would hide a stray record. EXPECT
  // rather than ASSERT lets the flush run even when the count is wrong.
  void TearDown() override { EXPECT_EQ(gan_err_get_error_count(), 0) << "unexpected trace record"; gan_err_flush_trace(); }
};

// Pins the row size in bytes, which is width times channels times element size, for example 5 * 4
// * 4 = 80 for five float RGBA pixels, and then the state of a newly formed image.
TEST_F(ImageTest, MinStrideAndFreshImage) {
  EXPECT_EQ(gan_image_min_stride(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 7, 0), 7u);
  EXPECT_EQ(gan_image_min_stride(GAN_RGB_COLOUR_ALPHA_IMAGE, GAN_FLOAT, 5, 0), 80u);
  // The last argument rounds the stride up to a multiple: 3 pixels * 3 channels * 2 bytes = 18,
  // which becomes 24 for a multiple of 8. Passing 0 asks for no extra rounding.
  EXPECT_EQ(gan_image_min_stride(GAN_BGR_COLOUR_IMAGE, GAN_USHORT, 3, 8), 24u);
  EXPECT_EQ(gan_image_min_stride(GAN_VECTOR_FIELD_3D, GAN_DOUBLE, 2, 0), 48u);
  // Bool rows are made of whole 32-bit words, so 1 and 32 columns both take 4 bytes and column 33
  // opens a second word.
  EXPECT_EQ(gan_image_min_stride(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, 1, 0), 4u);
  EXPECT_EQ(gan_image_min_stride(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, 32, 0), 4u);
  EXPECT_EQ(gan_image_min_stride(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, 33, 0), 8u);

  ImagePtr img(gan_image_form_gen(nullptr, GAN_RGB_COLOUR_IMAGE, GAN_UCHAR, 4, 5, 0, GAN_TRUE));
  ASSERT_TRUE(img);
  // The count starts at 0, not 1: the creator's own hold is not counted.
  EXPECT_EQ(img->ref_count, 0);
  EXPECT_EQ(img->stride, 15u);
  EXPECT_TRUE(img->pix_data_alloc);
  EXPECT_TRUE(img->struct_alloc);
  EXPECT_EQ(img->image_free, &gan_image_free);
  EXPECT_EQ(img->image_copy, &gan_image_copy_q);
  // Five RGB bytes pixels give a stride of 15 with no padding, so the rows are contiguous and the
  // next loop may read all 4 * 15 = 60 bytes through row 0.
  for (unsigned r = 0; r < 4; ++r) EXPECT_EQ(img->row.uc[r], img->row.uc[0] + 15 * r);
  for (unsigned i = 0; i < 60; ++i) EXPECT_EQ(img->row.uc[0][i], 0);  // fresh images are zero
}

// Each of four threads makes 1000 balanced ref/unref pairs and then one ref that is never undone,
// so the only correct final count is 4. An update lost between threads would shift that number.
TEST_F(ImageTest, ReferenceCountIsAtomic) {
  ImagePtr img(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 1, 1));
  std::vector<std::thread> t;
  for (int i = 0; i < 4; ++i)
    t.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) {
        gan_image_ref(img.get());
        gan_image_unref(img.get());
      }
      gan_image_ref(img.get());
    });
  // All threads must be joined before the count is read, otherwise the check would race with the
  // last increments.
  for (auto& th : t) th.join();
  EXPECT_EQ(img->ref_count, 4);
}

// Forms a header on the stack without pixel memory, then lets the caller point its rows into its
// own block. Until the rows are set they are null and pixel operations must refuse the image.
TEST_F(ImageTest, HeaderWithCallerRows) {
  std::vector<float> block(3 * 10);
  Gan_Image hdr;
  ASSERT_TRUE(gan_image_form_gen(&hdr, GAN_VECTOR_FIELD_3D, GAN_FLOAT, 2, 2, 40, GAN_FALSE));
  EXPECT_FALSE(hdr.struct_alloc);
  EXPECT_FALSE(hdr.pix_data_alloc);
  EXPECT_EQ(hdr.pix_data_ptr, nullptr);
  EXPECT_EQ(hdr.row.v[0], nullptr);
  EXPECT_FALSE(gan_image_fill_zero(&hdr));  // rows not set yet
  EXPECT_TRACE_CODE(GAN_ERROR_INCOMPATIBLE);
  // The rows start 10 floats apart, which matches the 40-byte stride given when the header was
  // formed. Each row uses only 6 floats, two pixels of three channels, so starting at offset 3
  // still stays inside the 30-float block.
  hdr.row.f[0] = block.data() + 3;
  hdr.row.f[1] = block.data() + 13;
  Gan_Pixel p;
  p.format = GAN_VECTOR_FIELD_3D;
  p.type = GAN_FLOAT;
  p.data.f[0] = 1.5f;
  p.data.f[1] = 2.5f;
  p.data.f[2] = 3.5f;
  ASSERT_TRUE(gan_image_set_pix(&hdr, 1, 1, &p));
  // Row 1 starts at element 13 and column 1 lies 3 floats further on, so the three channels land
  // in elements 16 to 18.
  EXPECT_EQ(block[16], 1.5f);
  EXPECT_EQ(block[18], 3.5f);
  // A header may shrink within its rows but not grow.
  EXPECT_TRUE(gan_image_set_format_type_dims(&hdr, GAN_UNDEFINED_IMAGE_FORMAT, GAN_UNDEFINED_TYPE, 1, 2, 40, GAN_FALSE));
  // The header has no block of its own to measure against, so asking for 3 rows when it was formed
  // with 2 has to fail.
  EXPECT_FALSE(gan_image_set_format_type_dims(&hdr, GAN_VECTOR_FIELD_3D, GAN_FLOAT, 3, 2, 40, GAN_FALSE));
  EXPECT_TRACE_CODE(GAN_ERROR_INCOMPATIBLE);
  gan_image_free(&hdr);
}

// Reshaping reuses the existing block whenever the new shape fits its size in bytes, whatever the
// old format or type was. The final argument decides whether a shape that does not fit may get new
// memory.
TEST_F(ImageTest, ReshapeKeepsOrRefusesMemory) {
  ImagePtr img(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 10, 10));
  // Remembered so that the next reshape can be shown to have kept the same block.
  void* block = img->pix_data_ptr;
  // Smaller fits the block: kept without allocation.
  ASSERT_TRUE(gan_image_set_format_type_dims(img.get(), GAN_GREY_LEVEL_IMAGE, GAN_USHORT, 5, 5, 0, GAN_FALSE));
  // The block holds 10 * 10 = 100 bytes and the new shape needs 5 rows of 5 * 2 = 10 bytes, so
  // nothing has to move.
  EXPECT_EQ(img->pix_data_ptr, block);
  EXPECT_EQ(img->stride, 10u);
  // Larger does not fit: refused without allocate, reallocated with it.
  EXPECT_FALSE(gan_image_set_format_type_dims(img.get(), GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 11, 10, 0, GAN_FALSE));
  // 11 rows of 10 bytes need 110 bytes, more than the 100 in the block.
  EXPECT_TRACE_CODE(GAN_ERROR_INCOMPATIBLE);
  EXPECT_EQ(img->height, 5u);  // unchanged after the refusal
  ASSERT_TRUE(gan_image_set_format_type_dims(img.get(), GAN_RGB_COLOUR_IMAGE, GAN_FLOAT, 11, 10, 0, GAN_TRUE));
  // Ten float RGB pixels take 10 * 3 * 4 = 120 bytes a row. The test is for at least that size, so
  // a larger block is also acceptable.
  EXPECT_GE(img->pix_data_size, 11u * 120u);
  img->row.f[10][29] = 1.0f;  // last element is writable (ASan checks)
  // Reshape to bool gives bit arrays.
  ASSERT_TRUE(gan_image_set_format_type_dims(img.get(), GAN_GREY_LEVEL_IMAGE, GAN_BOOL, 3, 40, 0, GAN_TRUE));
  ASSERT_NE(img->ba, nullptr);
  // Each bit array refers to the same words as the matching row pointer and holds no copy. Forty
  // columns need two 32-bit words.
  EXPECT_EQ(img->ba[2].data, img->row.b[2]);
  EXPECT_EQ(img->ba[2].no_bits, 40u);
  EXPECT_EQ(img->ba[2].no_words, 2u);
}

// Wraps a caller's buffer as an image. The stride of 12 bytes is 6 elements for a width of 5, so
// each row has one unused element and pixel (3, 4) is element 3 * 6 + 4 = 22.
TEST_F(ImageTest, ExternalMemory) {
  std::vector<uint16_t> mem(4 * 6);
  Gan_Image img;
  ASSERT_TRUE(gan_image_form_data(&img, GAN_GREY_LEVEL_IMAGE, GAN_USHORT, 4, 5, 12, mem.data(), mem.size() * 2));
  img.row.us[3][4] = 77;
  EXPECT_EQ(mem[3 * 6 + 4], 77);
  gan_image_free(&img);  // caller memory stays
  EXPECT_EQ(mem[22], 77);
  // The size argument is in bytes: 24 elements are 48 bytes, which hold four 12-byte rows but not
  // a fifth.
  EXPECT_FALSE(gan_image_form_data(&img, GAN_GREY_LEVEL_IMAGE, GAN_USHORT, 5, 5, 12, mem.data(), mem.size() * 2));
  EXPECT_TRACE_CODE(GAN_ERROR_INCOMPATIBLE);
  // Starting one byte into the buffer puts 16-bit elements on an odd address. The size and stride
  // would do for a single pixel, so alignment is the only reason to refuse.
  EXPECT_FALSE(gan_image_form_data(&img, GAN_GREY_LEVEL_IMAGE, GAN_USHORT, 1, 1, 2, (char*)mem.data() + 1, 8));
  EXPECT_TRACE_CODE(GAN_ERROR_INCOMPATIBLE);  // misaligned rows
}

// One shape that must be refused and the trace code it must leave. Format and type are plain ints
// so that the table can hold values outside the enums, which are cast at the call.
struct BadForm {
  int format, type;
  unsigned long h, w;
  size_t stride;
  int code;
};

// Covers illegal formats and types first, then strides, then sizes. A stride fails when it is
// shorter than the row (9 for 10 bytes, 6 for the two words of 40 bits) or not a multiple of the
// element size (10 for floats). Sizes fail on a single dimension such as 2^21 rows, on the total
// of 2^40 pixels of 32 bytes, or, in the last row, because 2^20 rows times a stride close to the
// largest size_t would wrap around.
TEST_F(ImageTest, BadShapesFailWithTheirCode) {
  const BadForm cases[] = {
      {8, GAN_UCHAR, 2, 2, 0, GAN_ERROR_ILLEGAL_IMAGE_FORMAT},
      {-1, GAN_UCHAR, 2, 2, 0, GAN_ERROR_ILLEGAL_IMAGE_FORMAT},
      {GAN_UNDEFINED_IMAGE_FORMAT, GAN_UCHAR, 2, 2, 0, GAN_ERROR_ILLEGAL_IMAGE_FORMAT},
      {GAN_GREY_LEVEL_IMAGE, GAN_CHAR, 2, 2, 0, GAN_ERROR_ILLEGAL_IMAGE_TYPE},
      {GAN_GREY_LEVEL_IMAGE, GAN_LONG, 2, 2, 0, GAN_ERROR_ILLEGAL_IMAGE_TYPE},
      {GAN_GREY_LEVEL_IMAGE, GAN_UNDEFINED_TYPE, 2, 2, 0, GAN_ERROR_ILLEGAL_IMAGE_TYPE},
      {GAN_RGB_COLOUR_IMAGE, GAN_BOOL, 2, 2, 0, GAN_ERROR_ILLEGAL_IMAGE_FORMAT},
      {GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 2, 10, 9, GAN_ERROR_INCOMPATIBLE},
      {GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, 2, 2, 10, GAN_ERROR_INCOMPATIBLE},
      {GAN_GREY_LEVEL_IMAGE, GAN_BOOL, 2, 40, 6, GAN_ERROR_INCOMPATIBLE},
      {GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 1ul << 21, 2, 0, GAN_ERROR_ILLEGAL_ARGUMENT},
      {GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 2, ~0ul, 0, GAN_ERROR_ILLEGAL_ARGUMENT},
      {GAN_RGB_COLOUR_ALPHA_IMAGE, GAN_DOUBLE, 1u << 20, 1u << 20, 0, GAN_ERROR_ILLEGAL_ARGUMENT},
      {GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 1u << 20, 1u << 20, ~(size_t)0 - 7, GAN_ERROR_ILLEGAL_ARGUMENT},
  };
  for (const auto& c : cases) {
    // Names the failing table row in the output, since all rows share the same assertions.
    SCOPED_TRACE(testing::Message() << "format " << c.format << " type " << c.type << " " << c.h << "x" << c.w);
    EXPECT_EQ(gan_image_form_gen(nullptr, (Gan_ImageFormat)c.format, (Gan_Type)c.type, c.h, c.w, c.stride, GAN_TRUE),
              nullptr);
    EXPECT_TRACE_CODE(c.code);
  }
  // A stride of 0 is this function's failure result, and the trace gives the reason.
  EXPECT_EQ(gan_image_min_stride((Gan_ImageFormat)9, GAN_UCHAR, 3, 0), 0u);
  EXPECT_TRACE_CODE(GAN_ERROR_ILLEGAL_IMAGE_FORMAT);
  // Zero sizes are legal empty images.
  ImagePtr empty(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, 0, 0));
  ASSERT_TRUE(empty);
  // With no rows to touch, fill and copy must still succeed and leave no record, which TearDown
  // verifies.
  EXPECT_TRUE(gan_image_fill_zero(empty.get()));
  ImagePtr copy(gan_image_copy_s(empty.get()));
  EXPECT_TRUE(copy);
}

// Entry points must answer a null or damaged record with a failure result and a trace code. The
// damage is done by overwriting one field at a time.
TEST_F(ImageTest, NullAndMalformedRecords) {
  Gan_Pixel p;
  EXPECT_FALSE(gan_image_get_pix(nullptr, 0, 0, &p));
  EXPECT_TRACE_CODE(GAN_ERROR_ILLEGAL_ARGUMENT);
  EXPECT_EQ(gan_image_copy_q(nullptr, nullptr), nullptr);
  EXPECT_TRACE_CODE(GAN_ERROR_ILLEGAL_ARGUMENT);
  EXPECT_EQ(gan_image_extract_q(nullptr, 0, 0, 1, 1, GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, GAN_TRUE, nullptr), nullptr);
  EXPECT_TRACE_CODE(GAN_ERROR_ILLEGAL_ARGUMENT);
  EXPECT_FALSE(gan_image_set_format_type_dims(nullptr, GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 1, 1, 0, GAN_TRUE));
  EXPECT_TRACE_CODE(GAN_ERROR_ILLEGAL_ARGUMENT);
  // Freeing null must be silent: no trace check follows, so a record left here would fail in the
  // next check or in TearDown.
  gan_image_free(nullptr);

  ImagePtr img(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 2, 2));
  img->stride = 1;  // damaged record
  EXPECT_FALSE(gan_image_fill_zero(img.get()));
  EXPECT_TRACE_CODE(GAN_ERROR_INCOMPATIBLE);
  // The stride is repaired before the format is damaged, so that each call meets exactly one
  // defect and the code it reports is unambiguous.
  img->stride = 2;
  img->format = (Gan_ImageFormat)42;
  EXPECT_FALSE(gan_image_fill_zero(img.get()));
  EXPECT_TRACE_CODE(GAN_ERROR_ILLEGAL_IMAGE_FORMAT);
  // Restored so that the remaining calls and the final free see a consistent record.
  img->format = GAN_GREY_LEVEL_IMAGE;
  EXPECT_FALSE(gan_image_get_pix(img.get(), 2, 0, &p));
  EXPECT_TRACE_CODE(GAN_ERROR_ILLEGAL_ARGUMENT);
  // The function returns true when a pixel is zero, so the result alone cannot tell a zero pixel
  // from a position off the image. Only the trace record does.
  EXPECT_TRUE(gan_image_get_pix_zero(img.get(), 0, 5));  // out of range reads as zero after a record
  EXPECT_TRACE_CODE(GAN_ERROR_ILLEGAL_ARGUMENT);
}

// Fixes where a column is stored: column x is bit x % 32 of word x / 32. Seventy columns therefore
// take three words, or 12 bytes, with 6 bits in use in the last one.
TEST_F(ImageTest, BoolBitLayout) {
  ImagePtr img(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, 2, 70));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->stride, 12u);
  // These columns sit at the start, middle and end of word 0, at the start of word 1, and at the
  // last valid column, which is bit 69 - 64 = 5 of word 2.
  for (unsigned x : {0u, 5u, 31u, 32u, 69u}) ASSERT_TRUE(gan_image_set_bit(img.get(), 1, x, GAN_TRUE));
  EXPECT_EQ(img->row.b[1][0], (1u << 0) | (1u << 5) | (1u << 31));
  EXPECT_EQ(img->row.b[1][1], 1u);
  EXPECT_EQ(img->row.b[1][2], 1u << 5);
  EXPECT_EQ(img->row.b[0][0], 0u);
  // Little-endian bytes: column 0 is the lowest bit of the first byte.
  EXPECT_EQ(reinterpret_cast<unsigned char*>(img->row.b[1])[0], 0x21);
  Gan_Pixel p;
  ASSERT_TRUE(gan_image_get_pix(img.get(), 1, 31, &p));
  EXPECT_TRUE(p.data.b);
  EXPECT_TRUE(gan_image_get_pix_zero(img.get(), 1, 30));
  EXPECT_FALSE(gan_image_get_pix_zero(img.get(), 1, 32));
  EXPECT_TRUE(gan_image_set_pix_zero(img.get(), 1, 32));
  EXPECT_EQ(img->row.b[1][1], 0u);

  // Start column and length are given, so columns 3 to 66 are set: 29 bits in word 0, all 32 in
  // word 1 and 3 in word 2.
  ASSERT_TRUE(gan_image_bit_fill_row(img.get(), 0, 3, 64, GAN_TRUE));
  EXPECT_EQ(img->row.b[0][0], ~0u << 3);
  EXPECT_EQ(img->row.b[0][1], ~0u);
  EXPECT_EQ(img->row.b[0][2], 0x7u);
  // 10 + 61 = 71 runs one column past the width. The call is refused rather than clipped, unlike
  // the window functions.
  EXPECT_FALSE(gan_image_bit_fill_row(img.get(), 0, 10, 61, GAN_TRUE));
  EXPECT_TRACE_CODE(GAN_ERROR_ILLEGAL_ARGUMENT);
  // Row 0 has the 64 bits just filled and row 1 still has columns 0, 5, 31 and 69. The total also
  // shows that the refused fill changed nothing.
  EXPECT_EQ(gan_image_get_pixel_count(img.get(), nullptr), 64u + 4u);
  // Window fields are in the order c0, r0, width, height. Columns 30 to 39 cross a word boundary
  // and were all set by the fill.
  Gan_ImageWindow w{30, 0, 10, 1};
  EXPECT_EQ(gan_image_get_pixel_count(img.get(), &w), 10u);

  // A filled row keeps the padding bits past the width clear.
  Gan_Pixel one;
  one.format = GAN_GREY_LEVEL_IMAGE;
  one.type = GAN_FLOAT;
  one.data.f[0] = 0.5f;
  // The pixel is float while the image is bool, so the fill has to convert it first, and any
  // non-zero value such as 0.5 becomes a set bit.
  ASSERT_TRUE(gan_image_fill_const(img.get(), &one));
  // Only 70 - 64 = 6 bits of the last word belong to the image.
  EXPECT_EQ(img->row.b[0][2], (1u << 6) - 1u);
  EXPECT_EQ(gan_image_get_pixel_count(img.get(), nullptr), 140u);
}

// Row 1 of a holds columns 0 to 19 and row 1 of b holds 10 to 39, so AND leaves 10 bits and OR
// gives 40. The images must agree in size and both be bool.
TEST_F(ImageTest, BitArraysAndLogic) {
  ImagePtr a(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, 3, 40));
  ImagePtr b(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, 3, 40));
  gan_image_bit_fill_row(a.get(), 1, 0, 20, GAN_TRUE);
  gan_image_bit_fill_row(b.get(), 1, 10, 30, GAN_TRUE);
  ImagePtr c(gan_image_bit_and_q(a.get(), b.get(), nullptr));
  ASSERT_TRUE(c);
  EXPECT_EQ(gan_image_get_pixel_count(c.get(), nullptr), 10u);
  // The result goes into a itself. The returned pointer is only tested and not wrapped in a second
  // ImagePtr, which would free the image twice.
  ASSERT_TRUE(gan_image_bit_or_q(a.get(), b.get(), a.get()));
  EXPECT_EQ(gan_image_get_pixel_count(a.get(), nullptr), 40u);
  ImagePtr inv(gan_image_bit_invert_q(a.get(), nullptr));
  // 3 * 40 = 120 bits less the 40 set ones.
  EXPECT_EQ(gan_image_get_pixel_count(inv.get(), nullptr), 80u);
  EXPECT_EQ(inv->row.b[0][1], 0xFFu);  // padding stays clear

  // Row 1 of b has 30 bits and goes into row 0 of c, where row 1 still holds the 10 bits from the
  // AND, hence 40.
  ASSERT_TRUE(gan_bit_array_copy_q(&b->ba[1], &c->ba[0]));
  EXPECT_EQ(gan_image_get_pixel_count(c.get(), nullptr), 40u);
  // 39 and 40 columns both take two words, so the refusal shows that bit counts are compared and
  // not word counts.
  ImagePtr small(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, 3, 39));
  EXPECT_EQ(gan_bit_array_copy_q(&b->ba[1], &small->ba[0]), nullptr);
  EXPECT_TRACE_CODE(GAN_ERROR_INCOMPATIBLE);
  EXPECT_EQ(gan_image_bit_and_q(a.get(), small.get(), nullptr), nullptr);
  EXPECT_TRACE_CODE(GAN_ERROR_INCOMPATIBLE);
  ImagePtr grey(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 3, 40));
  EXPECT_EQ(gan_image_bit_and_q(a.get(), grey.get(), nullptr), nullptr);
  EXPECT_TRACE_CODE(GAN_ERROR_ILLEGAL_IMAGE_TYPE);
}

// Extracting without copying gives a view: a separate record whose rows point into the parent's
// block. Arguments are row, column, height, width, and the view's offset is the parent's plus the
// window origin, here 100 + 3 and 200 + 2.
TEST_F(ImageTest, ViewsShareAndCarryOffsets) {
  ImagePtr src(gan_image_alloc(GAN_RGB_COLOUR_IMAGE, GAN_FLOAT, 6, 8));
  src->offset_x = 100;
  src->offset_y = 200;
  int tag = 0;
  src->user_data = &tag;
  for (unsigned r = 0; r < 6; ++r)
    for (unsigned i = 0; i < 24; ++i) src->row.f[r][i] = (float)(r * 100 + i);
  ImagePtr view(gan_image_extract_q(src.get(), 2, 3, 3, 4, GAN_RGB_COLOUR_IMAGE, GAN_FLOAT, GAN_FALSE, nullptr));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->offset_x, 103);
  EXPECT_EQ(view->offset_y, 202);
  EXPECT_EQ(view->user_data, &tag);
  EXPECT_FALSE(view->pix_data_alloc);
  EXPECT_EQ(view->stride, src->stride);
  // Three columns of three floats put the view's first element 9 floats into parent row 2.
  EXPECT_EQ(view->row.f[0], src->row.f[2] + 9);
  // View row 2, float 11 is parent row 2 + 2 = 4, float 9 + 11 = 20.
  view->row.f[2][11] = -1.0f;  // writes reach the parent
  EXPECT_EQ(src->row.f[4][20], -1.0f);
  // A view of a view adds offsets again; freeing views leaves the parent intact.
  ImagePtr inner(gan_image_extract_q(view.get(), 1, 1, 2, 2, GAN_UNDEFINED_IMAGE_FORMAT, GAN_UNDEFINED_TYPE, GAN_FALSE,
                                     nullptr));
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->offset_x, 104);
  // One more row and one more RGB pixel from the outer view: row 3, float 9 + 3 = 12 of the
  // original parent.
  EXPECT_EQ(inner->row.f[0], src->row.f[3] + 12);
  // The views are released before src because they only borrow its memory. The read that follows
  // shows that freeing them did not release the block.
  inner.reset();
  view.reset();
  EXPECT_EQ(src->row.f[4][20], -1.0f);

  // Windows outside the source and format changes without copy are refused.
  EXPECT_EQ(gan_image_extract_q(src.get(), 4, 0, 3, 1, GAN_RGB_COLOUR_IMAGE, GAN_FLOAT, GAN_FALSE, nullptr), nullptr);
  EXPECT_TRACE_CODE(GAN_ERROR_INCOMPATIBLE);
  // The column is the largest unsigned long, so adding the width of 2 wraps to 1. A plain test of
  // column plus width against 8 would accept this window.
  EXPECT_EQ(gan_image_extract_q(src.get(), 0, ~0ul, 1, 2, GAN_RGB_COLOUR_IMAGE, GAN_FLOAT, GAN_FALSE, nullptr), nullptr);
  EXPECT_TRACE_CODE(GAN_ERROR_INCOMPATIBLE);
  EXPECT_EQ(gan_image_extract_q(src.get(), 0, 0, 1, 1, GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, GAN_FALSE, nullptr), nullptr);
  EXPECT_TRACE_CODE(GAN_ERROR_INCOMPATIBLE);
}

// A bool view needs its first column at the start of a 32-bit word, because its rows are word
// pointers and cannot express a bit offset. Column 64 qualifies and column 3 does not.
TEST_F(ImageTest, BoolViewsAtWordColumns) {
  ImagePtr m(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, 4, 100));
  gan_image_set_bit(m.get(), 2, 70, GAN_TRUE);
  ImagePtr v(gan_image_extract_q(m.get(), 1, 64, 3, 36, GAN_GREY_LEVEL_IMAGE, GAN_BOOL, GAN_FALSE, nullptr));
  ASSERT_TRUE(v);
  // Parent bit (2, 70) is seen at row 2 - 1 and column 70 - 64 in the view.
  EXPECT_TRUE(gan_image_get_bit(v.get(), 1, 6));
  EXPECT_EQ(v->ba[1].data, m->row.b[2] + 2);
  EXPECT_EQ(gan_image_extract_q(m.get(), 0, 3, 1, 4, GAN_GREY_LEVEL_IMAGE, GAN_BOOL, GAN_FALSE, nullptr), nullptr);
  EXPECT_TRACE_CODE(GAN_ERROR_NOT_IMPLEMENTED);
  // A converting copy at any column works.
  ImagePtr c(gan_image_extract_q(m.get(), 2, 67, 1, 5, GAN_GREY_LEVEL_IMAGE, GAN_BOOL, GAN_TRUE, nullptr));
  ASSERT_TRUE(c);
  // The copy realigns the bits, so column 70 becomes bit 70 - 67 = 3 of the first word.
  EXPECT_EQ(c->row.b[0][0], 1u << 3);
}

TEST_F(ImageTest, ConvertingCopiesIntoViews) {
  // A destination view keeps its parent's stride: the conversion writes in place.
  ImagePtr src(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 4, 4));
  for (unsigned r = 0; r < 4; ++r)
    for (unsigned c = 0; c < 4; ++c) src->row.uc[r][c] = (unsigned char)(r * 4 + c);
  ImagePtr big(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, 8, 8));
  // The band covers rows 2 to 3 and columns 1 to 4 of the larger image.
  ImagePtr band(gan_image_extract_q(big.get(), 2, 1, 2, 4, GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, GAN_FALSE, nullptr));
  // The undefined codes keep the destination's own float type here, so the bytes are scaled as
  // they are written.
  ASSERT_TRUE(gan_image_extract_q(src.get(), 1, 0, 2, 4, GAN_UNDEFINED_IMAGE_FORMAT, GAN_UNDEFINED_TYPE, GAN_TRUE,
                                  band.get()));
  EXPECT_EQ(band->row.f[0], big->row.f[2] + 1);
  // Source row 1 starts with 1 * 4 + 0 = 4 and lands at the band's origin. The last value, 2 * 4 +
  // 3 = 11, lands at row 3, column 4.
  EXPECT_FLOAT_EQ(big->row.f[2][1], 4.0f / 255.0f);
  EXPECT_FLOAT_EQ(big->row.f[3][4], 11.0f / 255.0f);
  // Columns 0 and 5 lie just outside the band and must stay untouched.
  EXPECT_EQ(big->row.f[2][0], 0.0f);
  EXPECT_EQ(big->row.f[2][5], 0.0f);
  // Any type to bool: non-zero is set.
  ImagePtr b(gan_image_extract_q(src.get(), 0, 0, 4, 4, GAN_GREY_LEVEL_IMAGE, GAN_BOOL, GAN_TRUE, nullptr));
  ASSERT_TRUE(b);
  // The source holds 0 to 15 once each, so only the pixel at (0, 0) stays clear.
  EXPECT_EQ(gan_image_get_pixel_count(b.get(), nullptr), 15u);
  EXPECT_FALSE(gan_image_get_bit(b.get(), 0, 0));
  // Copy onto itself does nothing.
  EXPECT_EQ(gan_image_copy_q(src.get(), src.get()), src.get());
}

// Copying a 3x5 image into a 6x8 view shrinks the view, but its stride must remain the parent's 20
// bytes. If the stride were recomputed as 5, the rows would be packed together and overwrite the
// wrong parent pixels.
TEST_F(ImageTest, ReshapingAViewKeepsItOnItsParentRows) {
  ImagePtr parent(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 10, 20));
  ImagePtr view(gan_image_extract_q(parent.get(), 2, 4, 6, 8, GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, GAN_FALSE, nullptr));
  ImagePtr small(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 3, 5));
  for (unsigned r = 0; r < 3; ++r) std::memset(small->row.uc[r], 9, 5);
  ASSERT_EQ(gan_image_copy_q(small.get(), view.get()), view.get());
  EXPECT_EQ(view->stride, 20u);
  unsigned nine = 0;
  for (unsigned r = 0; r < 10; ++r)
    for (unsigned c = 0; c < 20; ++c) {
      // The shrunken view starts at the old origin (2, 4), so it covers rows 2 to 4 and columns 4
      // to 8.
      bool inside = r >= 2 && r < 5 && c >= 4 && c < 9;
      EXPECT_EQ(parent->row.uc[r][c], inside ? 9 : 0) << r << "," << c;
      nine += parent->row.uc[r][c] == 9;
    }
  EXPECT_EQ(nine, 15u);
}

// The destination starts as a single grey byte, so the copy must change its format, type and size
// as well as its contents and offsets.
TEST_F(ImageTest, CopyCarriesOffsetsAndReshapes) {
  ImagePtr src(gan_image_alloc(GAN_BGR_COLOUR_ALPHA_IMAGE, GAN_USHORT, 3, 5));
  src->offset_x = -4;
  src->offset_y = 9;
  // The very last element: row 2, pixel 4, channel 3 is index 4 * 4 + 3 = 19.
  src->row.us[2][19] = 1234;
  ImagePtr dst(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 1, 1));
  // The call goes through the function pointer stored in the record, so that path is tested too.
  ASSERT_EQ(src->image_copy(src.get(), dst.get()), dst.get());
  EXPECT_EQ(dst->format, GAN_BGR_COLOUR_ALPHA_IMAGE);
  EXPECT_EQ(dst->type, GAN_USHORT);
  EXPECT_EQ(dst->height, 3u);
  EXPECT_EQ(dst->row.us[2][19], 1234);
  EXPECT_EQ(dst->offset_x, -4);
  EXPECT_EQ(dst->offset_y, 9);
}

// Builds a pixel from channel values given as doubles. The zero fill comes first because it must
// set format and type, and because channels missing from the list then stay 0. Values have to fit
// the target type, since converting an out-of-range double to an integer is undefined in C++. For
// bool each value overwrites the same single flag.
Gan_Pixel px(Gan_ImageFormat f, Gan_Type t, std::initializer_list<double> v) {
  Gan_Pixel p;
  gan_image_fill_zero_pixel(&p, f, t);
  int i = 0;
  for (double x : v) {
    switch (t) {
      case GAN_UCHAR: p.data.uc[i] = (unsigned char)x; break;
      case GAN_USHORT: p.data.us[i] = (uint16_t)x; break;
      case GAN_SHORT: p.data.s[i] = (int16_t)x; break;
      case GAN_INT: p.data.i[i] = (int32_t)x; break;
      case GAN_UINT: p.data.ui[i] = (uint32_t)x; break;
      case GAN_FLOAT: p.data.f[i] = (float)x; break;
      case GAN_DOUBLE: p.data.d[i] = x; break;
      case GAN_BOOL: p.data.b = x != 0; break;
      default: break;
    }
    ++i;
  }
  return p;
}

// Reads a channel back as a double, which represents every type handled here exactly. The switch
// uses the pixel's own type, and a bool pixel ignores the index.
double channel(const Gan_Pixel& p, int i) {
  switch (p.type) {
    case GAN_UCHAR: return p.data.uc[i];
    case GAN_USHORT: return p.data.us[i];
    case GAN_SHORT: return p.data.s[i];
    case GAN_INT: return p.data.i[i];
    case GAN_UINT: return p.data.ui[i];
    case GAN_FLOAT: return p.data.f[i];
    case GAN_DOUBLE: return p.data.d[i];
    case GAN_BOOL: return p.data.b;
    default: return -1;
  }
}

// One conversion: the input, the target format and type, and the expected channels in the target's
// order. Only as many channels are compared as out lists.
struct ConvCase {
  Gan_Pixel in;
  Gan_ImageFormat f;
  Gan_Type t;
  std::vector<double> out;
};

TEST_F(ImageTest, PixelConversionRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const ConvCase cases[] = {
      {px(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, {255}), GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, {1.0}},
      {px(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, {51}), GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, {51.0f / 255.0f}},
      {px(GAN_GREY_LEVEL_IMAGE, GAN_USHORT, {65535}), GAN_GREY_LEVEL_IMAGE, GAN_DOUBLE, {1.0}},
      {px(GAN_GREY_LEVEL_IMAGE, GAN_UINT, {2147483648.0}), GAN_GREY_LEVEL_IMAGE, GAN_DOUBLE, {0.5}},
      {px(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, {200}), GAN_GREY_LEVEL_IMAGE, GAN_USHORT, {200 * 257}},
      {px(GAN_GREY_LEVEL_IMAGE, GAN_USHORT, {257 * 7 + 128}), GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, {7}},
      {px(GAN_GREY_LEVEL_IMAGE, GAN_USHORT, {257 * 7 + 129}), GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, {8}},
      // Rounding to nearest, halves away from zero, and clamping.
      {px(GAN_GREY_LEVEL_IMAGE, GAN_DOUBLE, {10.5 / 255}), GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, {11}},
      {px(GAN_GREY_LEVEL_IMAGE, GAN_DOUBLE, {10.49 / 255}), GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, {10}},
      {px(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, {1.7}), GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, {255}},
      {px(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, {-0.2}), GAN_GREY_LEVEL_IMAGE, GAN_USHORT, {0}},
      {px(GAN_GREY_LEVEL_IMAGE, GAN_DOUBLE, {nan}), GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, {0}},
      {px(GAN_GREY_LEVEL_IMAGE, GAN_DOUBLE, {-1.0}), GAN_GREY_LEVEL_IMAGE, GAN_SHORT, {-32768}},
      {px(GAN_GREY_LEVEL_IMAGE, GAN_DOUBLE, {1.0}), GAN_GREY_LEVEL_IMAGE, GAN_SHORT, {32767}},
      {px(GAN_GREY_LEVEL_IMAGE, GAN_DOUBLE, {2.0}), GAN_GREY_LEVEL_IMAGE, GAN_INT, {2147483647.0}},
      {px(GAN_GREY_LEVEL_IMAGE, GAN_DOUBLE, {1.0}), GAN_GREY_LEVEL_IMAGE, GAN_UINT, {4294967295.0}},
      // Grey <-> colour, alpha added opaque, RGB <-> BGR.
      {px(GAN_RGB_COLOUR_IMAGE, GAN_UCHAR, {255, 0, 0}), GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, {76}},
      {px(GAN_RGB_COLOUR_IMAGE, GAN_UCHAR, {0, 255, 0}), GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, {150}},
      {px(GAN_BGR_COLOUR_IMAGE, GAN_UCHAR, {255, 0, 0}), GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, {29}},
      {px(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, {9}), GAN_RGB_COLOUR_ALPHA_IMAGE, GAN_UCHAR, {9, 9, 9, 255}},
      {px(GAN_RGB_COLOUR_IMAGE, GAN_FLOAT, {0.1, 0.2, 0.3}), GAN_BGR_COLOUR_ALPHA_IMAGE, GAN_FLOAT,
       {0.3f, 0.2f, 0.1f, 1.0}},
      {px(GAN_GREY_LEVEL_ALPHA_IMAGE, GAN_USHORT, {100, 7}), GAN_BGR_COLOUR_ALPHA_IMAGE, GAN_USHORT,
       {100, 100, 100, 7}},
      {px(GAN_RGB_COLOUR_ALPHA_IMAGE, GAN_UCHAR, {1, 2, 3, 4}), GAN_RGB_COLOUR_IMAGE, GAN_UCHAR, {1, 2, 3}},
      {px(GAN_VECTOR_FIELD_2D, GAN_FLOAT, {1.5, -2}), GAN_VECTOR_FIELD_3D, GAN_DOUBLE, {1.5, -2, 0}},
      // Bool both ways.
      {px(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, {1e-30}), GAN_GREY_LEVEL_IMAGE, GAN_BOOL, {1}},
      {px(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, {0}), GAN_GREY_LEVEL_IMAGE, GAN_BOOL, {0}},
      {px(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, {1}), GAN_RGB_COLOUR_IMAGE, GAN_UCHAR, {255, 255, 255}},
      {px(GAN_GREY_LEVEL_IMAGE, GAN_SHORT, {-16384}), GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, {-0.5}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << n++);
    Gan_Pixel out;
    ASSERT_TRUE(gan_image_convert_pixel(&c.in, c.f, c.t, &out));
    EXPECT_EQ(out.format, c.f);
    EXPECT_EQ(out.type, c.t);
    // EXPECT_DOUBLE_EQ allows only a few units in the last place of a double. Expected float
    // results are therefore written in float arithmetic, as 51.0f / 255.0f, because the double
    // quotient would differ too much.
    for (size_t i = 0; i < c.out.size(); ++i) EXPECT_DOUBLE_EQ(channel(out, (int)i), c.out[i]) << "channel " << i;
  }
  // In place, and the keep codes.
  Gan_Pixel p = px(GAN_RGB_COLOUR_IMAGE, GAN_UCHAR, {10, 20, 30});
  // Input and output are the same record, so the source must be read before it is overwritten. The
  // undefined format keeps RGB while the type changes.
  ASSERT_TRUE(gan_image_convert_pixel(&p, GAN_UNDEFINED_IMAGE_FORMAT, GAN_FLOAT, &p));
  EXPECT_EQ(p.format, GAN_RGB_COLOUR_IMAGE);
  EXPECT_FLOAT_EQ(p.data.f[2], 30.0f / 255.0f);
  EXPECT_EQ(gan_uchar_to_float_table[51], 51.0f / 255.0f);
  // Unsupported combinations.
  EXPECT_FALSE(gan_image_convert_pixel(&p, GAN_VECTOR_FIELD_2D, GAN_FLOAT, &p));
  EXPECT_TRACE_CODE(GAN_ERROR_NOT_IMPLEMENTED);
  EXPECT_FALSE(gan_image_convert_pixel(&p, GAN_RGB_COLOUR_IMAGE, GAN_BOOL, &p));
  EXPECT_TRACE_CODE(GAN_ERROR_ILLEGAL_IMAGE_FORMAT);
  // The faulty type is in the source pixel while the target is legal, so the code must come from
  // checking the input.
  Gan_Pixel bad = p;
  bad.type = (Gan_Type)6;
  EXPECT_FALSE(gan_image_convert_pixel(&bad, GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, &p));
  EXPECT_TRACE_CODE(GAN_ERROR_ILLEGAL_IMAGE_TYPE);
}

// Encoding to the integer types against the C library's rounding (halves away from zero), clamped,
// NaN to 0: exact halves of every level, their neighbouring doubles, random and extreme values.
TEST_F(ImageTest, EncodingRoundsLikeLibraryRound) {
  // An integer type, the factor from a real value to its level, and the limits. For the last three
  // types scale is one more than hi, so 1.0 exceeds the range and must clamp.
  struct Range {
    Gan_Type type;
    double scale, lo, hi;
  };
  const Range ranges[] = {{GAN_UCHAR, 255.0, 0, 255},
                          {GAN_USHORT, 65535.0, 0, 65535},
                          {GAN_SHORT, 32768.0, -32768, 32767},
                          {GAN_INT, 2147483648.0, -2147483648.0, 2147483647.0},
                          {GAN_UINT, 4294967296.0, 0, 4294967295.0}};
  // A fixed seed gives the same values on every run. The span of -1.5 to 1.5 reaches beyond the
  // clamping points on both sides.
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> real(-1.5, 1.5);
  for (const Range& r : ranges) {
    std::vector<double> values = {0.0, -0.0, 1.0, -1.0, HUGE_VAL, -HUGE_VAL, std::nan(""), 1e300, -1e300, 5e-324};
    // For bytes this visits every level from -2 to 257. For the wider types it stops 700 above the
    // lowest level, and the next loop covers the top of the range instead.
    for (double k = r.lo - 2; k <= std::min(r.hi + 2, r.lo + 700); k += 1)
      for (double f : {0.0, 0.5, -0.5, 0.25}) values.push_back((k + f) / r.scale);
    for (double k = r.hi - 300; k <= r.hi + 2; k += 1) values.push_back((k + 0.5) / r.scale);
    for (int i = 0; i < 4000; ++i) values.push_back(real(gen));
    // The size is taken before the loop because the loop appends to the same vector. Testing
    // against the growing size would never end.
    const size_t exact = values.size();
    for (size_t i = 0; i < exact; ++i) {
      values.push_back(std::nextafter(values[i], HUGE_VAL));
      values.push_back(std::nextafter(values[i], -HUGE_VAL));
    }
    int wrong = 0;
    for (double v : values) {
      Gan_Pixel in = px(GAN_GREY_LEVEL_IMAGE, GAN_DOUBLE, {v}), out;
      ASSERT_TRUE(gan_image_convert_pixel(&in, GAN_GREY_LEVEL_IMAGE, r.type, &out));
      // NaN needs its own branch: std::max(lo, NaN) returns lo, which would expect -32768 instead
      // of 0 for 16-bit signed values.
      const double want = std::isnan(v) ? 0.0 : std::min(r.hi, std::max(r.lo, std::round(v * r.scale)));
      // The counter rises only on a mismatch, and at most five are printed for each type. The
      // check after the loop still reports the full number.
      if (channel(out, 0) != want && wrong++ < 5) ADD_FAILURE() << "type " << r.type << " value " << v;
    }
    EXPECT_EQ(wrong, 0) << "type " << r.type;
  }
}

// Setting a pixel does not convert it: format and type must already equal the image's. The caller
// converts first, using the image's own codes.
TEST_F(ImageTest, SetPixRequiresMatchingPixel) {
  ImagePtr img(gan_image_alloc(GAN_RGB_COLOUR_IMAGE, GAN_UCHAR, 2, 2));
  Gan_Pixel p = px(GAN_RGB_COLOUR_IMAGE, GAN_FLOAT, {1, 1, 1});
  EXPECT_FALSE(gan_image_set_pix(img.get(), 0, 0, &p));
  EXPECT_TRACE_CODE(GAN_ERROR_INCOMPATIBLE);
  ASSERT_TRUE(gan_image_convert_pixel(&p, img->format, img->type, &p));
  ASSERT_TRUE(gan_image_set_pix(img.get(), 1, 1, &p));
  // Row 1, column 1, third channel is index 1 * 3 + 2 = 5, and 1.0 became 255.
  EXPECT_EQ(img->row.uc[1][5], 255);
  ImagePtr a(gan_image_alloc(GAN_GREY_LEVEL_ALPHA_IMAGE, GAN_UCHAR, 1, 1));
  EXPECT_TRUE(gan_image_has_alpha_channel(a.get()));
  EXPECT_FALSE(gan_image_has_alpha_channel(img.get()));
}

// The two window calls are opposites: masking clears everything outside the window, while the zero
// fill clears what is inside. Both take row, column, height, width and clip to the image.
TEST_F(ImageTest, FillsAndMaskWindow) {
  ImagePtr img(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_USHORT, 5, 6));
  Gan_Pixel all = px(GAN_GREY_LEVEL_IMAGE, GAN_USHORT, {65535});
  ASSERT_TRUE(gan_image_fill_const(img.get(), &all));
  ASSERT_TRUE(gan_image_mask_window(img.get(), 1, 2, 2, 10));  // window past the right edge is clipped
  unsigned set = 0;
  for (unsigned r = 0; r < 5; ++r)
    for (unsigned c = 0; c < 6; ++c) {
      bool inside = r >= 1 && r < 3 && c >= 2;
      EXPECT_EQ(img->row.us[r][c], inside ? 65535 : 0) << r << "," << c;
      set += img->row.us[r][c] != 0;
    }
  // Two rows of columns 2 to 5 remain, 2 * 4 = 8.
  EXPECT_EQ(set, 8u);
  ASSERT_TRUE(gan_image_fill_zero_window(img.get(), 1, 3, 1, 100));
  EXPECT_EQ(img->row.us[1][2], 65535);
  EXPECT_EQ(img->row.us[1][3], 0);

  ImagePtr m(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, 3, 50));
  Gan_Pixel on = px(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, {1});
  gan_image_fill_const(m.get(), &on);
  // Columns 30 to 34 cross the word boundary at 32, so partial masks are needed in two words.
  ASSERT_TRUE(gan_image_mask_window(m.get(), 1, 30, 1, 5));
  EXPECT_EQ(gan_image_get_pixel_count(m.get(), nullptr), 5u);
  ASSERT_TRUE(gan_image_mask_window(m.get(), 10, 10, 1, 1));  // window off the image clears all
  EXPECT_EQ(gan_image_get_pixel_count(m.get(), nullptr), 0u);
}

// Finds the smallest box holding all set pixels, with the left and right edges widened to the
// requested alignment. Rows are never widened.
TEST_F(ImageTest, ActiveSubwindow) {
  ImagePtr m(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, 10, 100));
  // Starts with non-zero fields, so the all-zero result for an empty mask must have been written
  // by the call.
  Gan_ImageWindow w{9, 9, 9, 9};
  ASSERT_TRUE(gan_image_get_active_subwindow(m.get(), GAN_BIT_ALIGNMENT, &w));
  EXPECT_EQ(w.c0 | w.r0 | w.width | w.height, 0);
  gan_image_set_bit(m.get(), 3, 37, GAN_TRUE);
  gan_image_set_bit(m.get(), 6, 45, GAN_TRUE);
  gan_image_set_bit(m.get(), 4, 33, GAN_TRUE);
  // The set bits span columns 33 to 45 and rows 3 to 6, a width of 13 and a height of 4. Widening
  // to 8 or 16 bits gives columns 32 to 47, and to 32 bits columns 32 to 63.
  struct {
    Gan_Alignment a;
    Gan_ImageWindow w;
  } cases[] = {{GAN_BIT_ALIGNMENT, {33, 3, 13, 4}},
               {GAN_UINT8_ALIGNMENT, {32, 3, 16, 4}},
               {GAN_UINT16_ALIGNMENT, {32, 3, 16, 4}},
               {GAN_UINT32_ALIGNMENT, {32, 3, 32, 4}}};
  for (const auto& c : cases) {
    ASSERT_TRUE(GAN_IMAGE_GET_ACTIVE_SUBWINDOW(m.get(), c.a, &w));
    EXPECT_EQ(w.c0, c.w.c0);
    EXPECT_EQ(w.r0, c.w.r0);
    EXPECT_EQ(w.width, c.w.width) << c.a;
    EXPECT_EQ(w.height, c.w.height);
  }
  // Widening is clipped at the image edge.
  gan_image_set_bit(m.get(), 0, 99, GAN_TRUE);
  gan_image_get_active_subwindow(m.get(), GAN_UINT32_ALIGNMENT, &w);
  // Column 99 lies in the word for columns 96 to 127, but the box must stop at the width of 100.
  EXPECT_EQ(w.c0 + w.width, 100);
  // Grey images: non-zero pixels count as set.
  ImagePtr g(gan_image_alloc(GAN_RGB_COLOUR_IMAGE, GAN_FLOAT, 4, 4));
  // Row 2, column 1, with only the third channel non-zero: one such channel is enough for the
  // pixel to count.
  g->row.f[2][1 * 3 + 2] = 0.5f;
  gan_image_get_active_subwindow(g.get(), GAN_BIT_ALIGNMENT, &w);
  EXPECT_EQ(w.c0, 1);
  EXPECT_EQ(w.r0, 2);
  EXPECT_EQ(w.width, 1);
  EXPECT_EQ(w.height, 1);
  EXPECT_FALSE(gan_image_get_active_subwindow(m.get(), (Gan_Alignment)7, &w));
  EXPECT_TRACE_CODE(GAN_ERROR_ILLEGAL_TYPE);
}

// The box of set bits against a bit-by-bit scan, at widths on and off word boundaries, and in a view
// whose parent has bits set past the view's width (they belong to the parent, not the view).
TEST_F(ImageTest, ActiveSubwindowMatchesABitScan) {
  std::mt19937 rng(7);
  // The slow reference. Rows are visited in order, so the first hit fixes r0 and the latest hit
  // r1, while columns need a minimum and a maximum. With no hit it returns the zero window, as the
  // tested function must.
  auto scan = [](const Gan_Image* m) {
    int r0 = -1, r1 = -1, c0 = INT32_MAX, c1 = -1;
    for (unsigned r = 0; r < m->height; ++r)
      for (unsigned c = 0; c < m->width; ++c)
        if (gan_image_get_bit(m, r, c)) {
          if (r0 < 0) r0 = int(r);
          r1 = int(r);
          c0 = std::min(c0, int(c));
          c1 = std::max(c1, int(c));
        }
    return r0 < 0 ? Gan_ImageWindow{0, 0, 0, 0} : Gan_ImageWindow{c0, r0, c1 - c0 + 1, r1 - r0 + 1};
  };
  // The widths put the last column at the start, just before the end and at the end of a word, and
  // the bit counts include an empty mask.
  for (unsigned width : {1u, 31u, 32u, 33u, 95u, 200u})
    for (int bits : {0, 1, 2, 9}) {
      ImagePtr m(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, 7, width));
      gan_image_fill_zero(m.get());
      // Random positions may coincide, so fewer than bits pixels can be set. This is harmless
      // because the expected box is scanned from the image itself.
      for (int b = 0; b < bits; ++b) gan_image_set_bit(m.get(), rng() % 7, rng() % width, GAN_TRUE);
      const Gan_ImageWindow want = scan(m.get());
      Gan_ImageWindow w{};
      ASSERT_TRUE(gan_image_get_active_subwindow(m.get(), GAN_BIT_ALIGNMENT, &w));
      // Comparing vectors prints all four fields of both windows when they differ.
      EXPECT_EQ(std::vector<int>({w.c0, w.r0, w.width, w.height}),
                std::vector<int>({want.c0, want.r0, want.width, want.height}))
          << width << " " << bits;
    }
  ImagePtr parent(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, 4, 100));
  gan_image_fill_zero(parent.get());
  gan_image_set_bit(parent.get(), 1, 66, GAN_TRUE);
  gan_image_set_bit(parent.get(), 3, 90, GAN_TRUE);  // in the view's last word, past its last column
  ImagePtr v(gan_image_extract_q(parent.get(), 0, 64, 4, 20, GAN_GREY_LEVEL_IMAGE, GAN_BOOL, GAN_FALSE, nullptr));
  ASSERT_TRUE(v);
  Gan_ImageWindow w{};
  ASSERT_TRUE(gan_image_get_active_subwindow(v.get(), GAN_BIT_ALIGNMENT, &w));
  // Parent column 66 is view column 2. Column 90 would be view column 26, beyond the width of 20,
  // and counting it would stretch the box to row 3.
  EXPECT_EQ(std::vector<int>({w.c0, w.r0, w.width, w.height}), std::vector<int>({2, 1, 1, 1}));
}

// Channels are found by meaning and not by position: in BGRA, red is the third byte. Intensity is
// the weighted grey value without alpha: 0.299 * 30 + 0.587 * 20 + 0.114 * 10 = 21.85, which
// rounds to 22.
TEST_F(ImageTest, ChannelExtraction) {
  ImagePtr img(gan_image_alloc(GAN_BGR_COLOUR_ALPHA_IMAGE, GAN_UCHAR, 1, 2));
  const unsigned char v[8] = {10, 20, 30, 40, 50, 60, 70, 80};  // B G R A
  std::memcpy(img->row.uc[0], v, 8);
  // The expected bytes for the first and second pixel of the row.
  struct {
    Gan_ImageChannelType ch;
    unsigned char a, b;
  } cases[] = {{GAN_RED_CHANNEL, 30, 70},
               {GAN_GREEN_CHANNEL, 20, 60},
               {GAN_BLUE_CHANNEL, 10, 50},
               {GAN_ALPHA_CHANNEL, 40, 80},
               {GAN_INTENSITY_CHANNEL, 22, 62}};
  for (const auto& c : cases) {
    ImagePtr out(gan_image_extract_channel_q(img.get(), c.ch, nullptr));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->format, GAN_GREY_LEVEL_IMAGE);
    EXPECT_EQ(out->row.uc[0][0], c.a) << c.ch;
    EXPECT_EQ(out->row.uc[0][1], c.b) << c.ch;
  }
  // A known channel that this format lacks gives an incompatibility, whereas a number outside the
  // channel enum is reported as an illegal type.
  EXPECT_EQ(gan_image_extract_channel_q(img.get(), GAN_Z_CHANNEL, nullptr), nullptr);
  EXPECT_TRACE_CODE(GAN_ERROR_INCOMPATIBLE);
  EXPECT_EQ(gan_image_extract_channel_q(img.get(), (Gan_ImageChannelType)40, nullptr), nullptr);
  EXPECT_TRACE_CODE(GAN_ERROR_ILLEGAL_TYPE);
}

}  // namespace
