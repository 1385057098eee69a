// Halving, 1-D masks and convolution, pyramids.
#include <cmath>
#include <cstdlib>
#include <vector>

#include "gan_image_core.h"

using namespace gan;

namespace {

const char* const F = "gandalf/filter";

// Sums each 2x2 block in S, then `finish` turns the sum into a T.
template <typename T, typename S, typename Fin>
void halve_rows(const Gan_Image* src, Gan_Image* dst, Fin finish) {
  size_t ch = channels(src->format);
  size_t n = dst->width * ch;
  for (size_t r = 0; r < dst->height; ++r) {
    const T* a = (const T*)src->row.v[2 * r];
    const T* b = (const T*)src->row.v[2 * r + 1];
    T* d = (T*)dst->row.v[r];
    for (size_t x = 0, i = 0; i < n; ++x) {
      const T* pa = a + 2 * x * ch;
      const T* pb = b + 2 * x * ch;
      for (size_t c = 0; c < ch; ++c, ++i) d[i] = finish((S)pa[c] + pa[c + ch] + pb[c] + pb[c + ch]);
    }
  }
}

// Floor division by 4 of sum + 2 (round half up), for signed sums too.
inline int64_t round4(int64_t s) {
  int64_t t = s + 2;
  return t >= 0 ? t / 4 : -((-t + 3) / 4);
}

void halve_pixels(const Gan_Image* src, Gan_Image* dst) {
  switch (src->type) {
    case GAN_UCHAR: halve_rows<uint8_t, int64_t>(src, dst, [](int64_t s) { return (uint8_t)round4(s); }); break;
    case GAN_USHORT: halve_rows<uint16_t, int64_t>(src, dst, [](int64_t s) { return (uint16_t)round4(s); }); break;
    case GAN_SHORT: halve_rows<int16_t, int64_t>(src, dst, [](int64_t s) { return (int16_t)round4(s); }); break;
    case GAN_INT: halve_rows<int32_t, int64_t>(src, dst, [](int64_t s) { return (int32_t)round4(s); }); break;
    case GAN_UINT: halve_rows<uint32_t, int64_t>(src, dst, [](int64_t s) { return (uint32_t)round4(s); }); break;
    case GAN_FLOAT: halve_rows<float, float>(src, dst, [](float s) { return s * 0.25f; }); break;
    case GAN_DOUBLE: halve_rows<double, double>(src, dst, [](double s) { return s * 0.25; }); break;
    case GAN_BOOL:
      for (size_t r = 0; r < dst->height; ++r) {
        const Gan_BitWord* a = src->row.b[2 * r];
        const Gan_BitWord* b = src->row.b[2 * r + 1];
        Gan_BitWord* d = dst->row.b[r];
        for (size_t x = 0; x < dst->width; ++x)
          set_bit(d, x, get_bit(a, 2 * x) || get_bit(a, 2 * x + 1) || get_bit(b, 2 * x) || get_bit(b, 2 * x + 1));
        clear_pad_bits(d, dst->width);
      }
      break;
    default: break;
  }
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
  if (along_x) {
    // One padded row per source row: the border handling happens once, not per tap.
    std::vector<double> in(W * ch), pad((W + 2 * half) * ch), o(W * ch);
    for (long r = 0; r < H; ++r) {
      decode_row(src, r, 0, W, in.data());
      for (long x = -half; x < W + half; ++x) {
        long i = edge_index(x, W, edge);
        for (unsigned c = 0; c < ch; ++c) pad[(x + half) * ch + c] = i >= 0 ? in[i * ch + c] : 0.0;
      }
      if (all) {
        // Tap-outer loops over contiguous memory (vectorises).
        const size_t m = (size_t)W * ch;
        std::fill(o.begin(), o.end(), 0.0);
        for (long k = 0; k < n; ++k) {
          const double t = taps[k];
          const double* p = &pad[(size_t)k * ch];
          for (size_t j = 0; j < m; ++j) o[j] += t * p[j];
        }
        encode_row(out, r, 0, W, o.data());
        continue;
      }
      for (long x = 0; x < W; ++x) {
        const double* p = &pad[x * ch];
        for (unsigned c = 0; c < ch; ++c) {
          if (!sel[c]) {
            o[x * ch + c] = in[x * ch + c];
            continue;
          }
          double acc = 0.0;
          for (long k = 0; k < n; ++k) acc += taps[k] * p[k * ch + c];
          o[x * ch + c] = acc;
        }
      }
      encode_row(out, r, 0, W, o.data());
    }
    return out;
  }
  // Along y: a ring of decoded rows; slot = source row mod n never collides inside one window.
  std::vector<std::vector<double>> ring(n, std::vector<double>(W * ch));
  std::vector<long> tag(n, -1);
  std::vector<double> o(W * ch);
  auto row_of = [&](long i) -> const double* {
    long slot = i % n;
    if (tag[slot] != i) {
      decode_row(src, i, 0, W, ring[slot].data());
      tag[slot] = i;
    }
    return ring[slot].data();
  };
  for (long y = 0; y < H; ++y) {
    for (size_t i = 0; i < o.size(); ++i) o[i] = 0.0;
    const double* centre = row_of(y);
    for (long x = 0; x < W; ++x)
      for (unsigned c = 0; c < ch; ++c)
        if (!sel[c]) o[x * ch + c] = centre[x * ch + c];
    for (long k = 0; k < n; ++k) {
      long i = edge_index(y + k - half, H, edge);
      if (i < 0 || taps[k] == 0.0) continue;
      const double* in = row_of(i);
      const double t = taps[k];
      if (all) {
        for (size_t j = 0; j < o.size(); ++j) o[j] += t * in[j];
      } else {
        for (long x = 0; x < W; ++x)
          for (unsigned c = 0; c < ch; ++c)
            if (sel[c]) o[x * ch + c] += t * in[x * ch + c];
      }
    }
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
      for (size_t r = 0; r < h; ++r) {
        const Gan_BitWord* a = sm->row.b[2 * r];
        const Gan_BitWord* b = sm->row.b[2 * r + 1];
        for (size_t x = 0; x < w; ++x) {
          unsigned cnt = get_bit(a, 2 * x) + get_bit(a, 2 * x + 1) + get_bit(b, 2 * x) + get_bit(b, 2 * x + 1);
          set_bit(lm->row.b[r], x, cnt >= mask_rule);
        }
        clear_pad_bits(lm->row.b[r], w);
      }
    }
    if (filter == GAN_PYRAMID_MEAN || !sm) {
      halve_pixels(si, li);
    } else {
      unsigned ch = channels(img->format);
      std::vector<double> a(si->width * ch), b(si->width * ch), o(w * ch);
      for (size_t r = 0; r < h; ++r) {
        decode_row(si, 2 * r, 0, si->width, a.data());
        decode_row(si, 2 * r + 1, 0, si->width, b.data());
        const Gan_BitWord* ma = sm->row.b[2 * r];
        const Gan_BitWord* mbw = sm->row.b[2 * r + 1];
        for (size_t x = 0; x < w; ++x) {
          bool m[4] = {get_bit(ma, 2 * x), get_bit(ma, 2 * x + 1), get_bit(mbw, 2 * x), get_bit(mbw, 2 * x + 1)};
          int cnt = m[0] + m[1] + m[2] + m[3];
          for (unsigned c = 0; c < ch; ++c) {
            double s = 0.0;
            if (m[0]) s += a[2 * x * ch + c];
            if (m[1]) s += a[(2 * x + 1) * ch + c];
            if (m[2]) s += b[2 * x * ch + c];
            if (m[3]) s += b[(2 * x + 1) * ch + c];
            o[x * ch + c] = cnt ? s / cnt : 0.0;
          }
        }
        encode_row(li, r, 0, w, o.data());
      }
    }
  }
  *pyramid = pyr;
  return GAN_TRUE;
fail:
  GAN_ADDED(F);
  gan_image_pyramid_free(pyr, no_levels);
  return GAN_FALSE;
}

}  // extern "C"
