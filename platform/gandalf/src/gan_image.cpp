// Image records: forming, reshaping, freeing, copies, views and conversions.
#include <atomic>
#include <cstdlib>
#include <vector>

#include "gan_image_core.h"

using namespace gan;

namespace {

// Builds and manages image records: a header plus an array of row pointers into a pixel block that
// the record owns, borrows from a caller or shares with a parent image. A shape is checked first,
// then the row array is allocated and aimed at the block, and for boolean images the bit-array
// entries are refreshed from those rows last. Copies and converting extractions end in
// convert_window, which picks a raw copy, an element-by-element recoding or a trip through rows of
// doubles. The flags pix_data_alloc and struct_alloc alone decide what gan_image_free releases, so
// code that swaps a block must keep them in step with it.
const char* const F = kImageFile;


// Makes sure row[] (and ba[] for bool images) hold at least h entries.
bool ensure_rows(Gan_Image* img, size_t h) {
  // At least one entry is allocated, so row.v is non-null even for an image of height zero.
  size_t need = h ? h : 1;
  // The arrays are only replaced when they must grow. This reads img->type, so callers set the
  // type before calling.
  if (img->row.v && img->row_data_size >= need) {
    if (img->type == GAN_BOOL && !img->ba) {
      // An image that turns boolean while keeping its row array still lacks ba. It gets
      // row_data_size entries, not h, so that one capacity field describes both arrays.
      img->ba = (Gan_BitArray*)std::calloc(img->row_data_size, sizeof(Gan_BitArray));
      if (!img->ba) {
        GAN_NOMEM(F, img->row_data_size * sizeof(Gan_BitArray));
        return false;
      }
    }
    return true;
  }
  void** rows = (void**)std::calloc(need, sizeof(void*));
  Gan_BitArray* ba = nullptr;
  if (img->type == GAN_BOOL) ba = (Gan_BitArray*)std::calloc(need, sizeof(Gan_BitArray));
  // Both arrays are obtained before the old ones are released, so a failure leaves the image as it
  // was.
  if (!rows || (img->type == GAN_BOOL && !ba)) {
    std::free(rows);
    std::free(ba);
    GAN_NOMEM(F, need * sizeof(void*));
    return false;
  }
  std::free(img->row.v);
  std::free(img->ba);
  // The new row pointers are all null and the old ones are not carried over; the caller has to set
  // them again.
  img->row.v = rows;
  img->ba = ba;
  img->row_data_size = need;
  return true;
}

// Mirrors each row pointer and the width into ba, so it has to run after the rows or the width of
// a boolean image change; otherwise ba would still describe the previous memory.
void sync_bit_arrays(Gan_Image* img) {
  if (img->type != GAN_BOOL || !img->ba) return;
  for (size_t r = 0; r < img->height; ++r) {
    img->ba[r].data = img->row.b[r];
    img->ba[r].no_bits = img->width;
    img->ba[r].no_words = (unsigned)bool_words(img->width);
  }
}

// Needs pix_data_ptr, height and stride in place. With a stride of 64, row 3 starts 192 bytes into
// the block.
void set_rows_from_block(Gan_Image* img) {
  for (size_t r = 0; r < img->height; ++r) img->row.v[r] = (char*)img->pix_data_ptr + r * img->stride;
  sync_bit_arrays(img);
}

// Validates a shape; on success `stride` holds the resolved stride and `bytes` height*stride.
bool check_shape(const char* func, int format, int type, unsigned long height, unsigned long width,
                 size_t& stride, size_t& bytes) {
  // The format and type are checked first because the row size and alignment below are computed
  // from them.
  if (!check_format_type(func, format, type)) return false;
  if (height > GAN_IMAGE_MAX_DIM || width > GAN_IMAGE_MAX_DIM) {
    gan_err_register_fresh(func, GAN_ERROR_ILLEGAL_ARGUMENT, F, __LINE__, "image size too large");
    return false;
  }
  size_t minimum = row_bytes_for(format, type, width);
  // A stride of zero asks for tightly packed rows. The parameter is a reference, so the caller
  // sees the resolved value and can pass it on.
  if (stride == 0) stride = minimum;
  // Each row start must be aligned for its element type, and boolean rows are read as 4-byte
  // words. A block that starts aligned stays so on each row if the stride is a multiple of this.
  size_t align = type == GAN_BOOL ? 4 : elem_size(type);
  if (stride < minimum || stride % align != 0) {
    gan_err_register_fresh(func, GAN_ERROR_INCOMPATIBLE, F, __LINE__, "stride does not fit the width");
    return false;
  }
  // Dividing the limit by the height tests the product without computing it, so the multiplication
  // below cannot overflow. A height of zero skips the division.
  if (stride > GAN_IMAGE_MAX_BYTES || (height && stride > GAN_IMAGE_MAX_BYTES / height)) {
    gan_err_register_fresh(func, GAN_ERROR_ILLEGAL_ARGUMENT, F, __LINE__, "image too large");
    return false;
  }
  bytes = (size_t)height * stride;
  return true;
}

// Bytes the rows of a shape actually touch in a block.
size_t used_bytes(int format, int type, size_t height, size_t width, size_t stride) {
  // The last row needs only its pixels, not the padding up to the stride. With 3 rows, a stride of
  // 16 and 10 bytes per row the result is 2 * 16 + 10 = 42, not 48. A view at the right edge of
  // its parent depends on this, since its last row has no full stride left.
  if (height == 0) return 0;
  return (height - 1) * stride + row_bytes_for(format, type, width);
}

// Overwrites the whole record without reading it, so the memory may be uninitialised. Pointers it
// held are forgotten, not freed. The ownership flag for pixels ends up false until a caller sets
// it.
void init_header(Gan_Image* img, Gan_ImageFormat format, Gan_Type type, unsigned long height,
                 unsigned long width, size_t stride, Gan_Bool struct_alloc) {
  std::memset((void*)img, 0, sizeof *img);
  img->ref_count = 0;
  img->format = format;
  img->type = type;
  img->height = (unsigned)height;
  img->width = (unsigned)width;
  img->stride = stride;
  img->image_copy = gan_image_copy_q;
  img->image_free = gan_image_free;
  img->struct_alloc = struct_alloc;
}

Gan_Image* new_record(const char* func) {
  auto* img = (Gan_Image*)std::calloc(1, sizeof(Gan_Image));
  if (!img) GAN_NOMEM(F, sizeof(Gan_Image));
  (void)func;
  return img;
}

// Body of convert_format, inlined so that constant formats fold the switches away.
[[gnu::always_inline]] inline bool convert_format_inline(int from, const double* in, int to, double* out) {
  // Equal formats are handled first, so the vector branch below only sees a change between the two
  // vector formats.
  if (from == to) {
    for (unsigned i = 0; i < channels(from); ++i) out[i] = in[i];
    return true;
  }
  if (from >= 6 || to >= 6) {
    // Vector fields and grey or colour pixels have no conversion between them. The output is left
    // untouched in that case.
    if (from < 6 || to < 6) return false;
    out[0] = in[0];
    out[1] = in[1];
    // Going to three components sets the third to zero; going to two simply drops it.
    if (to == GAN_VECTOR_FIELD_3D) out[2] = 0.0;
    return true;
  }
  // Decompose the source into grey or RGB plus alpha.
  double R, G, B, A = 1.0;
  // Formats 0 and 1 are the grey ones, so from 2 upwards the source has three colour components. A
  // source without alpha keeps the 1.0 set above.
  bool colour = from >= 2;
  switch (from) {
    case GAN_GREY_LEVEL_IMAGE: R = G = B = in[0]; break;
    case GAN_GREY_LEVEL_ALPHA_IMAGE: R = G = B = in[0]; A = in[1]; break;
    case GAN_RGB_COLOUR_IMAGE: R = in[0]; G = in[1]; B = in[2]; break;
    case GAN_RGB_COLOUR_ALPHA_IMAGE: R = in[0]; G = in[1]; B = in[2]; A = in[3]; break;
    case GAN_BGR_COLOUR_IMAGE: B = in[0]; G = in[1]; R = in[2]; break;
    default: B = in[0]; G = in[1]; R = in[2]; A = in[3]; break;
  }
  // Weighted luminance for colour: R = 1, G = 0.5, B = 0 gives 0.299 + 0.2935 = 0.5925. A grey
  // source passes its value straight through, so the weights add no rounding to it.
  double Y = colour ? 0.299 * R + 0.587 * G + 0.114 * B : R;
  switch (to) {
    case GAN_GREY_LEVEL_IMAGE: out[0] = Y; break;
    case GAN_GREY_LEVEL_ALPHA_IMAGE: out[0] = Y; out[1] = A; break;
    case GAN_RGB_COLOUR_IMAGE: out[0] = R; out[1] = G; out[2] = B; break;
    case GAN_RGB_COLOUR_ALPHA_IMAGE: out[0] = R; out[1] = G; out[2] = B; out[3] = A; break;
    case GAN_BGR_COLOUR_IMAGE: out[0] = B; out[1] = G; out[2] = R; break;
    default: out[0] = B; out[1] = G; out[2] = R; out[3] = A; break;
  }
  return true;
}


// With both formats as constants, the switches inside the inlined conversion fold away and the
// loop body is plain arithmetic. The conversion's false result is dropped, so a vector and colour
// pair would leave out unwritten; callers rule that pair out beforehand.
template <int FROM, int TO>
void convert_pixels_t(const double* in, double* out, size_t w) {
  const unsigned cs = channels(FROM), cd = channels(TO);
  for (size_t x = 0; x < w; ++x) convert_format_inline(FROM, in + x * cs, TO, out + x * cd);
}

// Second half of the dispatch: the source format is already a constant and the target becomes one
// here, giving one loop for each pair of formats.
template <int FROM>
void convert_pixels_from(int to, const double* in, double* out, size_t w) {
  switch (to) {
    case 0: convert_pixels_t<FROM, 0>(in, out, w); break;
    case 1: convert_pixels_t<FROM, 1>(in, out, w); break;
    case 2: convert_pixels_t<FROM, 2>(in, out, w); break;
    case 3: convert_pixels_t<FROM, 3>(in, out, w); break;
    case 4: convert_pixels_t<FROM, 4>(in, out, w); break;
    case 5: convert_pixels_t<FROM, 5>(in, out, w); break;
    case 6: convert_pixels_t<FROM, 6>(in, out, w); break;
    default: convert_pixels_t<FROM, 7>(in, out, w); break;
  }
}

// Converts w decoded pixels between formats with the format dispatch hoisted out of the pixel loop.
void convert_pixels(int from, int to, const double* in, double* out, size_t w) {
  // Numbers other than 0 to 6 are handled as format 7, so both formats must have been validated
  // before this point.
  switch (from) {
    case 0: convert_pixels_from<0>(to, in, out, w); break;
    case 1: convert_pixels_from<1>(to, in, out, w); break;
    case 2: convert_pixels_from<2>(to, in, out, w); break;
    case 3: convert_pixels_from<3>(to, in, out, w); break;
    case 4: convert_pixels_from<4>(to, in, out, w); break;
    case 5: convert_pixels_from<5>(to, in, out, w); break;
    case 6: convert_pixels_from<6>(to, in, out, w); break;
    default: convert_pixels_from<7>(to, in, out, w); break;
  }
}

// Copies (converting) a window of src into dest at (0, 0); dest already has the shape.
void convert_window(const Gan_Image* src, size_t r0, size_t c0, Gan_Image* dest) {
  size_t h = dest->height, w = dest->width;
  // check_image accepts an image of zero width whose row pointers are unset, so no row may be
  // touched here.
  if (h == 0 || w == 0) return;
  if (src->format == dest->format && src->type == dest->type) {
    if (src->type == GAN_BOOL) {
      for (size_t r = 0; r < h; ++r) {
        copy_bits(src->row.b[r0 + r], c0, dest->row.b[r], 0, w);
        // copy_bits keeps the destination bits beyond the copied range, so leftovers after the
        // last column have to be cleared separately.
        clear_pad_bits(dest->row.b[r], w);
      }
    } else {
      // Bytes per pixel, which turn the start column into a byte offset. For three channels of 16
      // bits this is 6, so column 4 starts 24 bytes into the row. Whole rows then move without
      // decoding, and memmove allows the two rows to overlap.
      size_t px = channels(src->format) * elem_size(src->type);
      for (size_t r = 0; r < h; ++r)
        std::memmove(dest->row.v[r], (const char*)src->row.v[r0 + r] + c0 * px, w * px);
    }
    return;
  }
  // Same format, neither boolean: the per-pixel conversion is the identity, so each element is
  // decoded and encoded in one pass (the bits of a decoded row encoded as is).
  if (src->format == dest->format && src->type != GAN_BOOL && dest->type != GAN_BOOL) {
    // Channels no longer matter once the format is the same, so a row is treated as one run of w *
    // channels elements.
    const size_t n = w * channels(src->format);
    with_elem_type(src->type, [&](auto s) {
      using S = decltype(s);
      with_elem_type(dest->type, [&](auto d) {
        using D = decltype(d);
        if constexpr (sizeof(S) == 1) {
          // Eight-bit sources: the 256 possible results looked up.
          D lut[256];
          // The table is built once per call and costs 256 conversions whatever the image size;
          // after that each element is a single lookup.
          for (int v = 0; v < 256; ++v) lut[v] = Codec<D>::encode(Codec<S>::decode(S(v)));
          for (size_t r = 0; r < h; ++r) {
            const S* in = (const S*)src->row.v[r0 + r] + c0 * channels(src->format);
            D* out = (D*)dest->row.v[r];
            for (size_t i = 0; i < n; ++i) out[i] = lut[in[i]];
          }
          // This leaves only the inner lambda. The return after the outer call is what ends the
          // function.
          return;
        }
        for (size_t r = 0; r < h; ++r) {
          const S* in = (const S*)src->row.v[r0 + r] + c0 * channels(src->format);
          D* out = (D*)dest->row.v[r];
          for (size_t i = 0; i < n; ++i) out[i] = Codec<D>::encode(Codec<S>::decode(in[i]));
        }
      });
    });
    return;
  }
  unsigned cs = channels(src->format), cd = channels(dest->format);
  // One row of each side is buffered and reused. The sizes differ because the formats may have
  // different channel counts.
  std::vector<double> in(w * cs), out(w * cd);
  const bool same_format = src->format == dest->format;
  for (size_t r = 0; r < h; ++r) {
    decode_row(src, r0 + r, c0, w, in.data());
    // Reached when exactly one side is boolean, as equal formats were otherwise dealt with above.
    // The decoded row can be encoded directly, without a pass through convert_pixels.
    if (same_format) {
      encode_row(dest, r, 0, w, in.data());
      continue;
    }
    convert_pixels(src->format, dest->format, in.data(), out.data(), w);
    encode_row(dest, r, 0, w, out.data());
  }
}

// Formats from 6 upwards are vector fields. Conversion works within that group or within the grey
// and colour group, matching the case where convert_format_inline returns false.
bool formats_convertible(int from, int to) {
  bool vf = from >= 6, vt = to >= 6;
  return vf == vt;
}

}  // namespace

