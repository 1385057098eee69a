/*
 * Shrinks an image by one of three methods: plain halving, a Gaussian-weighted mean or a
 * windowed-sinc filter. The public entry point checks the request, finds or makes the destination
 * and hands both images to one method. The Gaussian path builds one set of taps per output row and
 * column and multiplies them pixel by pixel; the sinc path first gets a source whose size is an
 * even multiple of the destination's, then one square mask used at every output pixel. Both divide
 * by the weights that fell inside the source, so borders are not darkened. Failures return null
 * with a trace record.
 */
#include "image/downres.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <type_traits>
#include <vector>

#include <emmintrin.h>

static const char* const kFile = "image/downres";

// Builds the n Gaussian taps for each of m output positions along an axis of a source pixels. The
// taps are written into block, which stays the caller's even on failure and must hold n floats
// when m divides a, otherwise n * m. The result goes back through vFreeMasks with the same m,
// since entries may share one mask.
Gan_Mask1D** apCreateMasks(int n, int m, int a, float* block, float sigma)
{
    static const char kName[] = "apCreateMasks";
    if (n <= 0 || m <= 0 || a <= 0 || !block) {
        VEXA_TRACE_NEW(kName, GAN_ERROR_ILLEGAL_ARGUMENT, kFile);
        return nullptr;
    }
    // The tap at distance t is exp(-t * t / (2 * sigma * sigma)). A zero sigma, which the Gaussian
    // reduction passes for an axis that keeps its size, would divide by zero; b = 1 then still
    // gives weight 1 at distance 0.
    const float b = sigma != 0.0f ? 0.5f / (sigma * sigma) : 1.0f;
    auto tap = [b](float t) { return float(std::exp(-double(b * t * t))); };
    Gan_Mask1D** masks = static_cast<Gan_Mask1D**>(std::calloc(size_t(m), sizeof(Gan_Mask1D*)));
    if (!masks) {
        VEXA_TRACE_NEW_NUMBER(kName, GAN_ERROR_MALLOC_FAILED, kFile, size_t(m) * 8);
        return nullptr;
    }
    const int half = n / 2;
    // With a whole ratio, every output centre falls at the same place relative to the source
    // pixels, so one mask serves all positions.
    if (a % m == 0) {
        const int q = a / m;
        for (int j = 0; j < n; ++j) {
            // An odd ratio puts the output centre on a source pixel's centre, an even one on the
            // border between two. For q = 2 and n = 5 the distances are -1.5, -0.5, 0.5 and 1.5;
            // the fifth tap, at 2.5, has no partner on the other side and is zeroed to keep the
            // mask symmetric.
            if (q % 2 == 1) block[j] = tap(float(j - half));
            else block[j] = j == n - 1 ? 0.0f : tap(float(j - half) + 0.5f);
        }
        Gan_Mask1D* shared = gan_mask1D_form_gen(nullptr, GAN_MASK1D_GENERIC, GAN_FLOAT, block, unsigned(n));
        if (!shared) {
            std::free(masks);
            VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
            return nullptr;
        }
        for (int i = 0; i < m; ++i) masks[i] = shared;
        return masks;
    }
    // num / den is the output centre in source coordinates, k the source pixel holding it and f
    // its place within that pixel. For a = 5, m = 2, i = 0 the centre is 5/4, so k = 1 and f =
    // 0.25; the middle tap belongs to pixel 1, centred at 1.5, and gets distance 0.25. The
    // Gaussian loop computes the same k for its window, and the two must stay in step.
    for (int i = 0; i < m; ++i) {
        const long long num = (2LL * i + 1) * a, den = 2LL * m;
        const long long k = num / den;
        const float f = float(num) / float(den) - float(k);
        float* taps = block + size_t(i) * size_t(n);
        for (int j = 0; j < n; ++j) taps[j] = tap(float(j - half) + 0.5f - f);
        masks[i] = gan_mask1D_form_gen(nullptr, GAN_MASK1D_GENERIC, GAN_FLOAT, taps, unsigned(n));
        if (!masks[i]) {
            // Only the first i entries hold masks at this point, so just those are freed along
            // with the array.
            vFreeMasks(masks, i);
            VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
            return nullptr;
        }
    }
    return masks;
}

// Accepts a null array and null entries, so cleanup code can call it after a partial failure. The
// taps' block is not released here.
void vFreeMasks(Gan_Mask1D** masks, int m)
{
    if (!masks) return;
    for (int i = 0; i < m; ++i) {
        if (!masks[i]) continue;
        // A shared mask fills every entry and was already freed at i = 0; freeing it again for
        // each further entry would corrupt the heap.
        if (i > 0 && masks[i] == masks[0]) continue;
        gan_mask1D_free(masks[i]);
    }
    std::free(masks);
}

