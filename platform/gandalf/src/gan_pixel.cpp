// Pixel access and conversion, fills, bit operations and active subwindows.
#include <algorithm>
#include <bit>
#include <vector>

#include "gan_image_core.h"

using namespace gan;

namespace {

const char* const F = kImageFile;

// Shared gate for access to one pixel. check_image runs first because the range test reads img.
// The position is unsigned, so a negative argument arrives as a huge value and fails the range
// test. The row pointer is tested last, once row is known to be a valid index.
bool check_pixel_pos(const char* func, const Gan_Image* img, unsigned long row, unsigned long col) {
  if (!check_image(func, img)) return false;
  if (row >= img->height || col >= img->width) {
    gan_err_register_fresh(func, GAN_ERROR_ILLEGAL_ARGUMENT, F, __LINE__, "pixel outside the image");
    return false;
  }
  if (!img->row.v[row]) {
    gan_err_register_fresh(func, GAN_ERROR_INCOMPATIBLE, F, __LINE__, "image row not set");
    return false;
  }
  return true;
}

bool check_pixel(const char* func, const Gan_Pixel* pix) {
  if (!pix) {
    gan_err_register_fresh(func, GAN_ERROR_ILLEGAL_ARGUMENT, F, __LINE__, "null pixel");
    return false;
  }
  return check_format_type(func, pix->format, pix->type);
}

// Scales stored values to a common range: uchar 255 gives 1.0, short -32768 gives -1.0, but short
// 32767 gives just under 1.0. Float and double pass unchanged. v must have room for each channel
// of the format.
void pixel_to_doubles(const Gan_Pixel* p, double* v) {
  unsigned ch = channels(p->format);
  for (unsigned i = 0; i < ch; ++i) {
    switch (p->type) {
      case GAN_UCHAR: v[i] = p->data.uc[i] / 255.0; break;
      case GAN_USHORT: v[i] = p->data.us[i] / 65535.0; break;
      case GAN_SHORT: v[i] = p->data.s[i] / 32768.0; break;
      case GAN_INT: v[i] = p->data.i[i] / 2147483648.0; break;
      case GAN_UINT: v[i] = p->data.ui[i] / 4294967296.0; break;
      case GAN_FLOAT: v[i] = p->data.f[i]; break;
      case GAN_DOUBLE: v[i] = p->data.d[i]; break;
      case GAN_BOOL: v[i] = p->data.b ? 1.0 : 0.0; break;
      default: v[i] = 0.0;
    }
  }
}

// Counterpart of pixel_to_doubles. The data is cleared first, so channels the format lacks read as
// zero.
void doubles_to_pixel(const double* v, Gan_ImageFormat format, Gan_Type type, Gan_Pixel* p) {
  p->format = format;
  p->type = type;
  std::memset(&p->data, 0, sizeof p->data);
  unsigned ch = channels(format);
  for (unsigned i = 0; i < ch; ++i) {
    switch (type) {
      case GAN_UCHAR: encode_value(type, v[i], &p->data.uc[i]); break;
      case GAN_USHORT: encode_value(type, v[i], &p->data.us[i]); break;
      case GAN_SHORT: encode_value(type, v[i], &p->data.s[i]); break;
      case GAN_INT: encode_value(type, v[i], &p->data.i[i]); break;
      case GAN_UINT: encode_value(type, v[i], &p->data.ui[i]); break;
      case GAN_FLOAT: encode_value(type, v[i], &p->data.f[i]); break;
      case GAN_DOUBLE: encode_value(type, v[i], &p->data.d[i]); break;
      // NaN compares unequal to 0.0 and would count as true without the second test.
      case GAN_BOOL: p->data.b = (v[0] != 0.0 && !std::isnan(v[0])) ? GAN_TRUE : GAN_FALSE; break;
      default: break;
    }
  }
}

// Raw copy of one pixel between the image and the pixel record (same format and type).
void read_raw(const Gan_Image* img, size_t r, size_t c, Gan_Pixel* pix) {
  pix->format = img->format;
  pix->type = img->type;
  std::memset(&pix->data, 0, sizeof pix->data);
  // Boolean pixels are single bits packed 32 to a word, so they have no byte address to copy from.
  if (img->type == GAN_BOOL) {
    pix->data.b = get_bit(img->row.b[r], c) ? GAN_TRUE : GAN_FALSE;
    return;
  }
  // Relies on the channel arrays of data starting at its first byte, whatever the element type.
  std::memcpy(&pix->data, pixel_address(img, r, c), channels(img->format) * elem_size(img->type));
}

// The caller must have matched format and type, as gan_image_set_pix does; the bytes are copied
// with no conversion.
void write_raw(Gan_Image* img, size_t r, size_t c, const Gan_Pixel* pix) {
  if (img->type == GAN_BOOL) {
    set_bit(img->row.b[r], c, pix->data.b != 0);
    return;
  }
  std::memcpy(pixel_address(img, r, c), &pix->data, channels(img->format) * elem_size(img->type));
}

bool is_bool_image(const char* func, const Gan_Image* img) {
  if (!check_image(func, img)) return false;
  if (img->type != GAN_BOOL) {
    gan_err_register_fresh(func, GAN_ERROR_ILLEGAL_IMAGE_TYPE, F, __LINE__, "boolean image expected");
    return false;
  }
  return true;
}

// Clips [start, start+len) to [0, limit).
void clip(unsigned long start, unsigned long len, unsigned long limit, size_t& a, size_t& b) {
  // Comparing len with limit - a avoids computing start + len, which could wrap. With limit 12,
  // start 10 and len 5 give [10, 12); start 20 gives the empty range [12, 12).
  a = std::min<unsigned long>(start, limit);
  b = len > limit - a ? limit : a + len;
}

// Calls f(x) for each pixel x in [c0, c1) of row r with a non-zero channel. A scaled value is zero exactly
// when the stored one is (no integer scale underflows, NaN is non-zero either way), so the raw values are
// tested without decoding to doubles.
template <typename T, unsigned CH, typename Fn>
[[gnu::always_inline]] inline void scan_nonzero_t(const void* row, size_t c0, size_t c1, Fn&& f) {
  // The inner loop has a fixed channel count and no early exit. f runs once for a pixel however
  // many channels are set, in rising x order, which row_has_nonzero relies on. A float -0.0 equals
  // T(0) and counts as zero.
  const T* p = (const T*)row;
  for (size_t x = c0; x < c1; ++x) {
    bool nz = false;
    for (unsigned c = 0; c < CH; ++c) nz |= p[x * CH + c] != T(0);
    if (nz) f(x);
  }
}

template <typename T, typename Fn>
void scan_nonzero_ch(const void* row, unsigned ch, size_t c0, size_t c1, Fn&& f) {
  switch (ch) {
    case 1: scan_nonzero_t<T, 1>(row, c0, c1, f); break;
    case 2: scan_nonzero_t<T, 2>(row, c0, c1, f); break;
    case 3: scan_nonzero_t<T, 3>(row, c0, c1, f); break;
    default: scan_nonzero_t<T, 4>(row, c0, c1, f); break;
  }
}

// Picks the element type and channel count once per row, so the pixel loop itself has no switch.
// Boolean images fall to the default and call nothing; callers must handle them before coming
// here.
template <typename Fn>
void scan_nonzero(const Gan_Image* img, size_t r, size_t c0, size_t c1, Fn&& f) {
  const void* row = img->row.v[r];
  unsigned ch = channels(img->format);
  switch (img->type) {
    case GAN_UCHAR: scan_nonzero_ch<uint8_t>(row, ch, c0, c1, f); break;
    case GAN_USHORT: scan_nonzero_ch<uint16_t>(row, ch, c0, c1, f); break;
    case GAN_SHORT: scan_nonzero_ch<int16_t>(row, ch, c0, c1, f); break;
    case GAN_INT: scan_nonzero_ch<int32_t>(row, ch, c0, c1, f); break;
    case GAN_UINT: scan_nonzero_ch<uint32_t>(row, ch, c0, c1, f); break;
    case GAN_FLOAT: scan_nonzero_ch<float>(row, ch, c0, c1, f); break;
    case GAN_DOUBLE: scan_nonzero_ch<double>(row, ch, c0, c1, f); break;
    default: break;
  }
}

// Sets first and last to the outermost non-zero pixels of the row, both inclusive. They are left
// untouched when the result is false.
bool row_has_nonzero(const Gan_Image* img, size_t r, size_t& first, size_t& last) {
  size_t w = img->width;
  if (img->type == GAN_BOOL) {
    const Gan_BitWord* row = img->row.b[r];
    size_t words = bool_words(w);
    bool found = false;
    for (size_t k = 0; k < words; ++k) {
      Gan_BitWord word = row[k];
      // Bits past the width must not count. For width 40 the second word keeps its low 8 bits. A
      // width that is a multiple of 32 skips the mask, which would otherwise come out as 0 and
      // drop the whole word.
      if (k == words - 1 && (w & 31)) word &= ((Gan_BitWord)1u << (w & 31)) - 1u;
      if (!word) continue;
      // Bit 0 of a word is its leftmost pixel. If word 1 is 0x30, lo is 32 + 4 = 36 and hi is 32 +
      // 31 - 26 = 37.
      size_t lo = k * 32 + (size_t)std::countr_zero(word);
      size_t hi = k * 32 + 31 - (size_t)std::countl_zero(word);
      if (!found) first = lo;
      last = hi;
      found = true;
    }
    return found;
  }
  size_t lo = 0, hi = 0;
  bool found = false;
  scan_nonzero(img, r, 0, w, [&](size_t x) {
    if (!found) lo = x;
    hi = x;
    found = true;
  });
  if (found) {
    first = lo;
    last = hi;
  }
  return found;
}

// The rows and columns a boolean image's set bits span: its rows' words ORed into one row in a
// branch-free pass the compiler vectorises (masks are mostly whole frames around a small region), whose
// first and last set bits bound the columns. False when no bit is set.
bool bool_extent(const Gan_Image* img, size_t& rmin, size_t& rmax, size_t& cmin, size_t& cmax) {
  const size_t w = img->width, words = bool_words(w);
  if (words == 0 || img->height == 0) return false;
  // All ones when the width fills the last word, so the row loop can apply the mask without a
  // branch.
  const Gan_BitWord tail = (w & 31) ? ((Gan_BitWord)1u << (w & 31)) - 1u : ~(Gan_BitWord)0;
  std::vector<Gan_BitWord> columns(words, 0);
  Gan_BitWord* acc = columns.data();
  bool any = false;
  for (size_t r = 0; r < img->height; ++r) {
    const Gan_BitWord* row = img->row.b[r];
    Gan_BitWord used = 0;
    // Stops one word short: the last word needs the tail mask and is added after the loop.
    for (size_t k = 0; k + 1 < words; ++k) {
      used |= row[k];
      acc[k] |= row[k];
    }
    const Gan_BitWord last = row[words - 1] & tail;
    used |= last;
    acc[words - 1] |= last;
    if (!used) continue;
    if (!any) rmin = r;
    rmax = r;
    any = true;
  }
  if (!any) return false;
  // The two searches need no bounds test, because any being true means at least one word of acc is
  // non-zero.
  size_t k0 = 0, k1 = words - 1;
  while (!acc[k0]) ++k0;
  while (!acc[k1]) --k1;
  cmin = k0 * 32 + (size_t)std::countr_zero(acc[k0]);
  cmax = k1 * 32 + 31 - (size_t)std::countl_zero(acc[k1]);
  return true;
}

}  // namespace