namespace gan {

// Errors are registered under the name passed in func, so they point at the public entry that was
// called. The boolean rule comes last because it assumes that format and type are each valid.
bool check_format_type(const char* func, int format, int type) {
  if (!valid_format(format)) {
    gan_err_register_fresh(func, GAN_ERROR_ILLEGAL_IMAGE_FORMAT, F, __LINE__, "");
    return false;
  }
  if (!valid_type(type)) {
    gan_err_register_fresh(func, GAN_ERROR_ILLEGAL_IMAGE_TYPE, F, __LINE__, "");
    return false;
  }
  if (type == GAN_BOOL && format != GAN_GREY_LEVEL_IMAGE) {
    gan_err_register_fresh(func, GAN_ERROR_ILLEGAL_IMAGE_FORMAT, F, __LINE__,
                           "boolean images are grey-level");
    return false;
  }
  return true;
}

// Entry check for images handed in from outside. Format and type are validated before the row size
// is derived from them, and a boolean image with rows must also have ba. Only the first and last
// row pointers are tested, so whoever sets rows by hand has to fill all of them.
bool check_image(const char* func, const Gan_Image* img) {
  if (!img) {
    gan_err_register_fresh(func, GAN_ERROR_ILLEGAL_ARGUMENT, F, __LINE__, "null image");
    return false;
  }
  if (!check_format_type(func, img->format, img->type)) return false;
  if (img->height > GAN_IMAGE_MAX_DIM || img->width > GAN_IMAGE_MAX_DIM ||
      (img->height && !img->row.v) || (img->type == GAN_BOOL && img->height && !img->ba) ||
      img->stride < row_bytes_for(img->format, img->type, img->width)) {
    gan_err_register_fresh(func, GAN_ERROR_INCOMPATIBLE, F, __LINE__, "malformed image record");
    return false;
  }
  // A header whose rows the caller has not set yet.
  if (img->height && img->width && (!img->row.v[0] || !img->row.v[img->height - 1])) {
    gan_err_register_fresh(func, GAN_ERROR_INCOMPATIBLE, F, __LINE__, "image rows not set");
    return false;
  }
  return true;
}

void fill_bits(Gan_BitWord* row, size_t x0, size_t n, bool v) {
  // Single bits are set up to a word boundary, then whole words, then the remaining bits, so bits
  // outside the range keep their value. For x0 = 30 and n = 40, bits 30 and 31 go singly, word 1
  // is stored whole, and bits 64 to 69 go singly.
  size_t x = x0, end = x0 + n;
  while (x < end && (x & 31)) set_bit(row, x++, v);
  while (x + 32 <= end) {
    row[x >> 5] = v ? 0xFFFFFFFFu : 0u;
    x += 32;
  }
  while (x < end) set_bit(row, x++, v);
}

void clear_pad_bits(Gan_BitWord* row, size_t width) {
  // For width 40 the mask is 0xFF, which keeps the 8 used bits of word 1. When the width is a
  // multiple of 32 there is no partial word, and the index would point past the last one, hence
  // the test.
  if (width & 31) row[width >> 5] &= ((Gan_BitWord)1u << (width & 31)) - 1u;
}

void copy_bits(const Gan_BitWord* src, size_t sx, Gan_BitWord* dst, size_t dx, size_t n) {
  if (n == 0) return;
  if ((sx & 31) == 0 && (dx & 31) == 0) {
    // Both starts lie on a word boundary, so full words move as bytes. The tail goes bit by bit to
    // preserve the destination bits after the range.
    size_t words = n / 32;
    std::memmove(dst + dx / 32, src + sx / 32, words * 4);
    for (size_t i = words * 32; i < n; ++i) set_bit(dst, dx + i, get_bit(src, sx + i));
    return;
  }
  // Unaligned: assemble each destination word from at most two source words instead of bit by bit.
  auto read = [src](size_t pos, size_t cnt) {  // cnt in [1, 32]; never reads a word past the last bit
    // Joins the upper part of one word with the lower part of the next. For pos 40 and cnt 32, sh
    // is 8: 24 bits come from word 1 and the top 8 from word 2. The test on sh also avoids a shift
    // by 32, which is undefined; the same reason keeps cnt 32 away from the mask below.
    size_t w = pos >> 5, sh = pos & 31;
    Gan_BitWord v = src[w] >> sh;
    if (sh && sh + cnt > 32) v |= src[w + 1] << (32 - sh);
    return cnt < 32 ? v & (((Gan_BitWord)1u << cnt) - 1u) : v;
  };
  size_t i = 0;
  // Steps singly until the destination reaches a word boundary, so the next loop can store whole
  // words. With sx = 5, dx = 30 and n = 40, two bits go here, word 1 takes 32 bits read from
  // position 7, and 6 bits remain.
  for (; i < n && ((dx + i) & 31); ++i) set_bit(dst, dx + i, get_bit(src, sx + i));
  for (; i + 32 <= n; i += 32) dst[(dx + i) >> 5] = read(sx + i, 32);
  if (i < n) {
    // Between 1 and 31 bits are left. They are merged under a mask so the rest of the destination
    // word survives; 6 bits give the mask 0x3F.
    Gan_BitWord m = ((Gan_BitWord)1u << (n - i)) - 1u;
    Gan_BitWord& d = dst[(dx + i) >> 5];
    d = (d & ~m) | read(sx + i, n - i);
  }
}

// Turns w pixels starting at column c0 into doubles, channels interleaved, so out needs room for w
// * channels values. Boolean pixels become 0.0 or 1.0. The range is not checked here.
void decode_row(const Gan_Image* img, size_t r, size_t c0, size_t w, double* out) {
  const size_t n = w * channels(img->format);
  const void* p = img->row.v[r];
  if (img->type == GAN_BOOL) {
    const Gan_BitWord* s = (const Gan_BitWord*)p;
    for (size_t i = 0; i < w; ++i) out[i] = get_bit(s, c0 + i) ? 1.0 : 0.0;
    return;
  }
  with_elem_type(img->type, [&](auto t) {
    using T = decltype(t);
    const T* s = (const T*)p + c0 * channels(img->format);
    for (size_t i = 0; i < n; ++i) out[i] = Codec<T>::decode(s[i]);
  });
}

// Counterpart of decode_row with the same layout. Only the w pixels from column c0 are written;
// for boolean rows the padding bits stay as they were.
void encode_row(Gan_Image* img, size_t r, size_t c0, size_t w, const double* in) {
  const size_t n = w * channels(img->format);
  void* p = img->row.v[r];
  if (img->type == GAN_BOOL) {
    Gan_BitWord* d = (Gan_BitWord*)p;
    // NaN compares unequal to zero, so without the second test it would be stored as a set bit.
    for (size_t i = 0; i < w; ++i) set_bit(d, c0 + i, in[i] != 0.0 && !std::isnan(in[i]));
    return;
  }
  with_elem_type(img->type, [&](auto t) {
    using T = decltype(t);
    T* d = (T*)p + c0 * channels(img->format);
    for (size_t i = 0; i < n; ++i) d[i] = Codec<T>::encode(in[i]);
  });
}

// Callable form of the inlined conversion for one pixel, with formats known only at run time. It
// returns false, without writing out, when just one of the formats is a vector field.
bool convert_format(int from, const double* in, int to, double* out) {
  return convert_format_inline(from, in, to, out);
}

}  // namespace gan