namespace {

// The range test relies on the numbering of the format constants: every code from kFormatRGB to
// kFormatBGRA passes. The fixed four-element accumulator and the channel switch further down
// depend on this filter.
bool servedFormat(int format)
{
    return format == vexa::kFormatGrey || (format >= vexa::kFormatRGB && format <= vexa::kFormatBGRA);
}

// The window reaches four sigmas each way, rounded to whole pixels, plus the middle tap, so the
// count is always odd: s = 1 gives 9 taps, s = 0.5 gives 5.
int tapCount(float s) { return 2 * int(std::floor(4.0f * s + 0.5f)) + 1; }

// Computes each output pixel as a direct two-dimensional weighted mean, the weight being row tap
// times column tap. Expects arguments already checked by pgiDownResImage. A failure inside the
// loops leaves dst partly written.
Gan_Image* pgiDownResImageGaussian(Gan_Image* src, Gan_Image* dst, float parameter)
{
    static const char kName[] = "pgiDownResImageGaussian";
    const int sh = vexa::imgH(src), sw = vexa::imgW(src), th = vexa::imgH(dst), tw = vexa::imgW(dst);
    if (!servedFormat(vexa::imgFormat(src))) {
        VEXA_TRACE_NEW(kName, GAN_ERROR_ILLEGAL_IMAGE_FORMAT, kFile);
        return nullptr;
    }
    // The parameter is a sigma in output pixels and is scaled here to source pixels: 0.5 with a
    // ratio of 2 gives sigma 1. An axis whose size does not change gets a single tap of weight 1
    // and is not smoothed.
    const float colSigma = sw != tw ? parameter * float(sw) / float(tw) : 0.0f;
    const float rowSigma = sh != th ? parameter * float(sh) / float(th) : 0.0f;
    // Written as negated comparisons so that a NaN is refused too. The limit also keeps the tap
    // count, about 8 * sigma, well within an int.
    if (!(colSigma < 1e6f) || !(rowSigma < 1e6f)) {
        VEXA_TRACE_NEW(kName, GAN_ERROR_ILLEGAL_ARGUMENT, kFile);
        return nullptr;
    }
    const int colTaps = sw != tw ? tapCount(colSigma) : 1;
    const int rowTaps = sh != th ? tapCount(rowSigma) : 1;
    float* colBlock = static_cast<float*>(std::malloc(size_t(tw) * size_t(colTaps) * sizeof(float)));
    float* rowBlock = static_cast<float*>(std::malloc(size_t(th) * size_t(rowTaps) * sizeof(float)));
    Gan_Mask1D** colMasks = colBlock ? apCreateMasks(colTaps, tw, sw, colBlock, colSigma) : nullptr;
    Gan_Mask1D** rowMasks = rowBlock ? apCreateMasks(rowTaps, th, sh, rowBlock, rowSigma) : nullptr;
    // Used on every way out after the allocations, and copes with whichever of them failed. The
    // masks go before the blocks in which their taps were written.
    auto release = [&]() {
        vFreeMasks(colMasks, tw);
        vFreeMasks(rowMasks, th);
        std::free(colBlock);
        std::free(rowBlock);
    };
    // The blocks are tested before the masks because a missing block also leaves its masks null;
    // only when both blocks exist does a null mask array mean that apCreateMasks failed and left
    // its own record.
    if (!colBlock || !rowBlock) {
        release();
        VEXA_TRACE_NEW(kName, GAN_ERROR_MALLOC_FAILED, kFile);
        return nullptr;
    }
    if (!colMasks || !rowMasks) {
        release();
        VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
        return nullptr;
    }
    gan_image_fill_zero(dst);
    const unsigned channels = gan_image_format_channels(src->format);
    for (int r = 0; r < th; ++r) {
        const int N = rowTaps, kr = int((2LL * r + 1) * sh / (2LL * th));
        // Cuts the window to rows that exist: tap i reads row kr - N / 2 + i. With N = 9 and kr =
        // 1, i starts at 3, which is row 0; with sh = 10 and kr = 8 it ends before 6, so the last
        // row read is 9. The columns are cut the same way.
        const int i0 = std::max(0, N / 2 - kr), i1 = std::min(N, sh + N / 2 - kr);
        const float* rtaps = rowMasks[r]->data.f;
        for (int c = 0; c < tw; ++c) {
            const int Nc = colTaps, kc = int((2LL * c + 1) * sw / (2LL * tw));
            const int j0 = std::max(0, Nc / 2 - kc), j1 = std::min(Nc, sw + Nc / 2 - kc);
            const float* ctaps = colMasks[c]->data.f;
            float acc[4] = {0, 0, 0, 0}, wsum = 0.0f;
            for (int i = i0; i < i1; ++i)
                for (int j = j0; j < j1; ++j) {
                    Gan_Pixel p, pf;
                    if (!gan_image_get_pix(src, unsigned(kr - N / 2 + i), unsigned(kc - Nc / 2 + j), &p) ||
                        !gan_image_convert_pixel(&p, src->format, GAN_FLOAT, &pf)) {
                        release();
                        VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
                        return nullptr;
                    }
                    const float w = rtaps[i] * ctaps[j];
                    for (unsigned k = 0; k < channels; ++k) acc[k] += w * pf.data.f[k];
                    wsum += w;
                }
            // With no positive weight there is nothing to divide by, and the pixel keeps the zero
            // from the initial fill.
            if (!(wsum > 0.0f)) continue;
            Gan_Pixel pf, out;
            gan_image_fill_zero_pixel(&pf, src->format, GAN_FLOAT);
            for (unsigned k = 0; k < channels; ++k) pf.data.f[k] = acc[k] / wsum;
            if (!gan_image_convert_pixel(&pf, src->format, src->type, &out) ||
                !gan_image_set_pix(dst, unsigned(r), unsigned(c), &out)) {
                release();
                VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
                return nullptr;
            }
        }
    }
    release();
    return dst;
}

// A unit value into an 8- or 16-bit pixel as floor(v * 2^bits), clamped; below 1 the product is
// non-negative, so truncation is its floor.
template <typename T>
inline void storeUnit(T* out, float v)
{
    // Clamping matters because sinc taps turn negative beyond f pixels from the centre, so a
    // weighted mean can leave the 0 to 1 range. Float pixels are stored unscaled and unclamped.
    if constexpr (std::is_same_v<T, uint8_t>) *out = v < 0.0f ? 0 : (v < 1.0f ? uint8_t(int(v * 256.0f)) : 255);
    else if constexpr (std::is_same_v<T, uint16_t>) *out = v < 0.0f ? 0 : (v < 1.0f ? uint16_t(int(v * 65536.0f)) : 65535);
    else *out = v;
}

// Brings a stored pixel to the unit scale on which the taps are summed. The 16-bit case divides by
// 65535 while storeUnit multiplies by 65536 and truncates, which still returns the same value:
// 32768 becomes about 32768.5 and is stored as 32768.
template <typename T>
inline float unitValue(T v)
{
    if constexpr (std::is_same_v<T, uint8_t>) return gan_uchar_to_float_table[v];
    else if constexpr (std::is_same_v<T, uint16_t>) return float(v) / 65535.0f;
    else return v;
}

// One output pixel of the sinc reduction, its window cut to the source.
template <typename T, int Channels>
inline void sincPixel(const Gan_Image* cropped, Gan_Image* dst, const float* taps, int c2, float interiorSum, int r,
                      int col, int top, int left, int i0, int i1)
{
    const int Wc = vexa::imgW(cropped);
    // A negative left means the window begins before the source: at left = -3 the first three taps
    // are skipped. The caller has cut i0 and i1 likewise for the rows.
    const int j0 = std::max(0, -left), j1 = std::min(c2, Wc - left);
    float acc[Channels] = {}, wsum = 0.0f;
    const bool whole = i0 == 0 && i1 == c2 && j0 == 0 && j1 == c2;
    for (int i = i0; i < i1; ++i) {
        const T* src = vexa::row<T>(cropped, top + i) + size_t(left) * Channels;
        const float* trow = taps + size_t(i) * size_t(c2);
        for (int j = j0; j < j1; ++j) {
            const float w = trow[j];
            for (int k = 0; k < Channels; ++k) acc[k] += w * unitValue<T>(src[size_t(j) * Channels + k]);
            if (!whole) wsum += w;
        }
    }
    if (whole) wsum = interiorSum;
    if (!(wsum > 0.0f)) return;
    T* out = vexa::row<T>(dst, r) + size_t(col) * Channels;
    for (int k = 0; k < Channels; ++k) storeUnit<T>(out + k, acc[k] / wsum);
}

// The windowed-sinc reduction of cropped into dst with the c2 x c2 taps (row-major). Every output
// pixel sums its taps in row-major order, so a window wholly inside the source reuses the one
// precomputed weight sum, which is the sum the per-pixel loop would form.
template <typename T, int Channels>
void sincRows(const Gan_Image* cropped, Gan_Image* dst, const float* taps, int f, int c2)
{
    const int Hc = vexa::imgH(cropped), Wc = vexa::imgW(cropped);
    const int th = vexa::imgH(dst), tw = vexa::imgW(dst);
    // Shifts the window so that it is centred on the f x f block of its output pixel. For f = 4
    // and c2 = 8 the shift is -2: output 0 reads source pixels -2 to 5, centred on the middle of
    // pixels 0 to 3. Both f and c2 are even here, so the halves are exact.
    const int o = f / 2 - c2 / 2;
    float interiorSum = 0.0f;
    for (int i = 0; i < c2 * c2; ++i) interiorSum += taps[i];
    for (int r = 0; r < th; ++r) {
        const int top = r * f + o;
        const int i0 = std::max(0, -top), i1 = std::min(c2, Hc - top);
        const bool rowWhole = i0 == 0 && i1 == c2;
        for (int col = 0; col < tw;) {
            const int left = col * f + o;
            if constexpr (Channels == 1) {
                // Eight whole windows of a row at once, each lane summing in the per-pixel order.
                if (rowWhole && col + 8 <= tw && left >= 0 && left + 7 * f + c2 <= Wc) {
                    // a gathers outputs col to col + 3 and b the next four; neighbouring lanes
                    // read source pixels f apart under the same tap.
                    __m128 a = _mm_setzero_ps(), b = _mm_setzero_ps();
                    for (int i = 0; i < c2; ++i) {
                        const T* src = vexa::row<T>(cropped, top + i) + left;
                        const float* trow = taps + size_t(i) * size_t(c2);
                        for (int j = 0; j < c2; ++j) {
                            const __m128 w = _mm_set1_ps(trow[j]);
                            const T* p = src + j;
                            a = _mm_add_ps(a, _mm_mul_ps(w, _mm_setr_ps(unitValue<T>(p[0]), unitValue<T>(p[f]),
                                                                         unitValue<T>(p[2 * f]), unitValue<T>(p[3 * f]))));
                            b = _mm_add_ps(b, _mm_mul_ps(w, _mm_setr_ps(unitValue<T>(p[4 * f]), unitValue<T>(p[5 * f]),
                                                                         unitValue<T>(p[6 * f]), unitValue<T>(p[7 * f]))));
                        }
                    }
                    if (interiorSum > 0.0f) {
                        alignas(16) float sums[8];
                        _mm_store_ps(sums, a);
                        _mm_store_ps(sums + 4, b);
                        T* out = vexa::row<T>(dst, r) + col;
                        for (int k = 0; k < 8; ++k) storeUnit<T>(out + k, sums[k] / interiorSum);
                    }
                    col += 8;
                    continue;
                }
            }
            sincPixel<T, Channels>(cropped, dst, taps, c2, interiorSum, r, col, top, left, i0, i1);
            ++col;
        }
    }
}

// Turns the run-time channel count into a template argument. Everything but 1 and 3 is handled as
// 4, so the format must have passed servedFormat first.
template <typename T>
void sincRowsTyped(const Gan_Image* cropped, Gan_Image* dst, const float* taps, int f, int c2, int channels)
{
    switch (channels) {
    case 1: sincRows<T, 1>(cropped, dst, taps, f, c2); break;
    case 3: sincRows<T, 3>(cropped, dst, taps, f, c2); break;
    default: sincRows<T, 4>(cropped, dst, taps, f, c2); break;
    }
}

// Runs the sinc reduction: crop if needed, build the mask, then filter. dst is zeroed before the
// format and type are checked, so a refusal there has already cleared it.
Gan_Image* pgiDownResImageSinc(Gan_Image* src, Gan_Image* dst, float diameter)
{
    static const char kName[] = "pgiDownResImageSinc";
    Gan_Image* cropped = pgiResampledSincImage(src, dst);
    if (!cropped) {
        VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
        return nullptr;
    }
    Gan_Matrix_f* mask = pResampledSincMask(cropped, dst, diameter);
    auto release = [&]() {
        if (mask) gan_matf_free(mask);
        // cropped may be src itself, which belongs to the caller; only a separately extracted
        // image is freed.
        if (cropped != src) gan_image_free(cropped);
    };
    if (!mask) {
        release();
        VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
        return nullptr;
    }
    gan_image_fill_zero(dst);
    const int format = vexa::imgFormat(cropped), type = vexa::imgType(cropped);
    if (!servedFormat(format)) {
        release();
        VEXA_TRACE_NEW(kName, GAN_ERROR_ILLEGAL_IMAGE_FORMAT, kFile);
        return nullptr;
    }
    if (type != vexa::kTypeFloat && type != vexa::kTypeUShort && type != vexa::kTypeUChar) {
        release();
        VEXA_TRACE_NEW(kName, GAN_ERROR_ILLEGAL_IMAGE_TYPE, kFile);
        return nullptr;
    }
    const int channels = int(gan_image_format_channels(cropped->format));
    // One factor serves both axes, because pgiResampledSincImage refuses a source whose two ratios
    // differ.
    const int f = vexa::imgH(cropped) / vexa::imgH(dst), c2 = int(mask->rows);
    std::vector<float> taps(size_t(c2) * size_t(c2));
    // The matrix keeps its elements column by column, whereas the filter loops walk the taps row
    // by row.
    for (int i = 0; i < c2; ++i)
        for (int j = 0; j < c2; ++j) taps[size_t(i) * size_t(c2) + size_t(j)] = mask->data[size_t(j) * mask->rows + size_t(i)];
    switch (type) {
    case vexa::kTypeUChar: sincRowsTyped<uint8_t>(cropped, dst, taps.data(), f, c2, channels); break;
    case vexa::kTypeUShort: sincRowsTyped<uint16_t>(cropped, dst, taps.data(), f, c2, channels); break;
    default: sincRowsTyped<float>(cropped, dst, taps.data(), f, c2, channels); break;
    }
    release();
    return dst;
}

}  // namespace

