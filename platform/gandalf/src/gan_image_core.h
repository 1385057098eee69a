// Internal image helpers: validation, row decoding to scaled doubles and encoding back.
#ifndef GANDALF_SRC_GAN_IMAGE_CORE_H
#define GANDALF_SRC_GAN_IMAGE_CORE_H
#include <cmath>
#include <cstdint>
#include <cstring>

#include "gan_internal.h"

namespace gan {

constexpr const char* kImageFile = "gandalf/image";

inline bool valid_format(int f) { return f >= 0 && f <= 7; }
inline bool valid_type(int t) {
  return t == GAN_UCHAR || t == GAN_SHORT || t == GAN_USHORT || t == GAN_INT || t == GAN_UINT ||
         t == GAN_FLOAT || t == GAN_DOUBLE || t == GAN_BOOL;
}
inline unsigned channels(int f) {
  static const unsigned ch[8] = {1, 2, 3, 4, 3, 4, 2, 3};
  return valid_format(f) ? ch[f] : 0;
}
inline size_t elem_size(int t) {
  switch (t) {
    case GAN_UCHAR: return 1;
    case GAN_SHORT:
    case GAN_USHORT: return 2;
    case GAN_INT:
    case GAN_UINT:
    case GAN_FLOAT: return 4;
    case GAN_DOUBLE: return 8;
    default: return 0;
  }
}
inline size_t bool_words(size_t width) { return (width + 31) / 32; }
inline size_t row_bytes_for(int f, int t, size_t width) {
  if (t == GAN_BOOL) return 4 * bool_words(width);
  return width * channels(f) * elem_size(t);
}
// Checks format and type (and their combination) and registers the proper code.
bool check_format_type(const char* func, int format, int type);
// Checks that img is a usable formed image (non-null, sane fields, rows present).
bool check_image(const char* func, const Gan_Image* img);

// Scaled value conversions.
inline double type_scale(int t) {
  switch (t) {
    case GAN_UCHAR: return 255.0;
    case GAN_USHORT: return 65535.0;
    case GAN_SHORT: return 32768.0;
    case GAN_INT: return 2147483648.0;
    case GAN_UINT: return 4294967296.0;
    default: return 1.0;
  }
}
// Round half away from zero, then clamp to [lo, hi]. Clamping to [lo - 1, hi + 1] first gives the same
// result and keeps the value inside int64, so the rounding is inline instead of a libm round() call
// (the baseline x86-64 target has no rounding instruction).
// A NaN gives 0. The rounding step and the clamps are integer selects, which compile without the
// branches the pixel data would make unpredictable (every value here is an integer well inside int64).
template <typename T>
inline T to_int(double v, double scale, double lo, double hi) {
  double x = v * scale;
  x = x == x ? x : 0.0;
  x = x < lo - 1.0 ? lo - 1.0 : x;
  x = x > hi + 1.0 ? hi + 1.0 : x;
  const int64_t t = (int64_t)x;  // truncation; x - t is exact
  const double d = x - (double)t;
  int64_t s = t + int64_t(d >= 0.5) - int64_t(d <= -0.5);
  s = s < int64_t(lo) ? int64_t(lo) : s;
  s = s > int64_t(hi) ? int64_t(hi) : s;
  return (T)s;
}
inline void encode_value(int t, double v, void* dst) {
  switch (t) {
    case GAN_UCHAR: *(uint8_t*)dst = to_int<uint8_t>(v, 255.0, 0, 255); break;
    case GAN_USHORT: *(uint16_t*)dst = to_int<uint16_t>(v, 65535.0, 0, 65535); break;
    case GAN_SHORT: *(int16_t*)dst = to_int<int16_t>(v, 32768.0, -32768.0, 32767.0); break;
    case GAN_INT: *(int32_t*)dst = to_int<int32_t>(v, 2147483648.0, -2147483648.0, 2147483647.0); break;
    case GAN_UINT: *(uint32_t*)dst = to_int<uint32_t>(v, 4294967296.0, 0, 4294967295.0); break;
    case GAN_FLOAT: *(float*)dst = (float)v; break;
    case GAN_DOUBLE: *(double*)dst = v; break;
    default: break;
  }
}
inline double decode_value(int t, const void* src) {
  switch (t) {
    case GAN_UCHAR: return *(const uint8_t*)src / 255.0;
    case GAN_USHORT: return *(const uint16_t*)src / 65535.0;
    case GAN_SHORT: return *(const int16_t*)src / 32768.0;
    case GAN_INT: return *(const int32_t*)src / 2147483648.0;
    case GAN_UINT: return *(const uint32_t*)src / 4294967296.0;
    case GAN_FLOAT: return *(const float*)src;
    case GAN_DOUBLE: return *(const double*)src;
    default: return 0.0;
  }
}

// The same scaled conversions typed, for loops that convert element by element without a row
// of doubles in between (each gives the bits of decode_value / encode_value).
template <typename T>
struct Codec;
// Eight-bit values decode through a table of the same quotients (a division costs more than the
// rest of most loops that decode them); the compiler folds each quotient correctly rounded.
struct ScaledUchar {
  double v[256];
};
constexpr ScaledUchar make_scaled_uchar() {
  ScaledUchar t{};
  for (int i = 0; i < 256; ++i) t.v[i] = i / 255.0;
  return t;
}
inline constexpr ScaledUchar kScaledUchar = make_scaled_uchar();
template <>
struct Codec<uint8_t> {
  static double decode(uint8_t v) { return kScaledUchar.v[v]; }
  static uint8_t encode(double v) { return to_int<uint8_t>(v, 255.0, 0, 255); }
};
template <>
struct Codec<uint16_t> {
  static double decode(uint16_t v) { return v / 65535.0; }
  static uint16_t encode(double v) { return to_int<uint16_t>(v, 65535.0, 0, 65535); }
};
template <>
struct Codec<int16_t> {
  static double decode(int16_t v) { return v / 32768.0; }
  static int16_t encode(double v) { return to_int<int16_t>(v, 32768.0, -32768.0, 32767.0); }
};
template <>
struct Codec<int32_t> {
  static double decode(int32_t v) { return v / 2147483648.0; }
  static int32_t encode(double v) { return to_int<int32_t>(v, 2147483648.0, -2147483648.0, 2147483647.0); }
};
template <>
struct Codec<uint32_t> {
  static double decode(uint32_t v) { return v / 4294967296.0; }
  static uint32_t encode(double v) { return to_int<uint32_t>(v, 4294967296.0, 0, 4294967295.0); }
};
template <>
struct Codec<float> {
  static double decode(float v) { return v; }
  static float encode(double v) { return (float)v; }
};
template <>
struct Codec<double> {
  static double decode(double v) { return v; }
  static double encode(double v) { return v; }
};

// Calls f with a value of the element type t stands for (not bool); false for bool or an unknown type.
template <typename Fn>
inline bool with_elem_type(int t, Fn&& f) {
  switch (t) {
    case GAN_UCHAR: f(uint8_t()); return true;
    case GAN_USHORT: f(uint16_t()); return true;
    case GAN_SHORT: f(int16_t()); return true;
    case GAN_INT: f(int32_t()); return true;
    case GAN_UINT: f(uint32_t()); return true;
    case GAN_FLOAT: f(float()); return true;
    case GAN_DOUBLE: f(double()); return true;
    default: return false;
  }
}

inline bool get_bit(const Gan_BitWord* row, size_t x) { return (row[x >> 5] >> (x & 31)) & 1u; }
inline void set_bit(Gan_BitWord* row, size_t x, bool v) {
  Gan_BitWord m = (Gan_BitWord)1u << (x & 31);
  if (v)
    row[x >> 5] |= m;
  else
    row[x >> 5] &= ~m;
}
// Sets or clears bits [x0, x0+n) of a word row.
void fill_bits(Gan_BitWord* row, size_t x0, size_t n, bool v);
// Clears the bits past width in the last word of a row.
void clear_pad_bits(Gan_BitWord* row, size_t width);
// Copies n bits from src at bit sx to dst at bit dx.
void copy_bits(const Gan_BitWord* src, size_t sx, Gan_BitWord* dst, size_t dx, size_t n);

// Reads w pixels of row r from column c0 as scaled doubles, channels(format) per pixel.
void decode_row(const Gan_Image* img, size_t r, size_t c0, size_t w, double* out);
// Writes w pixels of row r from column c0 from scaled doubles.
void encode_row(Gan_Image* img, size_t r, size_t c0, size_t w, const double* in);
// Converts one pixel's scaled channels between formats; false when not supported.
bool convert_format(int from, const double* in, int to, double* out);

inline void* pixel_address(const Gan_Image* img, size_t r, size_t c) {
  return (char*)img->row.v[r] + c * channels(img->format) * elem_size(img->type);
}

}  // namespace gan

#endif