extern "C" {

// Gives the stored values with the image's own format and type; gan_image_convert_pixel can change
// them afterwards.
Gan_Bool gan_image_get_pix(const Gan_Image* img, unsigned long row, unsigned long col, Gan_Pixel* pix) {
  if (!check_pixel_pos(__func__, img, row, col)) return GAN_FALSE;
  if (!pix) {
    GAN_FRESH(F, GAN_ERROR_ILLEGAL_ARGUMENT);
    return GAN_FALSE;
  }
  read_raw(img, row, col, pix);
  return GAN_TRUE;
}

// Refuses a pixel of another format or type instead of converting it, since write_raw copies
// bytes. gan_image_fill_const does convert.
Gan_Bool gan_image_set_pix(Gan_Image* img, unsigned long row, unsigned long col, const Gan_Pixel* pix) {
  if (!check_pixel_pos(__func__, img, row, col) || !check_pixel(__func__, pix)) return GAN_FALSE;
  if (pix->format != img->format || pix->type != img->type) {
    GAN_FRESH_MSG(F, GAN_ERROR_INCOMPATIBLE, "pixel format or type differs from the image's");
    return GAN_FALSE;
  }
  write_raw(img, row, col, pix);
  return GAN_TRUE;
}

// A failed position check also returns true, so only the error trace tells it from a pixel that is
// zero.
Gan_Bool gan_image_get_pix_zero(const Gan_Image* img, unsigned long row, unsigned long col) {
  if (!check_pixel_pos(__func__, img, row, col)) return GAN_TRUE;
  if (img->type == GAN_BOOL) return get_bit(img->row.b[row], col) ? GAN_FALSE : GAN_TRUE;
  const unsigned char* p = (const unsigned char*)pixel_address(img, row, col);
  size_t n = channels(img->format) * elem_size(img->type);
  // Floating types are compared by value, because -0.0 has its sign bit set and the byte test
  // below would call it non-zero.
  if (img->type == GAN_FLOAT || img->type == GAN_DOUBLE) {
    double v[4];
    decode_row(img, row, col, 1, v);
    for (unsigned c = 0; c < channels(img->format); ++c)
      if (v[c] != 0.0) return GAN_FALSE;
    return GAN_TRUE;
  }
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return GAN_FALSE;
  return GAN_TRUE;
}

Gan_Bool gan_image_set_pix_zero(Gan_Image* img, unsigned long row, unsigned long col) {
  if (!check_pixel_pos(__func__, img, row, col)) return GAN_FALSE;
  if (img->type == GAN_BOOL)
    set_bit(img->row.b[row], col, false);
  else
    std::memset(pixel_address(img, row, col), 0, channels(img->format) * elem_size(img->type));
  return GAN_TRUE;
}

Gan_Bool gan_image_fill_zero_pixel(Gan_Pixel* pix, Gan_ImageFormat format, Gan_Type type) {
  if (!pix) {
    GAN_FRESH(F, GAN_ERROR_ILLEGAL_ARGUMENT);
    return GAN_FALSE;
  }
  if (!check_format_type(__func__, format, type)) return GAN_FALSE;
  pix->format = format;
  pix->type = type;
  std::memset(&pix->data, 0, sizeof pix->data);
  return GAN_TRUE;
}

// Goes through doubles in three steps: decode, change format, encode. An undefined format or type
// means keep that of the input. The input is fully read into v before out is written, so in and
// out may be the same pixel.
Gan_Bool gan_image_convert_pixel(const Gan_Pixel* in, Gan_ImageFormat format, Gan_Type type, Gan_Pixel* out) {
  if (!check_pixel(__func__, in) || !out) {
    // check_pixel has already reported a bad input, so only a null output still needs a record.
    if (!out) GAN_FRESH(F, GAN_ERROR_ILLEGAL_ARGUMENT);
    return GAN_FALSE;
  }
  if (format == GAN_UNDEFINED_IMAGE_FORMAT) format = in->format;
  if (type == GAN_UNDEFINED_TYPE) type = in->type;
  if (!check_format_type(__func__, format, type)) return GAN_FALSE;
  double v[4] = {0, 0, 0, 0}, o[4] = {0, 0, 0, 0};
  pixel_to_doubles(in, v);
  if (!convert_format(in->format, v, format, o)) {
    GAN_FRESH_MSG(F, GAN_ERROR_NOT_IMPLEMENTED, "no conversion between these formats");
    return GAN_FALSE;
  }
  doubles_to_pixel(o, format, type, out);
  return GAN_TRUE;
}

// The type test comes first because row.b is meaningful for boolean images only. False is also the
// result of a failed check.
Gan_Bool gan_image_get_bit(const Gan_Image* img, unsigned long row, unsigned long col) {
  if (!is_bool_image(__func__, img) || !check_pixel_pos(__func__, img, row, col)) return GAN_FALSE;
  return get_bit(img->row.b[row], col) ? GAN_TRUE : GAN_FALSE;
}

Gan_Bool gan_image_set_bit(Gan_Image* img, unsigned long row, unsigned long col, Gan_Bool value) {
  if (!is_bool_image(__func__, img) || !check_pixel_pos(__func__, img, row, col)) return GAN_FALSE;
  set_bit(img->row.b[row], col, value != 0);
  return GAN_TRUE;
}

Gan_Bool gan_image_fill_zero(Gan_Image* img) {
  if (!check_image(__func__, img)) return GAN_FALSE;
  size_t n = row_bytes_for(img->format, img->type, img->width);
  for (size_t r = 0; r < img->height; ++r) std::memset(img->row.v[r], 0, n);
  return GAN_TRUE;
}

// The pixel may have any format and type that convert to the image's. It is converted once, before
// the first row is touched, so a failed conversion leaves the image unchanged.
Gan_Bool gan_image_fill_const(Gan_Image* img, const Gan_Pixel* pix) {
  if (!check_image(__func__, img) || !check_pixel(__func__, pix)) return GAN_FALSE;
  Gan_Pixel p;
  if (!gan_image_convert_pixel(pix, img->format, img->type, &p)) {
    GAN_ADDED(F);
    return GAN_FALSE;
  }
  for (size_t r = 0; r < img->height; ++r) {
    if (img->type == GAN_BOOL) {
      fill_bits(img->row.b[r], 0, img->width, p.data.b != 0);
      // Keeps the unused bits of the last word zero, as bit_binary also does for its results.
      clear_pad_bits(img->row.b[r], img->width);
      continue;
    }
    // Replicate the pixel along the first row once, then copy that row.
    size_t n = row_bytes_for(img->format, img->type, img->width);
    // Row 0 must be finished first, as it is the source for the other rows. The loop writes whole
    // pixels and relies on n being a multiple of px.
    if (r == 0) {
      size_t px = channels(img->format) * elem_size(img->type);
      char* d = (char*)img->row.v[0];
      for (size_t o = 0; o < n; o += px) std::memcpy(d + o, &p.data, px);
    } else {
      // memmove stays defined even if the two row pointers refer to overlapping memory.
      std::memmove(img->row.v[r], img->row.v[0], n);
    }
  }
  return GAN_TRUE;
}

// The window is clipped to the image, so one that lies wholly outside changes nothing and still
// succeeds.
Gan_Bool gan_image_fill_zero_window(Gan_Image* img, unsigned long r0, unsigned long c0, unsigned long height,
                                    unsigned long width) {
  if (!check_image(__func__, img)) return GAN_FALSE;
  size_t ra, rb, ca, cb;
  clip(r0, height, img->height, ra, rb);
  clip(c0, width, img->width, ca, cb);
  size_t px = channels(img->format) * elem_size(img->type);
  for (size_t r = ra; r < rb; ++r) {
    if (img->type == GAN_BOOL)
      fill_bits(img->row.b[r], ca, cb - ca, false);
    else if (cb > ca)
      std::memset((char*)img->row.v[r] + ca * px, 0, (cb - ca) * px);
  }
  return GAN_TRUE;
}

// The reverse of gan_image_fill_zero_window: pixels inside the window stay and the rest become
// zero.
Gan_Bool gan_image_mask_window(Gan_Image* img, unsigned long r0, unsigned long c0, unsigned long height,
                               unsigned long width) {
  if (!check_image(__func__, img)) return GAN_FALSE;
  size_t ra, rb, ca, cb;
  clip(r0, height, img->height, ra, rb);
  clip(c0, width, img->width, ca, cb);
  // With nothing of the window inside the image there is nothing to keep, so the whole image is
  // cleared.
  if (ca >= cb || ra >= rb) return gan_image_fill_zero(img);
  size_t px = channels(img->format) * elem_size(img->type);
  for (size_t r = 0; r < img->height; ++r) {
    if (r < ra || r >= rb) {
      std::memset(img->row.v[r], 0, row_bytes_for(img->format, img->type, img->width));
      continue;
    }
    if (img->type == GAN_BOOL) {
      fill_bits(img->row.b[r], 0, ca, false);
      fill_bits(img->row.b[r], cb, img->width - cb, false);
    } else {
      // Clears left and right of the window. For width 10 and a window at column 3 of width 4, ca
      // is 3 and cb is 7, so columns 0 to 2 and 7 to 9 go.
      std::memset(img->row.v[r], 0, ca * px);
      std::memset((char*)img->row.v[r] + cb * px, 0, (img->width - cb) * px);
    }
  }
  return GAN_TRUE;
}

// Unlike the window functions this does not clip: a run that leaves the row is an error and writes
// nothing.
Gan_Bool gan_image_bit_fill_row(Gan_Image* img, unsigned long row, unsigned long col, unsigned long no_bits,
                                Gan_Bool value) {
  if (!is_bool_image(__func__, img)) return GAN_FALSE;
  // col is tested against the width first, so width - col cannot wrap. col equal to the width
  // passes only with no_bits 0.
  if (row >= img->height || col > img->width || no_bits > img->width - col) {
    GAN_FRESH_MSG(F, GAN_ERROR_ILLEGAL_ARGUMENT, "bits outside the row");
    return GAN_FALSE;
  }
  fill_bits(img->row.b[row], col, no_bits, value != 0);
  return GAN_TRUE;
}

// Copies into storage dest already has; it neither allocates nor resizes, so the bit counts must
// agree. Empty arrays may have null data.
Gan_BitArray* gan_bit_array_copy_q(const Gan_BitArray* src, Gan_BitArray* dest) {
  if (!src || !dest || (src->no_bits && (!src->data || !dest->data))) {
    GAN_FRESH(F, GAN_ERROR_ILLEGAL_ARGUMENT);
    return nullptr;
  }
  if (src->no_bits != dest->no_bits) {
    GAN_FRESH(F, GAN_ERROR_INCOMPATIBLE);
    return nullptr;
  }
  if (src != dest) copy_bits(src->data, 0, dest->data, 0, src->no_bits);
  return dest;
}

Gan_Bool gan_bit_array_get_bit(const Gan_BitArray* ba, unsigned pos) {
  if (!ba || pos >= ba->no_bits || !ba->data) {
    GAN_FRESH(F, GAN_ERROR_ILLEGAL_ARGUMENT);
    return GAN_FALSE;
  }
  return get_bit(ba->data, pos) ? GAN_TRUE : GAN_FALSE;
}

// Works on whole words. op 0 is AND, 1 is OR, and 2 inverts A with B null. A null dest gets a new
// image, and the caller receives whichever image was written.
static Gan_Image* bit_binary(const char* func, const Gan_Image* A, const Gan_Image* B, Gan_Image* dest, int op) {
  if (!is_bool_image(func, A) || (B && !is_bool_image(func, B))) return nullptr;
  if (B && (A->width != B->width || A->height != B->height)) {
    gan_err_register_fresh(func, GAN_ERROR_INCOMPATIBLE, F, __LINE__, "images differ in size");
    return nullptr;
  }
  Gan_Image* out = dest;
  if (!out) {
    // The remaining case, dest being A or B, needs no reshaping: both have passed the type and
    // size checks. Reshaping is left for a separate dest that is not already boolean and of the
    // right size.
    out = gan_image_form_gen(nullptr, GAN_GREY_LEVEL_IMAGE, GAN_BOOL, A->height, A->width, 0, GAN_TRUE);
  } else if (out != A && out != B &&
             !(out->type == GAN_BOOL && out->height == A->height && out->width == A->width && out->row.v)) {
    out = gan_image_set_format_type_dims(out, GAN_GREY_LEVEL_IMAGE, GAN_BOOL, A->height, A->width, 0, GAN_TRUE);
  }
  if (!out) {
    gan_err_register(func, GAN_ERROR_FAILURE, F, __LINE__, "");
    return nullptr;
  }
  size_t words = bool_words(A->width);
  for (size_t r = 0; r < A->height; ++r) {
    const Gan_BitWord* a = A->row.b[r];
    const Gan_BitWord* b = B ? B->row.b[r] : nullptr;
    Gan_BitWord* d = out->row.b[r];
    for (size_t k = 0; k < words; ++k) {
      // Both inputs are read before d[k] is written, so the result may overwrite A or B in place.
      Gan_BitWord v = op == 0 ? (a[k] & b[k]) : op == 1 ? (a[k] | b[k]) : ~a[k];
      d[k] = v;
    }
    // Inversion turns the zero padding into ones: at width 40, 24 bits of the second word would be
    // set beyond the image.
    clear_pad_bits(d, A->width);
  }
  return out;
}

Gan_Image* gan_image_bit_and_q(const Gan_Image* A, const Gan_Image* B, Gan_Image* dest) {
  // bit_binary accepts a null B for the inversion, so a missing operand has to be caught here.
  if (!B) {
    GAN_FRESH(F, GAN_ERROR_ILLEGAL_ARGUMENT);
    return nullptr;
  }
  return bit_binary(__func__, A, B, dest, 0);
}

Gan_Image* gan_image_bit_or_q(const Gan_Image* A, const Gan_Image* B, Gan_Image* dest) {
  if (!B) {
    GAN_FRESH(F, GAN_ERROR_ILLEGAL_ARGUMENT);
    return nullptr;
  }
  return bit_binary(__func__, A, B, dest, 1);
}

Gan_Image* gan_image_bit_invert_q(const Gan_Image* A, Gan_Image* dest) { return bit_binary(__func__, A, nullptr, dest, 2); }

// Counts pixels with a non-zero channel, once each, in the window or the whole image. Failure
// returns the largest unsigned long, which callers must test for, since 0 is a valid count.
unsigned long gan_image_get_pixel_count(const Gan_Image* img, const Gan_ImageWindow* win) {
  if (!check_image(__func__, img)) return (unsigned long)-1;
  size_t ra = 0, rb = img->height, ca = 0, cb = img->width;
  if (win) {
    // The casts to unsigned below would turn a negative field into a huge one, which clip would
    // accept.
    if (win->c0 < 0 || win->r0 < 0 || win->width < 0 || win->height < 0) {
      GAN_FRESH(F, GAN_ERROR_ILLEGAL_ARGUMENT);
      return (unsigned long)-1;
    }
    clip((unsigned long)win->r0, (unsigned long)win->height, img->height, ra, rb);
    clip((unsigned long)win->c0, (unsigned long)win->width, img->width, ca, cb);
  }
  unsigned long count = 0;
  if (img->type == GAN_BOOL) {
    for (size_t r = ra; r < rb; ++r) {
      const Gan_BitWord* row = img->row.b[r];
      // Single bits up to a word boundary, whole words, then the rest. For columns 5 to 69 that is
      // 27 bits, one word covering 32 to 63, and 6 bits.
      size_t x = ca;
      while (x < cb && (x & 31)) count += get_bit(row, x++);
      while (x + 32 <= cb) {
        count += (unsigned long)std::popcount(row[x >> 5]);
        x += 32;
      }
      while (x < cb) count += get_bit(row, x++);
    }
    return count;
  }
  for (size_t r = ra; r < rb && ca < cb; ++r) scan_nonzero(img, r, ca, cb, [&](size_t) { ++count; });
  return count;
}

// Finds the smallest window that holds the non-zero pixels, then widens its columns to the given
// bit multiple; rows are not widened. An image without such pixels gives an all-zero window and
// still returns true.
Gan_Bool gan_image_get_active_subwindow(const Gan_Image* img, Gan_Alignment accuracy, Gan_ImageWindow* win) {
  if (!check_image(__func__, img)) return GAN_FALSE;
  if (!win) {
    GAN_FRESH(F, GAN_ERROR_ILLEGAL_ARGUMENT);
    return GAN_FALSE;
  }
  size_t g;
  switch (accuracy) {
    case GAN_BIT_ALIGNMENT: g = 1; break;
    case GAN_UINT8_ALIGNMENT: g = 8; break;
    case GAN_UINT16_ALIGNMENT: g = 16; break;
    case GAN_UINT32_ALIGNMENT: g = 32; break;
    default: GAN_FRESH(F, GAN_ERROR_ILLEGAL_TYPE); return GAN_FALSE;
  }
  bool any = false;
  size_t rmin = 0, rmax = 0, cmin = 0, cmax = 0;
  if (img->type == GAN_BOOL) {
    if (!bool_extent(img, rmin, rmax, cmin, cmax)) {
      *win = Gan_ImageWindow{0, 0, 0, 0};
      return GAN_TRUE;
    }
    any = true;
  }
  // Boolean images were settled by bool_extent above, so the type test in the condition skips this
  // loop for them.
  for (size_t r = 0; r < img->height && img->type != GAN_BOOL; ++r) {
    size_t first = 0, last = 0;
    if (!row_has_nonzero(img, r, first, last)) continue;
    // The first row with content seeds the column range; otherwise the initial cmin of 0 would win
    // each min.
    if (!any) {
      rmin = r;
      cmin = first;
      cmax = last;
    }
    any = true;
    rmax = r;
    cmin = std::min(cmin, first);
    cmax = std::max(cmax, last);
  }
  if (!any) {
    *win = Gan_ImageWindow{0, 0, 0, 0};
    return GAN_TRUE;
  }
  // With g = 8, columns 13 to 21 widen to c0 = 8 and c1 = 24. In an image 22 wide c1 stops at 22,
  // so the width need not be a multiple of g.
  size_t c0 = cmin / g * g;
  size_t c1 = std::min<size_t>((cmax / g + 1) * g, img->width);
  win->c0 = (int32_t)c0;
  win->r0 = (int32_t)rmin;
  win->width = (int32_t)(c1 - c0);
  win->height = (int32_t)(rmax - rmin + 1);
  return GAN_TRUE;
}

}  // extern "C"