// Returns the source itself when both sizes divide evenly, otherwise a centred crop that the
// caller must free; comparing the result with source tells which.
Gan_Image* pgiResampledSincImage(Gan_Image* source, Gan_Image* destination)
{
    static const char kName[] = "pgiResampledSincImage";
    const int W = vexa::imgW(source), H = vexa::imgH(source), w = vexa::imgW(destination), h = vexa::imgH(destination);
    if (w <= 0 || h <= 0) {
        VEXA_TRACE_NEW(kName, GAN_ERROR_INCOMPATIBLE, kFile);
        return nullptr;
    }
    Gan_Image* view = source;
    int Wc = W, Hc = H;
    if (W % w != 0 || H % h != 0) {
        // Keeps the largest multiple of twice the output size. For W = 645 and w = 160 that is
        // 640, and the crop starts at column 2. Both axes are recomputed even if only one did not
        // divide.
        Wc = (W / (2 * w)) * (2 * w);
        Hc = (H / (2 * h)) * (2 * h);
        if (Wc == 0 || Hc == 0) {
            VEXA_TRACE_NEW(kName, GAN_ERROR_INCOMPATIBLE, kFile);
            return nullptr;
        }
        view = gan_image_extract_q(source, unsigned((H - Hc) / 2), unsigned((W - Wc) / 2), unsigned(Hc), unsigned(Wc),
                                   source->format, source->type, GAN_FALSE, nullptr);
        if (!view) {
            VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
            return nullptr;
        }
    }
    // The filter needs the same even ratio on both axes. A source 480 wide for an output of 160
    // divides evenly, so it is not cropped, but its ratio of 3 is refused here.
    if (Wc % (2 * w) != 0 || Hc % (2 * h) != 0 || Wc / w != Hc / h) {
        if (view != source) gan_image_free(view);
        VEXA_TRACE_NEW(kName, GAN_ERROR_INCOMPATIBLE, kFile);
        return nullptr;
    }
    return view;
}

