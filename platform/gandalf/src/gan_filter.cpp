// Halving, 1-D masks and convolution, pyramids.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "gan_image_core.h"

using namespace gan;

namespace {

const char* const F = "gandalf/filter";

// Sums each 2x2 block in S, then `finish` turns the sum into a T. The channel count is a template
// parameter so the inner loop has fixed strides and vectorises.
template <typename T, typename S, unsigned CH, typename Fin>
[[gnu::always_inline]] inline void halve_rows_ch(const Gan_Image* src, Gan_Image* dst, Fin finish) {
  const size_t w = dst->width;
  for (size_t r = 0; r < dst->height; ++r) {
    const T* a = (const T*)src->row.v[2 * r];
    const T* b = (const T*)src->row.v[2 * r + 1];
    T* d = (T*)dst->row.v[r];
    for (size_t x = 0; x < w; ++x) {
      const T* pa = a + 2 * x * CH;
      const T* pb = b + 2 * x * CH;
      for (unsigned c = 0; c < CH; ++c) d[x * CH + c] = finish((S)pa[c] + pa[c + CH] + pb[c] + pb[c + CH]);
    }
  }
}

template <typename T, typename S, typename Fin>
[[gnu::always_inline]] inline void halve_rows(const Gan_Image* src, Gan_Image* dst, Fin finish) {
  switch (channels(src->format)) {
    case 1: halve_rows_ch<T, S, 1>(src, dst, finish); break;
    case 2: halve_rows_ch<T, S, 2>(src, dst, finish); break;
    case 3: halve_rows_ch<T, S, 3>(src, dst, finish); break;
    default: halve_rows_ch<T, S, 4>(src, dst, finish); break;
  }
}

// Packs the even bits of v (odd bits zero) into its low 16 bits.
inline Gan_BitWord compact_even(Gan_BitWord v) {
  v = (v | (v >> 1)) & 0x33333333u;
  v = (v | (v >> 2)) & 0x0F0F0F0Fu;
  v = (v | (v >> 4)) & 0x00FF00FFu;
  v = (v | (v >> 8)) & 0x0000FFFFu;
  return v;
}

// Bit x of the result is bit 2x | bit 2x+1 of the two source words (low word first).
inline Gan_BitWord or_pairs(Gan_BitWord lo, Gan_BitWord hi) {
  constexpr Gan_BitWord E = 0x55555555u;
  return compact_even((lo | (lo >> 1)) & E) | (compact_even((hi | (hi >> 1)) & E) << 16);
}

// For each even bit position: whether at least `rule` (1..4) of the four 2x2 block bits are set.
inline Gan_BitWord count_at_least(Gan_BitWord a, Gan_BitWord b, unsigned rule) {
  constexpr Gan_BitWord E = 0x55555555u;
  Gan_BitWord w = a & E, x = (a >> 1) & E, y = b & E, z = (b >> 1) & E;
  switch (rule) {
    case 1: return w | x | y | z;
    case 2: return (w & (x | y | z)) | (x & (y | z)) | (y & z);
    case 3: return (w & x & (y | z)) | (y & z & (w | x));
    default: return w & x & y & z;
  }
}

// One row of the half-size mask: bit x set when at least `rule` of the source 2x2 block are set.
void halve_mask_row(const Gan_BitWord* a, const Gan_BitWord* b, size_t src_width, Gan_BitWord* d, size_t width,
                    unsigned rule) {
  const size_t sw = bool_words(src_width), dw = bool_words(width);
  for (size_t i = 0; i < dw; ++i) {
    Gan_BitWord lo = 2 * i < sw ? count_at_least(a[2 * i], b[2 * i], rule) : 0u;
    Gan_BitWord hi = 2 * i + 1 < sw ? count_at_least(a[2 * i + 1], b[2 * i + 1], rule) : 0u;
    d[i] = compact_even(lo) | (compact_even(hi) << 16);
  }
  clear_pad_bits(d, width);
}

// v where m is set, +0.0 where it is not: a mask of the bits, not a branch on the mask's pattern.
inline double kept(bool m, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  bits &= 0 - uint64_t(m);
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// The masked mean of one element: the sum of the scaled values under the set bits, in block order
// from 0.0, divided by their count (0 when none). A cleared bit adds +0.0, which leaves such a sum
// unchanged. Elements are decoded and encoded in place, as a decoded row would be.
template <typename T>
inline T masked_mean_of(T p0, T p1, T p2, T p3, bool m0, bool m1, bool m2, bool m3) {
  const int cnt = m0 + m1 + m2 + m3;
  double s = 0.0;
  s += kept(m0, Codec<T>::decode(p0));
  s += kept(m1, Codec<T>::decode(p1));
  s += kept(m2, Codec<T>::decode(p2));
  s += kept(m3, Codec<T>::decode(p3));
  // Halving and quartering are exact: the product is the quotient's bits, without a division.
  const double mean = cnt == 4 ? s * 0.25 : cnt == 2 ? s * 0.5 : cnt == 1 ? s : cnt ? s / cnt : 0.0;
  return Codec<T>::encode(mean);
}

#if defined(__SSE2__)
// Sixteen whole-block means of one-channel eight-bit rows a and b (32 pixels each) into o, rounded
// half up from the integer sum; bit j of the result is set when output j is a tie (sum 2 mod 4).
inline unsigned whole_block_means(const uint8_t* a, const uint8_t* b, uint8_t* o) {
  const __m128i lo = _mm_set1_epi16(0x00FF), two = _mm_set1_epi16(2), three = _mm_set1_epi16(3);
  auto sums = [&](const uint8_t* pa, const uint8_t* pb) {
    const __m128i va = _mm_loadu_si128((const __m128i*)pa), vb = _mm_loadu_si128((const __m128i*)pb);
    const __m128i sa = _mm_add_epi16(_mm_and_si128(va, lo), _mm_srli_epi16(va, 8));
    const __m128i sb = _mm_add_epi16(_mm_and_si128(vb, lo), _mm_srli_epi16(vb, 8));
    return _mm_add_epi16(sa, sb);
  };
  const __m128i s0 = sums(a, b), s1 = sums(a + 16, b + 16);
  const __m128i q0 = _mm_srli_epi16(_mm_add_epi16(s0, two), 2), q1 = _mm_srli_epi16(_mm_add_epi16(s1, two), 2);
  _mm_storeu_si128((__m128i*)o, _mm_packus_epi16(q0, q1));
  const __m128i t0 = _mm_cmpeq_epi16(_mm_and_si128(s0, three), two);
  const __m128i t1 = _mm_cmpeq_epi16(_mm_and_si128(s1, three), two);
  return unsigned(_mm_movemask_epi8(_mm_packs_epi16(t0, t1)));
}
#endif

// Masked 2x2 means of rows 2r and 2r + 1 of si into row r of li (masked_mean_of for each element).
template <typename T, unsigned CH>
void masked_mean_rows(const Gan_Image* si, const Gan_Image* sm, Gan_Image* li, size_t first, size_t end) {
  const size_t w = li->width;
  for (size_t r = first; r < end; ++r) {
    const T* a = (const T*)si->row.v[2 * r];
    const T* b = (const T*)si->row.v[2 * r + 1];
    const Gan_BitWord* ma = sm->row.b[2 * r];
    const Gan_BitWord* mb = sm->row.b[2 * r + 1];
    T* o = (T*)li->row.v[r];
    auto bits = [&](size_t x, bool* m) {
      m[0] = get_bit(ma, 2 * x), m[1] = get_bit(ma, 2 * x + 1), m[2] = get_bit(mb, 2 * x), m[3] = get_bit(mb, 2 * x + 1);
    };
    if constexpr (std::is_same_v<T, uint8_t>) {
      // Eight bits: the mean rounded half up from the integer sum, wherever the double sum's rounding
      // (a few units in 1e-14 of a level) cannot reach a half: all but a tie of 4 or 2. Which elements
      // are ties follows the pixels, which no branch predicts: a chunk's ties are listed without a
      // branch and take the double sum after it. A chunk is the 16 outputs of one source mask word;
      // whole blocks (one channel) take a vector sum and only their ties the double one.
      constexpr size_t kChunk = 16;
      uint16_t late[kChunk * CH];
      for (size_t x0 = 0; x0 < w; x0 += kChunk) {
        const size_t x1 = x0 + kChunk < w ? x0 + kChunk : w;
#if defined(__SSE2__)
        if constexpr (CH == 1) {
          if (x1 - x0 == kChunk && (ma[x0 / kChunk] & mb[x0 / kChunk]) == ~Gan_BitWord(0)) {
            unsigned ties = whole_block_means(a + 2 * x0, b + 2 * x0, o + x0);
            for (; ties; ties &= ties - 1) {
              const size_t x = x0 + size_t(__builtin_ctz(ties));
              o[x] = masked_mean_of<T>(a[2 * x], a[2 * x + 1], b[2 * x], b[2 * x + 1], true, true, true, true);
            }
            continue;
          }
        }
#endif
        size_t n = 0;
        for (size_t x = x0; x < x1; ++x) {
          bool m[4];
          bits(x, m);
          const int cnt = m[0] + m[1] + m[2] + m[3];
          const T* pa = a + 2 * x * CH;
          const T* pb = b + 2 * x * CH;
          for (unsigned c = 0; c < CH; ++c) {
            const int sum = m[0] * pa[c] + m[1] * pa[CH + c] + m[2] * pb[c] + m[3] * pb[CH + c];
            const bool tie = cnt == 4 ? (sum & 3) == 2 : cnt == 2 && (sum & 1);
            const int quick = cnt == 4 ? (sum + 2) >> 2 : cnt == 2 ? sum >> 1 : cnt == 3 ? (2 * sum + 3) / 6 : sum;
            o[x * CH + c] = uint8_t(quick);
            late[n] = uint16_t((x - x0) * CH + c);
            n += tie;
          }
        }
        for (size_t i = 0; i < n; ++i) {
          const size_t x = x0 + late[i] / CH, c = late[i] % CH;
          bool m[4];
          bits(x, m);
          const T* pa = a + 2 * x * CH;
          const T* pb = b + 2 * x * CH;
          o[x * CH + c] = masked_mean_of<T>(pa[c], pa[CH + c], pb[c], pb[CH + c], m[0], m[1], m[2], m[3]);
        }
      }
      continue;
    }
    for (size_t x = 0; x < w; ++x) {
      bool m[4];
      bits(x, m);
      const T* pa = a + 2 * x * CH;
      const T* pb = b + 2 * x * CH;
      for (unsigned c = 0; c < CH; ++c)
        o[x * CH + c] = masked_mean_of<T>(pa[c], pa[CH + c], pb[c], pb[CH + c], m[0], m[1], m[2], m[3]);
    }
  }
}

void masked_mean(const Gan_Image* si, const Gan_Image* sm, Gan_Image* li, size_t first, size_t end) {
  with_elem_type(si->type, [&](auto t) {
    using T = decltype(t);
    switch (channels(si->format)) {
      case 1: masked_mean_rows<T, 1>(si, sm, li, first, end); break;
      case 2: masked_mean_rows<T, 2>(si, sm, li, first, end); break;
      case 3: masked_mean_rows<T, 3>(si, sm, li, first, end); break;
      default: masked_mean_rows<T, 4>(si, sm, li, first, end); break;
    }
  });
}

// One masked level's rows [first, end): its mask and its masked means, each row from the two
// rows below it only.
struct MaskedLevel {
  const Gan_Image* si;
  const Gan_Image* sm;
  Gan_Image* li;
  Gan_Image* lm;
  unsigned mask_rule;
};

void masked_level_rows(void* arg, size_t first, size_t end) {
  const auto* m = static_cast<const MaskedLevel*>(arg);
  for (size_t r = first; r < end; ++r)
    halve_mask_row(m->sm->row.b[2 * r], m->sm->row.b[2 * r + 1], m->sm->width, m->lm->row.b[r], m->lm->width,
                   m->mask_rule);
  masked_mean(m->si, m->sm, m->li, first, end);
}

[[gnu::always_inline]] inline void halve_pixels_impl(const Gan_Image* src, Gan_Image* dst) {
  // Round half up of sum / 4, i.e. floor((sum + 2) / 4); >> is a floor for signed sums as well.
  switch (src->type) {
    case GAN_UCHAR: halve_rows<uint8_t, int32_t>(src, dst, [](int32_t s) { return (uint8_t)((s + 2) >> 2); }); break;
    case GAN_USHORT: halve_rows<uint16_t, int32_t>(src, dst, [](int32_t s) { return (uint16_t)((s + 2) >> 2); }); break;
    case GAN_SHORT: halve_rows<int16_t, int32_t>(src, dst, [](int32_t s) { return (int16_t)((s + 2) >> 2); }); break;
    case GAN_INT: halve_rows<int32_t, int64_t>(src, dst, [](int64_t s) { return (int32_t)((s + 2) >> 2); }); break;
    case GAN_UINT: halve_rows<uint32_t, uint64_t>(src, dst, [](uint64_t s) { return (uint32_t)((s + 2) >> 2); }); break;
    case GAN_FLOAT: halve_rows<float, float>(src, dst, [](float s) { return s * 0.25f; }); break;
    case GAN_DOUBLE: halve_rows<double, double>(src, dst, [](double s) { return s * 0.25; }); break;
    case GAN_BOOL: {
      // Word-parallel OR of the 2x2 blocks; only source bits below 2 * width are ever consumed.
      const size_t sw = bool_words(src->width), dw = bool_words(dst->width);
      for (size_t r = 0; r < dst->height; ++r) {
        const Gan_BitWord* a = src->row.b[2 * r];
        const Gan_BitWord* b = src->row.b[2 * r + 1];
        Gan_BitWord* d = dst->row.b[r];
        for (size_t i = 0; i < dw; ++i) {
          Gan_BitWord lo = 2 * i < sw ? a[2 * i] | b[2 * i] : 0u;
          Gan_BitWord hi = 2 * i + 1 < sw ? a[2 * i + 1] | b[2 * i + 1] : 0u;
          d[i] = or_pairs(lo, hi);
        }
        clear_pad_bits(d, dst->width);
      }
      break;
    }
    default: break;
  }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define GAN_HALVE_AVX2 1
// Same integer and IEEE float arithmetic, wider registers.
__attribute__((target("avx2"))) void halve_pixels_avx2(const Gan_Image* src, Gan_Image* dst) {
  halve_pixels_impl(src, dst);
}
#endif

void halve_pixels(const Gan_Image* src, Gan_Image* dst) {
#ifdef GAN_HALVE_AVX2
  static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  if (avx2) {
    halve_pixels_avx2(src, dst);
    return;
  }
#endif
  halve_pixels_impl(src, dst);
}

bool check_mask(const char* func, const Gan_Mask1D* mask) {
  if (!mask || !mask->data.v || mask->size == 0 || (mask->type != GAN_FLOAT && mask->type != GAN_DOUBLE)) {
    gan_err_register_fresh(func, GAN_ERROR_ILLEGAL_ARGUMENT, F, __LINE__, "invalid mask");
    return false;
  }
  if (mask->size % 2 == 0) {
    gan_err_register_fresh(func, GAN_ERROR_ILLEGAL_ARGUMENT, F, __LINE__, "mask size must be odd");
    return false;
  }
  return true;
}

inline long edge_index(long i, long n, Gan_EdgeBehaviour edge) {
  if (i >= 0 && i < n) return i;
  if (edge == GAN_EDGE_BEHAVIOUR_REPEAT) return i < 0 ? 0 : n - 1;
  if (edge == GAN_EDGE_BEHAVIOUR_CIRCULAR) {
    long m = i % n;
    return m < 0 ? m + n : m;
  }
  return -1;  // expand: zero outside
}

// o[j] = sum over k of t[k] * p[k][j], accumulated from 0.0 in k order (the rounding every caller relies
// on). Blocks of outputs stay in registers across the taps instead of re-reading o once per tap. Explicit
// vectors: left alone, the compiler vectorises across taps and shuffles. V has L double lanes.
template <typename V, size_t L>
[[gnu::always_inline]] inline void fir_impl(const double* const* p, const double* t, size_t n, size_t m,
                                            double* __restrict o) {
  // Eight independent accumulators hide the add latency.
  constexpr size_t A = 8, B = A * L;
  size_t j = 0;
  for (; j + B <= m; j += B) {
    V acc[A];
    for (size_t a = 0; a < A; ++a) acc[a] = V{};
    for (size_t k = 0; k < n; ++k) {
      V tk;
      for (size_t l = 0; l < L; ++l) tk[l] = t[k];
      const double* q = p[k] + j;
      for (size_t a = 0; a < A; ++a) {
        V v;
        std::memcpy(&v, q + a * L, sizeof(V));
        acc[a] += tk * v;
      }
    }
    for (size_t a = 0; a < A; ++a) std::memcpy(o + j + a * L, &acc[a], sizeof(V));
  }
  for (; j < m; ++j) {
    double acc = 0.0;
    for (size_t k = 0; k < n; ++k) acc += t[k] * p[k][j];
    o[j] = acc;
  }
}

typedef double v2d __attribute__((vector_size(16)));

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define GAN_FIR_AVX 1
typedef double v4d __attribute__((vector_size(32)));
// Wider lanes only; no FMA, so every product and sum rounds exactly as in the baseline path.
__attribute__((target("avx"))) void fir_avx(const double* const* p, const double* t, size_t n, size_t m,
                                            double* __restrict o) {
  fir_impl<v4d, 4>(p, t, n, m, o);
}
#endif

void fir(const double* const* p, const double* t, size_t n, size_t m, double* __restrict o) {
#ifdef GAN_FIR_AVX
  static const bool avx = (__builtin_cpu_init(), __builtin_cpu_supports("avx"));
  if (avx) {
    fir_avx(p, t, n, m, o);
    return;
  }
#endif
  fir_impl<v2d, 2>(p, t, n, m, o);
}

// Fills padded column x (outside [0, W)) from the decoded interior `in`.
inline void fill_border(double* pad, const double* in, long x, long half, long W, unsigned ch,
                        Gan_EdgeBehaviour edge) {
  long i = edge_index(x, W, edge);
  for (unsigned c = 0; c < ch; ++c) pad[(x + half) * ch + c] = i >= 0 ? in[i * ch + c] : 0.0;
}

Gan_Image* convolve(const char* func, const Gan_Image* src, Gan_ImageChannelType channel, Gan_EdgeBehaviour edge,
                    const Gan_Mask1D* mask, Gan_Image* dest, bool along_x) {
  if (!check_image(func, src) || !check_mask(func, mask)) return nullptr;
  if (src->type == GAN_BOOL) {
    gan_err_register_fresh(func, GAN_ERROR_ILLEGAL_IMAGE_TYPE, F, __LINE__, "");
    return nullptr;
  }
  if (edge == GAN_EDGE_BEHAVIOUR_CLIP) {
    gan_err_register_fresh(func, GAN_ERROR_NOT_IMPLEMENTED, F, __LINE__, "clipping edge behaviour");
    return nullptr;
  }
  if (edge != GAN_EDGE_BEHAVIOUR_REPEAT && edge != GAN_EDGE_BEHAVIOUR_CIRCULAR && edge != GAN_EDGE_BEHAVIOUR_EXPAND) {
    gan_err_register_fresh(func, GAN_ERROR_ILLEGAL_TYPE, F, __LINE__, "edge behaviour");
    return nullptr;
  }
  unsigned ch = channels(src->format);
  // Channel selection: a mask of channels to filter; the others are copied.
  bool sel[4] = {false, false, false, false};
  int f = src->format;
  switch (channel) {
    case GAN_ALL_CHANNELS: for (unsigned c = 0; c < ch; ++c) sel[c] = true; break;
    case GAN_INTENSITY_CHANNEL:
      if (f <= 1) sel[0] = true;
      break;
    case GAN_RED_CHANNEL:
    case GAN_GREEN_CHANNEL:
    case GAN_BLUE_CHANNEL: {
      int k = channel - GAN_RED_CHANNEL;
      if (f == GAN_RGB_COLOUR_IMAGE || f == GAN_RGB_COLOUR_ALPHA_IMAGE) sel[k] = true;
      if (f == GAN_BGR_COLOUR_IMAGE || f == GAN_BGR_COLOUR_ALPHA_IMAGE) sel[2 - k] = true;
      break;
    }
    case GAN_ALPHA_CHANNEL:
      if (gan_image_format_has_alpha((Gan_ImageFormat)f)) sel[ch - 1] = true;
      break;
    case GAN_X_CHANNEL:
    case GAN_Y_CHANNEL:
    case GAN_Z_CHANNEL:
      if (f >= 6 && (unsigned)(channel - GAN_X_CHANNEL) < ch) sel[channel - GAN_X_CHANNEL] = true;
      break;
    default:
      gan_err_register_fresh(func, GAN_ERROR_ILLEGAL_TYPE, F, __LINE__, "channel");
      return nullptr;
  }
  if (!(sel[0] || sel[1] || sel[2] || sel[3])) {
    gan_err_register_fresh(func, GAN_ERROR_INCOMPATIBLE, F, __LINE__, "channel not in this format");
    return nullptr;
  }
  if (dest == src) {
    gan_err_register_fresh(func, GAN_ERROR_INCOMPATIBLE, F, __LINE__, "in-place convolution");
    return nullptr;
  }
  Gan_Image* out = dest;
  if (!out) {
    out = gan_image_form_gen(nullptr, src->format, src->type, src->height, src->width, 0, GAN_TRUE);
    if (!out) {
      gan_err_register(func, GAN_ERROR_FAILURE, F, __LINE__, "");
      return nullptr;
    }
  } else {
    if (!check_image(func, out)) return nullptr;
    if (out->format != src->format || out->type != src->type || out->height != src->height ||
        out->width != src->width) {
      gan_err_register_fresh(func, GAN_ERROR_INCOMPATIBLE, F, __LINE__, "destination differs from the source");
      return nullptr;
    }
  }
  const long n = mask->size, half = (n - 1) / 2;
  std::vector<double> taps(n);
  for (long k = 0; k < n; ++k) taps[k] = mask->type == GAN_FLOAT ? mask->data.f[k] : mask->data.d[k];
  const long W = src->width, H = src->height;
  if (W == 0 || H == 0) return out;
  bool all = true;
  for (unsigned c = 0; c < ch; ++c) all = all && sel[c];
  const size_t m = (size_t)W * ch;
  std::vector<const double*> ptr(n);
  std::vector<double> o(m);
  // Unselected channels keep the value at the output position; selected ones are filtered as if all were.
  auto keep_unselected = [&](const double* centre) {
    if (all) return;
    for (size_t j = 0; j < m; ++j)
      if (!sel[j % ch]) o[j] = centre[j];
  };
  if (along_x) {
    // One padded row per source row: the border handling happens once, not per tap.
    std::vector<double> pad((W + 2 * half) * ch);
    double* in = pad.data() + half * ch;
    for (long k = 0; k < n; ++k) ptr[k] = pad.data() + k * ch;
    for (long r = 0; r < H; ++r) {
      decode_row(src, r, 0, W, in);
      for (long x = -half; x < 0; ++x) fill_border(pad.data(), in, x, half, W, ch, edge);
      for (long x = W; x < W + half; ++x) fill_border(pad.data(), in, x, half, W, ch, edge);
      fir(ptr.data(), taps.data(), (size_t)n, m, o.data());
      keep_unselected(in);
      encode_row(out, r, 0, W, o.data());
    }
    return out;
  }
  // Along y: a ring of decoded rows, slot = source row mod n. Wrapped (circular) windows can map two
  // rows onto one slot; the later one then goes to a per-tap spare buffer.
  std::vector<std::vector<double>> ring(n, std::vector<double>(m));
  std::vector<std::vector<double>> spare(n);
  std::vector<long> tag(n, -1), claim(n, -1);
  std::vector<double> t(n);
  for (long y = 0; y < H; ++y) {
    size_t used = 0;
    const double* centre = nullptr;
    for (long k = 0; k < n; ++k) {
      long i = edge_index(y + k - half, H, edge);
      bool is_centre = k == half;
      if (!is_centre && (i < 0 || taps[k] == 0.0)) continue;
      long slot = i % n;
      const double* p;
      if (claim[slot] == y && tag[slot] != i) {
        if (spare[k].empty()) spare[k].resize(m);
        decode_row(src, i, 0, W, spare[k].data());
        p = spare[k].data();
      } else {
        if (tag[slot] != i) {
          decode_row(src, i, 0, W, ring[slot].data());
          tag[slot] = i;
        }
        claim[slot] = y;
        p = ring[slot].data();
      }
      if (is_centre) centre = p;
      if (i < 0 || taps[k] == 0.0) continue;
      ptr[used] = p;
      t[used] = taps[k];
      ++used;
    }
    fir(ptr.data(), t.data(), used, m, o.data());
    keep_unselected(centre);
    encode_row(out, y, 0, W, o.data());
  }
  return out;
}

}  // namespace

extern "C" {

Gan_Image* gan_image_halve_size(const Gan_Image* src, Gan_Image* dest) {
  if (!check_image(__func__, src)) return nullptr;
  size_t h = src->height / 2, w = src->width / 2;
  if (dest == src) {
    GAN_FRESH_MSG(F, GAN_ERROR_INCOMPATIBLE, "in-place halving");
    return nullptr;
  }
  Gan_Image* out = dest;
  if (!out) {
    out = gan_image_form_gen(nullptr, src->format, src->type, h, w, 0, GAN_TRUE);
    if (!out) {
      GAN_ADDED(F);
      return nullptr;
    }
  } else {
    if (!check_image(__func__, out)) return nullptr;
    if (out->format != src->format || out->type != src->type || out->height != h || out->width != w) {
      GAN_FRESH_MSG(F, GAN_ERROR_INCOMPATIBLE, "destination is not half the source");
      return nullptr;
    }
  }
  halve_pixels(src, out);
  return out;
}

Gan_Mask1D* gan_mask1D_form_gen(Gan_Mask1D* mask, Gan_MaskFormat format, Gan_Type type, void* data, unsigned size) {
  if ((type != GAN_FLOAT && type != GAN_DOUBLE) || format < GAN_MASK1D_SYMMETRIC || format > GAN_MASK1D_GENERIC) {
    GAN_FRESH(F, GAN_ERROR_ILLEGAL_TYPE);
    return nullptr;
  }
  if (size == 0 || size % 2 == 0 || size > GAN_IMAGE_MAX_DIM) {
    GAN_FRESH_MSG(F, GAN_ERROR_ILLEGAL_ARGUMENT, "mask size must be odd and positive");
    return nullptr;
  }
  Gan_Bool struct_alloc = GAN_FALSE;
  if (!mask) {
    mask = (Gan_Mask1D*)std::calloc(1, sizeof(Gan_Mask1D));
    if (!mask) {
      GAN_NOMEM(F, sizeof(Gan_Mask1D));
      return nullptr;
    }
    struct_alloc = GAN_TRUE;
  }
  mask->format = format;
  mask->type = type;
  mask->size = size;
  mask->struct_alloc = struct_alloc;
  if (data) {
    mask->data.v = data;
    mask->data_alloc = GAN_FALSE;
  } else {
    mask->data.v = std::calloc(size, gan_type_sizeof(type));
    if (!mask->data.v) {
      GAN_NOMEM(F, size * gan_type_sizeof(type));
      if (struct_alloc) std::free(mask);
      return nullptr;
    }
    mask->data_alloc = GAN_TRUE;
  }
  return mask;
}

void gan_mask1D_free(Gan_Mask1D* mask) {
  if (!mask) return;
  if (mask->data_alloc) std::free(mask->data.v);
  mask->data.v = nullptr;
  if (mask->struct_alloc) std::free(mask);
}

Gan_Mask1D* gan_gauss_mask_new(Gan_Type type, double sigma, unsigned size, double scale, void* data) {
  if (!(sigma >= 0.0) || !std::isfinite(sigma) || !std::isfinite(scale)) {
    GAN_FRESH_MSG(F, GAN_ERROR_ILLEGAL_ARGUMENT, "sigma must be finite and non-negative");
    return nullptr;
  }
  if (type != GAN_FLOAT && type != GAN_DOUBLE) {
    GAN_FRESH(F, GAN_ERROR_ILLEGAL_TYPE);
    return nullptr;
  }
  if (size == 0 || size % 2 == 0 || size > GAN_IMAGE_MAX_DIM) {
    GAN_FRESH_MSG(F, GAN_ERROR_ILLEGAL_ARGUMENT, "mask size must be odd and positive");
    return nullptr;
  }
  Gan_Mask1D* mask = gan_mask1D_form_gen(nullptr, GAN_MASK1D_SYMMETRIC, type, data, size);
  if (!mask) {
    GAN_ADDED(F);
    return nullptr;
  }
  long half = (long)(size - 1) / 2;
  std::vector<double> w(size);
  double sum = 0.0;
  for (long k = 0; k < (long)size; ++k) {
    double d = (double)(k - half);
    w[k] = sigma == 0.0 ? (k == half ? 1.0 : 0.0) : std::exp(-d * d / (2.0 * sigma * sigma));
    sum += w[k];
  }
  for (long k = 0; k < (long)size; ++k) {
    double v = w[k] * scale / sum;
    if (type == GAN_FLOAT)
      mask->data.f[k] = (float)v;
    else
      mask->data.d[k] = v;
  }
  return mask;
}

Gan_Image* gan_image_convolve1Dx_q(const Gan_Image* src, Gan_ImageChannelType channel, Gan_EdgeBehaviour edge,
                                   const Gan_Mask1D* mask, Gan_Image* dest) {
  return convolve(__func__, src, channel, edge, mask, dest, true);
}

Gan_Image* gan_image_convolve1Dy_q(const Gan_Image* src, Gan_ImageChannelType channel, Gan_EdgeBehaviour edge,
                                   const Gan_Mask1D* mask, Gan_Image* dest) {
  return convolve(__func__, src, channel, edge, mask, dest, false);
}

void gan_image_pyramid_free(Gan_ImagePyramid* pyramid, unsigned no_levels) {
  if (!pyramid) return;
  for (unsigned l = 0; l < no_levels; ++l) {
    if (pyramid[l].img_alloc) gan_image_free(pyramid[l].img);
    if (pyramid[l].mask_alloc) gan_image_free(pyramid[l].mask);
  }
  std::free(pyramid);
}

Gan_Bool gan_image_pyramid_build(Gan_Image* img, Gan_Image* mask, unsigned no_levels, Gan_PyramidFilter filter,
                                 unsigned mask_rule, Gan_ImagePyramid** pyramid, Gan_Image** img_buffers,
                                 Gan_Image** mask_buffers) {
  return gan_image_pyramid_build_rows(img, mask, no_levels, filter, mask_rule, pyramid, img_buffers, mask_buffers,
                                      nullptr, nullptr);
}

Gan_Bool gan_image_pyramid_build_rows(Gan_Image* img, Gan_Image* mask, unsigned no_levels, Gan_PyramidFilter filter,
                                      unsigned mask_rule, Gan_ImagePyramid** pyramid, Gan_Image** img_buffers,
                                      Gan_Image** mask_buffers, Gan_RowRunner runner, void* context) {
  if (!check_image(__func__, img)) return GAN_FALSE;
  if (!pyramid || no_levels == 0 || no_levels > 32) {
    GAN_FRESH(F, GAN_ERROR_ILLEGAL_ARGUMENT);
    return GAN_FALSE;
  }
  if (filter != GAN_PYRAMID_MEAN && filter != GAN_PYRAMID_MASKED_MEAN) {
    GAN_FRESH(F, GAN_ERROR_ILLEGAL_TYPE);
    return GAN_FALSE;
  }
  if (mask_rule < 1 || mask_rule > 4) {
    GAN_FRESH(F, GAN_ERROR_ILLEGAL_ARGUMENT);
    return GAN_FALSE;
  }
  if (mask) {
    if (!check_image(__func__, mask)) return GAN_FALSE;
    if (mask->type != GAN_BOOL || mask->height != img->height || mask->width != img->width) {
      GAN_FRESH_MSG(F, GAN_ERROR_INCOMPATIBLE, "mask must be boolean and of the image's size");
      return GAN_FALSE;
    }
  }
  if (img->type == GAN_BOOL) {
    GAN_FRESH(F, GAN_ERROR_ILLEGAL_IMAGE_TYPE);
    return GAN_FALSE;
  }
  if ((img->height >> (no_levels - 1)) == 0 || (img->width >> (no_levels - 1)) == 0) {
    GAN_FRESH_MSG(F, GAN_ERROR_INCOMPATIBLE, "too many levels for the image size");
    return GAN_FALSE;
  }
  auto* pyr = (Gan_ImagePyramid*)std::calloc(no_levels, sizeof(Gan_ImagePyramid));
  if (!pyr) {
    GAN_NOMEM(F, no_levels * sizeof(Gan_ImagePyramid));
    return GAN_FALSE;
  }
  pyr[0].img = img;
  pyr[0].mask = mask;
  for (unsigned l = 1; l < no_levels; ++l) {
    const Gan_Image* si = pyr[l - 1].img;
    const Gan_Image* sm = pyr[l - 1].mask;
    size_t h = si->height / 2, w = si->width / 2;
    Gan_Image* buf = img_buffers ? img_buffers[l] : nullptr;
    Gan_Image* li = buf ? gan_image_set_format_type_dims(buf, img->format, img->type, h, w, 0, GAN_TRUE)
                        : gan_image_form_gen(nullptr, img->format, img->type, h, w, 0, GAN_TRUE);
    if (!li) goto fail;
    pyr[l].img = li;
    pyr[l].img_alloc = buf ? GAN_FALSE : GAN_TRUE;
    li->offset_x = li->offset_y = 0;
    if (sm) {
      Gan_Image* mb = mask_buffers ? mask_buffers[l] : nullptr;
      Gan_Image* lm = mb ? gan_image_set_format_type_dims(mb, GAN_GREY_LEVEL_IMAGE, GAN_BOOL, h, w, 0, GAN_TRUE)
                         : gan_image_form_gen(nullptr, GAN_GREY_LEVEL_IMAGE, GAN_BOOL, h, w, 0, GAN_TRUE);
      if (!lm) goto fail;
      pyr[l].mask = lm;
      pyr[l].mask_alloc = mb ? GAN_FALSE : GAN_TRUE;
      lm->offset_x = lm->offset_y = 0;
      if (filter == GAN_PYRAMID_MASKED_MEAN) {
        MaskedLevel level{si, sm, li, lm, mask_rule};
        if (!runner) {
          masked_level_rows(&level, 0, h);
        } else if (!runner(context, masked_level_rows, &level, h)) {
          GAN_FRESH(F, GAN_ERROR_FAILURE);
          goto fail;
        }
        continue;
      }
      for (size_t r = 0; r < h; ++r)
        halve_mask_row(sm->row.b[2 * r], sm->row.b[2 * r + 1], sm->width, lm->row.b[r], w, mask_rule);
    }
    halve_pixels(si, li);
  }
  *pyramid = pyr;
  return GAN_TRUE;
fail:
  GAN_ADDED(F);
  gan_image_pyramid_free(pyr, no_levels);
  return GAN_FALSE;
}

}  // extern "C"