extern "C" {

// Entry i is i / 255, so entry 51 is 0.2 and entry 255 is 1. Each macro expands to four of the
// level below it, and four blocks of 64 fill the table at compile time.
const float gan_uchar_to_float_table[256] = {
#define GAN_T(i) (float)(i) / 255.0f
#define GAN_T4(i) GAN_T(i), GAN_T(i + 1), GAN_T(i + 2), GAN_T(i + 3)
#define GAN_T16(i) GAN_T4(i), GAN_T4(i + 4), GAN_T4(i + 8), GAN_T4(i + 12)
#define GAN_T64(i) GAN_T16(i), GAN_T16(i + 16), GAN_T16(i + 32), GAN_T16(i + 48)
    GAN_T64(0), GAN_T64(64), GAN_T64(128), GAN_T64(192)
#undef GAN_T64
#undef GAN_T16
#undef GAN_T4
#undef GAN_T
};

size_t gan_type_sizeof(Gan_Type type) { return elem_size(type); }

unsigned gan_image_format_channels(Gan_ImageFormat format) { return channels(format); }

Gan_Bool gan_image_format_has_alpha(Gan_ImageFormat format) {
  return format == GAN_GREY_LEVEL_ALPHA_IMAGE || format == GAN_RGB_COLOUR_ALPHA_IMAGE ||
         format == GAN_BGR_COLOUR_ALPHA_IMAGE;
}

// Applies the same rule as check_format_type but registers no error, so it can be used as a plain
// query.
Gan_Bool gan_image_format_type_supported(Gan_ImageFormat format, Gan_Type type) {
  return valid_format(format) && valid_type(type) && (type != GAN_BOOL || format == GAN_GREY_LEVEL_IMAGE);
}

Gan_Bool gan_image_has_alpha_channel(const Gan_Image* img) {
  return img && gan_image_format_has_alpha(img->format);
}

// Returns 0 after registering an error when the arguments are invalid.
size_t gan_image_min_stride(Gan_ImageFormat format, Gan_Type type, unsigned long width, size_t alignment) {
  if (!check_format_type(__func__, format, type)) return 0;
  if (width > GAN_IMAGE_MAX_DIM) {
    GAN_FRESH(F, GAN_ERROR_ILLEGAL_ARGUMENT);
    return 0;
  }
  size_t s = row_bytes_for(format, type, width);
  // Rounds up to the next multiple: 10 bytes at alignment 4 give 13 / 4 * 4 = 12. Because it
  // divides, the alignment need not be a power of two, and 0 or 1 leaves the size unchanged.
  if (alignment > 1) s = (s + alignment - 1) / alignment * alignment;
  return s;
}

size_t gan_image_row_bytes(const Gan_Image* img) {
  return img ? row_bytes_for(img->format, img->type, img->width) : 0;
}

// A null img makes the function allocate the record and mark it for release by gan_image_free;
// otherwise the caller's record is overwritten, so it must not still own memory. Without
// alloc_pix_data the row pointers stay null, and check_image rejects a non-empty image until the
// caller sets them.
Gan_Image* gan_image_form_gen(Gan_Image* img, Gan_ImageFormat format, Gan_Type type, unsigned long height,
                              unsigned long width, size_t stride, Gan_Bool alloc_pix_data) {
  size_t bytes;
  if (!check_shape(__func__, format, type, height, width, stride, bytes)) return nullptr;
  Gan_Bool struct_alloc = GAN_FALSE;
  if (!img) {
    img = new_record(__func__);
    if (!img) return nullptr;
    struct_alloc = GAN_TRUE;
  }
  init_header(img, format, type, height, width, stride, struct_alloc);
  if (!ensure_rows(img, height)) goto fail;
  if (alloc_pix_data) {
    // Pixels start zeroed, padding included. An empty image still asks for one byte, because
    // calloc may return null for a size of zero and that would look like a failure.
    img->pix_data_ptr = std::calloc(bytes ? bytes : 1, 1);
    if (!img->pix_data_ptr) {
      GAN_NOMEM(F, bytes);
      goto fail;
    }
    img->pix_data_size = bytes;
    img->pix_data_alloc = GAN_TRUE;
    set_rows_from_block(img);
  }
  return img;
fail:
  // Shared cleanup for failed allocations. A record supplied by the caller is kept, with its
  // pointers nulled so that a later free finds nothing; only one created here is released.
  std::free(img->row.v);
  std::free(img->ba);
  img->row.v = nullptr;
  img->ba = nullptr;
  if (struct_alloc) std::free(img);
  return nullptr;
}

// Wraps memory owned by the caller. The record's pix_data_alloc stays false, so gan_image_free
// leaves the block alone and it has to outlive the image.
Gan_Image* gan_image_form_data(Gan_Image* img, Gan_ImageFormat format, Gan_Type type, unsigned long height,
                               unsigned long width, size_t stride, void* pix_data, size_t pix_data_size) {
  size_t bytes;
  if (!check_shape(__func__, format, type, height, width, stride, bytes)) return nullptr;
  size_t need = used_bytes(format, type, height, width, stride);
  size_t align = type == GAN_BOOL ? 4 : elem_size(type);
  // The block is measured against the bytes the rows touch, so padding after the last row may be
  // absent. A null block is accepted only when nothing would be read from it.
  if ((need && !pix_data) || pix_data_size < need || ((uintptr_t)pix_data % align) != 0) {
    GAN_FRESH_MSG(F, GAN_ERROR_INCOMPATIBLE, "pixel memory does not fit the image");
    return nullptr;
  }
  Gan_Image* res = gan_image_form_gen(img, format, type, height, width, stride, GAN_FALSE);
  if (!res) {
    GAN_ADDED(F);
    return nullptr;
  }
  // The row array was allocated without pixels, so it is aimed at the caller's block only now.
  res->pix_data_ptr = pix_data;
  res->pix_data_size = pix_data_size;
  set_rows_from_block(res);
  return res;
}

Gan_Image* gan_image_alloc(Gan_ImageFormat format, Gan_Type type, unsigned long height, unsigned long width) {
  Gan_Image* img = gan_image_form_gen(nullptr, format, type, height, width, 0, GAN_TRUE);
  if (!img) GAN_ADDED(F);
  return img;
}

// Changes the shape in place and keeps the existing block when it is big enough. Pixels are not
// converted: a kept block is merely seen through the new layout, and a new block is all zeros. All
// checks and allocations come before the old block is replaced, so a failure leaves the image
// usable.
Gan_Image* gan_image_set_format_type_dims(Gan_Image* img, Gan_ImageFormat format, Gan_Type type,
                                          unsigned long height, unsigned long width, size_t stride,
                                          Gan_Bool alloc_pix_data) {
  if (!img) {
    GAN_FRESH_MSG(F, GAN_ERROR_ILLEGAL_ARGUMENT, "null image");
    return nullptr;
  }
  // An undefined format or type means that the current one is kept.
  if (format == GAN_UNDEFINED_IMAGE_FORMAT) format = img->format;
  if (type == GAN_UNDEFINED_TYPE) type = img->type;
  // Memory the image does not own (a view, a caller's block) keeps its row spacing unless the
  // caller asks for another: rows of a view stay on its parent's rows.
  if (stride == 0 && img->pix_data_ptr && !img->pix_data_alloc && valid_format(format) && valid_type(type) &&
      (type != GAN_BOOL || format == GAN_GREY_LEVEL_IMAGE) && width <= GAN_IMAGE_MAX_DIM &&
      img->stride >= row_bytes_for(format, type, width) && img->stride % (type == GAN_BOOL ? 4 : elem_size(type)) == 0)
    stride = img->stride;
  size_t bytes;
  if (!check_shape(__func__, format, type, height, width, stride, bytes)) return nullptr;
  // The fit is judged by the bytes the rows touch, while a new block is allocated at the full
  // height times stride.
  size_t need = used_bytes(format, type, height, width, stride);
  bool keep_rows = false;
  void* new_block = nullptr;
  if (img->pix_data_ptr) {
    if (need > img->pix_data_size) {
      if (!alloc_pix_data) {
        GAN_FRESH_MSG(F, GAN_ERROR_INCOMPATIBLE, "new shape does not fit the image's memory");
        return nullptr;
      }
      new_block = std::calloc(bytes ? bytes : 1, 1);
      if (!new_block) {
        GAN_NOMEM(F, bytes);
        return nullptr;
      }
    }
  } else if (alloc_pix_data) {
    // The header had no block of its own, so it gets one; row pointers set by the caller will be
    // replaced.
    new_block = std::calloc(bytes ? bytes : 1, 1);
    if (!new_block) {
      GAN_NOMEM(F, bytes);
      return nullptr;
    }
  } else {
    // Header whose rows the caller set: only shapes inside those rows.
    if (height > img->height || stride != img->stride ||
        row_bytes_for(format, type, width) > img->stride) {
      // Rows set by the caller cannot be moved, so the new shape needs no more rows, the same
      // stride and a width within it. A stride of 0 was resolved to the packed size above, so
      // padded rows need their stride passed explicitly.
      GAN_FRESH_MSG(F, GAN_ERROR_INCOMPATIBLE, "new shape does not fit the caller's rows");
      return nullptr;
    }
    keep_rows = true;
  }
  Gan_Type old_type = img->type;
  // ensure_rows decides from the type whether bit arrays are needed, so the new type goes in first
  // and is put back on failure.
  img->type = type;
  if (!ensure_rows(img, height)) {
    img->type = old_type;
    std::free(new_block);
    GAN_ADDED(F);
    return nullptr;
  }
  if (new_block) {
    // A borrowed block is just let go, an owned one is freed. Either way the image owns its memory
    // from here on.
    if (img->pix_data_alloc) std::free(img->pix_data_ptr);
    img->pix_data_ptr = new_block;
    img->pix_data_size = bytes ? bytes : 1;
    img->pix_data_alloc = GAN_TRUE;
  }
  img->format = format;
  img->height = (unsigned)height;
  img->width = (unsigned)width;
  img->stride = stride;
  if (keep_rows)
    sync_bit_arrays(img);
  else
    set_rows_from_block(img);
  return img;
}

// Frees the pixels only if the record owns them, so dropping a view leaves its parent intact,
// while views of an image must not be used once it is freed. The reference count is not consulted.
// Clearing the pointers and the flag makes a second call on a caller's own record harmless.
void gan_image_free(Gan_Image* img) {
  if (!img) return;
  if (img->pix_data_alloc) std::free(img->pix_data_ptr);
  std::free(img->row.v);
  std::free(img->ba);
  img->pix_data_ptr = nullptr;
  img->row.v = nullptr;
  img->ba = nullptr;
  img->pix_data_alloc = GAN_FALSE;
  if (img->struct_alloc) std::free(img);
}

// Returns the new count. A newly formed image starts at 0, so the first call gives 1. The update
// is atomic, so threads may share the record's count.
int32_t gan_image_ref(Gan_Image* img) {
  if (!img) return 0;
  return std::atomic_ref<int32_t>(img->ref_count).fetch_add(1) + 1;
}

// Returns the count after the decrement and frees nothing when it reaches 0; acting on that value
// is up to the caller.
int32_t gan_image_unref(Gan_Image* img) {
  if (!img) return 0;
  return std::atomic_ref<int32_t>(img->ref_count).fetch_sub(1) - 1;
}

Gan_Image* gan_image_copy_q(const Gan_Image* src, Gan_Image* dest) {
  if (!check_image(__func__, src)) return nullptr;
  // Copying an image onto itself is a successful no-op.
  if (dest == src) return dest;
  bool fresh = dest == nullptr;
  if (fresh) {
    // The copy gets packed rows, so padding in the source is not carried over. A destination that
    // already has the right shape keeps its memory and stride instead, and if it is a view the
    // pixels land in its parent.
    dest = gan_image_form_gen(nullptr, src->format, src->type, src->height, src->width, 0, GAN_TRUE);
  } else if (!(dest->format == src->format && dest->type == src->type && dest->height == src->height &&
               dest->width == src->width && dest->row.v)) {
    dest = gan_image_set_format_type_dims(dest, src->format, src->type, src->height, src->width, 0, GAN_TRUE);
  }
  if (!dest) {
    GAN_ADDED(F);
    return nullptr;
  }
  convert_window(src, 0, 0, dest);
  // Placement and user data are not part of the pixel copy, so they are carried over by hand.
  dest->offset_x = src->offset_x;
  dest->offset_y = src->offset_y;
  dest->user_data = src->user_data;
  return dest;
}

Gan_Image* gan_image_copy_s(const Gan_Image* src) { return gan_image_copy_q(src, nullptr); }

// Works in two modes. Without copy_pixels the result shares the source's memory and must keep its
// format and type; with it, the window is copied and converted into dest or a new image. Both
// record where the window lies by adding c0 and r0 to the source's offsets.
Gan_Image* gan_image_extract_q(const Gan_Image* src, unsigned long r0, unsigned long c0, unsigned long height,
                               unsigned long width, Gan_ImageFormat format, Gan_Type type,
                               Gan_Bool copy_pixels, Gan_Image* dest) {
  if (!check_image(__func__, src)) return nullptr;
  // An undefined format or type falls back to that of dest if there is one, and otherwise to that
  // of the source.
  if (format == GAN_UNDEFINED_IMAGE_FORMAT) format = dest ? dest->format : src->format;
  if (type == GAN_UNDEFINED_TYPE) type = dest ? dest->type : src->type;
  if (!check_format_type(__func__, format, type)) return nullptr;
  // The start is compared first, so the subtraction cannot wrap, whereas r0 + height could for
  // huge values. With 100 source rows, r0 = 90 and height = 20, the test is 20 > 10 and the window
  // is refused.
  if (r0 > src->height || height > src->height - r0 || c0 > src->width || width > src->width - c0) {
    GAN_FRESH_MSG(F, GAN_ERROR_INCOMPATIBLE, "window not inside the source image");
    return nullptr;
  }
  if (!copy_pixels) {
    if (format != src->format || type != src->type) {
      GAN_FRESH_MSG(F, GAN_ERROR_INCOMPATIBLE, "a view keeps the source's format and type");
      return nullptr;
    }
    // Row pointers for boolean images address whole words, so a view cannot begin in the middle of
    // one.
    if (type == GAN_BOOL && (c0 & 31)) {
      GAN_FRESH_MSG(F, GAN_ERROR_NOT_IMPLEMENTED, "boolean views start at a multiple of 32 columns");
      return nullptr;
    }
    if (dest == src) {
      GAN_FRESH_MSG(F, GAN_ERROR_INCOMPATIBLE, "an image cannot become its own view");
      return nullptr;
    }
    Gan_Image* view = dest;
    if (view) {
      // A reused record gives up the pixels it owns before pointing elsewhere. Its size is zeroed
      // as well, so it is a consistent empty image if ensure_rows fails below.
      if (view->pix_data_alloc) std::free(view->pix_data_ptr);
      view->pix_data_ptr = nullptr;
      view->pix_data_alloc = GAN_FALSE;
      view->format = format;
      view->type = type;
      view->height = 0;
      view->width = 0;
      view->stride = src->stride;
    } else {
      // Starts as a 0 by 0 header, which passes the shape check with the source's stride; the rows
      // and the real size follow below.
      view = gan_image_form_gen(nullptr, format, type, 0, 0, src->stride, GAN_FALSE);
      if (!view) {
        GAN_ADDED(F);
        return nullptr;
      }
    }
    if (!ensure_rows(view, height)) {
      // Only a record created here is released; one passed as dest still belongs to the caller.
      if (!dest) gan_image_free(view);
      GAN_ADDED(F);
      return nullptr;
    }
    view->height = (unsigned)height;
    view->width = (unsigned)width;
    view->stride = src->stride;
    // Boolean columns are 8 to a byte, so column 64 is 8 bytes in. For three 8-bit channels,
    // column 10 is 30 bytes in.
    size_t col_bytes = type == GAN_BOOL ? c0 / 8 : c0 * channels(format) * elem_size(type);
    // Each pointer is derived from the source's own row pointer, not from a block address and
    // stride, so rows set individually by a caller are followed too.
    for (size_t r = 0; r < height; ++r) view->row.v[r] = (char*)src->row.v[r0 + r] + col_bytes;
    sync_bit_arrays(view);
    // The view's block begins at its first row and pix_data_alloc stays false, so freeing the view
    // never frees the parent's pixels. The recorded size lets a later reshape tell what still
    // fits.
    view->pix_data_ptr = height ? view->row.v[0] : nullptr;
    view->pix_data_size = used_bytes(format, type, height, width, src->stride);
    view->offset_x = src->offset_x + (int)c0;
    view->offset_y = src->offset_y + (int)r0;
    view->user_data = src->user_data;
    return view;
  }
  if (!formats_convertible(src->format, format)) {
    GAN_FRESH_MSG(F, GAN_ERROR_NOT_IMPLEMENTED, "no conversion between these formats");
    return nullptr;
  }
  if (dest == src) {
    // Extracting an image into itself is accepted only when it would change nothing. Otherwise
    // reshaping the destination would alter the source before it is read.
    if (r0 == 0 && c0 == 0 && height == src->height && width == src->width && format == src->format &&
        type == src->type)
      return dest;
    GAN_FRESH_MSG(F, GAN_ERROR_INCOMPATIBLE, "source and destination are the same image");
    return nullptr;
  }
  Gan_Image* out = dest;
  if (!out) {
    out = gan_image_form_gen(nullptr, format, type, height, width, 0, GAN_TRUE);
  } else if (!(out->format == format && out->type == type && out->height == height && out->width == width &&
               (height == 0 || out->row.v))) {
    out = gan_image_set_format_type_dims(out, format, type, height, width, 0, GAN_TRUE);
  }
  if (!out) {
    GAN_ADDED(F);
    return nullptr;
  }
  // The window was checked against the source and out now has its exact size, which is what
  // convert_window relies on.
  convert_window(src, r0, c0, out);
  out->offset_x = src->offset_x + (int)c0;
  out->offset_y = src->offset_y + (int)r0;
  out->user_data = src->user_data;
  return out;
}

Gan_Image* gan_image_extract(const Gan_Image* src, unsigned long r0, unsigned long c0, unsigned long height,
                             unsigned long width, Gan_ImageFormat format, Gan_Type type, Gan_Bool copy_pixels) {
  return gan_image_extract_q(src, r0, c0, height, width, format, type, copy_pixels, nullptr);
}

// Writes one channel as a grey-level image with the source's element type. The switch settles on a
// stored channel index or on computed luminance; if neither is found, the format lacks that
// channel and the call fails before dest is touched.
Gan_Image* gan_image_extract_channel_q(const Gan_Image* src, Gan_ImageChannelType channel, Gan_Image* dest) {
  if (!check_image(__func__, src)) return nullptr;
  int f = src->format;
  int index = -1;
  bool luminance = false;
  switch (channel) {
    case GAN_INTENSITY_CHANNEL:
      // Grey formats store intensity as channel 0. For colour formats 2 to 5 it has to be
      // computed, and vector fields have none.
      if (f <= 1) index = 0;
      else if (f <= 5) luminance = true;
      break;
    case GAN_RED_CHANNEL:
    case GAN_GREEN_CHANNEL:
    case GAN_BLUE_CHANNEL: {
      // BGR formats store the same channels mirrored, so index 2 - k puts red at 2, green at 1 and
      // blue at 0.
      int k = channel - GAN_RED_CHANNEL;  // 0 R, 1 G, 2 B
      if (f == GAN_RGB_COLOUR_IMAGE || f == GAN_RGB_COLOUR_ALPHA_IMAGE) index = k;
      else if (f == GAN_BGR_COLOUR_IMAGE || f == GAN_BGR_COLOUR_ALPHA_IMAGE) index = 2 - k;
      break;
    }
    case GAN_ALPHA_CHANNEL:
      if (f == GAN_GREY_LEVEL_ALPHA_IMAGE) index = 1;
      else if (f == GAN_RGB_COLOUR_ALPHA_IMAGE || f == GAN_BGR_COLOUR_ALPHA_IMAGE) index = 3;
      break;
    case GAN_X_CHANNEL:
    case GAN_Y_CHANNEL:
      if (f >= 6) index = channel - GAN_X_CHANNEL;
      break;
    case GAN_Z_CHANNEL:
      // Only the three-component vector format has a third component to return.
      if (f == GAN_VECTOR_FIELD_3D) index = 2;
      break;
    default:
      GAN_FRESH(F, GAN_ERROR_ILLEGAL_TYPE);
      return nullptr;
  }
  if (index < 0 && !luminance) {
    GAN_FRESH_MSG(F, GAN_ERROR_INCOMPATIBLE, "channel not in this format");
    return nullptr;
  }
  if (dest == src) {
    // Writing in place is refused because dest becomes a grey-level image while the source rows
    // are still needed.
    GAN_FRESH(F, GAN_ERROR_INCOMPATIBLE);
    return nullptr;
  }
  Gan_Image* out = dest;
  if (!out)
    out = gan_image_form_gen(nullptr, GAN_GREY_LEVEL_IMAGE, src->type, src->height, src->width, 0, GAN_TRUE);
  else if (!(out->format == GAN_GREY_LEVEL_IMAGE && out->type == src->type && out->height == src->height &&
             out->width == src->width && (out->height == 0 || out->row.v)))
    out = gan_image_set_format_type_dims(out, GAN_GREY_LEVEL_IMAGE, src->type, src->height, src->width, 0,
                                         GAN_TRUE);
  if (!out) {
    GAN_ADDED(F);
    return nullptr;
  }
  unsigned ch = channels(f);
  size_t w = src->width;
  // One source row and one output row are reused for the whole image. A stored channel is picked
  // with a stride of ch: alpha at index 3 of a four-channel pixel x = 2 is in[2 * 4 + 3] = in[11].
  std::vector<double> in(w * ch), o(w);
  for (size_t r = 0; r < src->height; ++r) {
    decode_row(src, r, 0, w, in.data());
    if (luminance)
      convert_pixels(f, GAN_GREY_LEVEL_IMAGE, in.data(), o.data(), w);
    else
      for (size_t x = 0; x < w; ++x) o[x] = in[x * ch + index];
    encode_row(out, r, 0, w, o.data());
  }
  out->offset_x = src->offset_x;
  out->offset_y = src->offset_y;
  out->user_data = src->user_data;
  return out;
}

}  // extern "C"