// Builds the square filter of side 2 * c, whose taps sample the sinc at the distance of each pixel
// centre from the window's centre. The taps are not normalised; the reduction divides by their
// sum. The caller frees the matrix.
Gan_Matrix_f* pResampledSincMask(Gan_Image* source, Gan_Image* destination, float diameter)
{
    static const char kName[] = "pResampledSincMask";
    const int f = vexa::imgH(source) / vexa::imgH(destination);
    const float halfExtent = diameter * 0.5f + 0.5f;
    // Windows beyond the source are meaningless; this also bounds the allocation.
    if (!(std::isfinite(diameter)) || f <= 0 || halfExtent > float(vexa::imgH(source) + vexa::imgW(source))) {
        VEXA_TRACE_NEW(kName, GAN_ERROR_ILLEGAL_ARGUMENT, kFile);
        return nullptr;
    }
    // Diameter 8 gives a half extent of 4.5, so c = 4 and an 8 x 8 mask. Below diameter 1, c is 0
    // and the empty matrix is returned without entering the loops.
    const int c = halfExtent > 0.0f ? int(std::floor(halfExtent)) : 0;
    Gan_Matrix_f* M = gan_matf_alloc(size_t(2 * c), size_t(2 * c));
    if (!M) {
        VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
        return nullptr;
    }
    if (c <= 0) return M;
    // Equals pi / f, which puts the sinc's first zero f source pixels from the centre.
    const double omega = double(0.5f / float(f)) * 2.0 * M_PI;
    for (int i = 0; i < 2 * c; ++i)
        for (int j = 0; j < 2 * c; ++j) {
            // The half-pixel offsets keep rho at 0.7 or more, so the division below never meets
            // zero.
            const float di = float(i - c) + 0.5f, dj = float(j - c) + 0.5f;
            const float u = di * di;
            const float rho = std::sqrt(dj * dj + u);
            float value = float(std::sin(double(rho) * omega)) / rho;
            const float B = 2.0f * rho / diameter;
            // A Blackman window over the radius: 1 at the centre, falling to 0.42 - 0.5 + 0.08 = 0
            // at half the diameter. Taps farther out, such as the corners of the square, are set
            // to zero, which makes the support round.
            if (B < 1.0f)
                value *= float(std::cos(M_PI * double(B))) * 0.5f + 0.42f + float(std::cos(2.0 * M_PI * double(B))) * 0.08f;
            else
                value = 0.0f;
            M->data[size_t(j) * M->rows + size_t(i)] = value;
        }
    return M;
}

// The parameter is the Gaussian's sigma in output pixels or the sinc's diameter in source pixels;
// halving ignores it. A given destination must already have the requested size and the source's
// format and type, and is returned on success; with none given, the caller owns the new image.
Gan_Image* pgiDownResImage(Gan_Image* source, int height, int width, int method, Gan_Image* destination,
                           float parameter)
{
    static const char kName[] = "pgiDownResImage";
    if (!source || height <= 0 || width <= 0 || height > vexa::imgH(source) || width > vexa::imgW(source)) {
        VEXA_TRACE_NEW(kName, GAN_ERROR_INCOMPATIBLE, kFile);
        return nullptr;
    }
    if (method != DOWNRES_HALVE && method != DOWNRES_GAUSSIAN && method != DOWNRES_SINC) {
        VEXA_TRACE_NEW(kName, GAN_ERROR_ILLEGAL_TYPE, kFile);
        return nullptr;
    }
    if (method == DOWNRES_GAUSSIAN && !(parameter >= 0.0f && parameter < 1e5f)) {
        VEXA_TRACE_NEW(kName, GAN_ERROR_ILLEGAL_ARGUMENT, kFile);
        return nullptr;
    }
    if (method == DOWNRES_HALVE) {
        const int l = vexa::imgW(source) / width;
        // Checks both axes for an exact factor of 2. Integer division alone would let 641 to 320
        // through, as l is 2 there, but 320 * 2 is not 641.
        if (vexa::imgW(source) != width * l || vexa::imgH(source) != height * l || l != 2) {
            VEXA_TRACE_NEW(kName, GAN_ERROR_INCOMPATIBLE, kFile);
            return nullptr;
        }
    }
    Gan_Image* dst = destination;
    if (!dst) {
        dst = vexa::imageFormOrReshape(nullptr, vexa::imgFormat(source), vexa::imgType(source), height, width);
        if (!dst) {
            VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
            return nullptr;
        }
    } else if (dst->format != source->format || dst->type != source->type || vexa::imgW(dst) != width ||
               vexa::imgH(dst) != height || dst == source) {
        VEXA_TRACE_NEW(kName, GAN_ERROR_INCOMPATIBLE, kFile);
        return nullptr;
    }
    Gan_Image* result = nullptr;
    switch (method) {
    case DOWNRES_SINC: result = pgiDownResImageSinc(source, dst, parameter); break;
    case DOWNRES_GAUSSIAN: result = pgiDownResImageGaussian(source, dst, parameter); break;
    default:
        result = gan_image_halve_size(source, dst);
        if (!result) VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
        break;
    }
    // Only an image allocated here is freed on failure; the caller's destination remains theirs.
    if (!result && dst != destination) gan_image_free(dst);
    return result;
}
