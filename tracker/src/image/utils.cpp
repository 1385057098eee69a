/*
 * Builds a frame from a field by copying the outer field rows to the frame's edges and filling the
 * two rows between each pair of field neighbours with weighted mixes. A field of 3 rows is copied
 * into frame rows 0 and 5; field rows 0 and 1 give frame rows 1 and 2, and field rows 1 and 2 give
 * rows 3 and 4. With a mask the same steps run only inside its active window, and the destination
 * mask is filled in alongside the pixels.
 */
#include "image/utils.h"

static const char* const kFile = "image/utils";

void vGetImageWindow(Gan_ImageWindow* window, const Gan_Image* image)
{
    window->c0 = image->offset_x;
    window->r0 = image->offset_y;
    window->width = int32_t(image->width);
    window->height = int32_t(image->height);
}

namespace {

// Writes 0.75 P + 0.25 Q into frame row 2a+1 and 0.25 P + 0.75 Q into row 2a+2 at column x.
bool bInterpolatePair(const Gan_Image* src, Gan_Image* dst, int a, int x)
{
    Gan_Pixel P, Q, pf, qf, out;
    if (!gan_image_get_pix(src, unsigned(a), unsigned(x), &P) || !gan_image_get_pix(src, unsigned(a + 1), unsigned(x), &Q))
        return false;
    // Mixing is done in float, so the result is converted to the source type only once: values 100
    // and 200 mix to 125 for the upper row and 175 for the lower.
    if (!gan_image_convert_pixel(&P, src->format, GAN_FLOAT, &pf) || !gan_image_convert_pixel(&Q, src->format, GAN_FLOAT, &qf))
        return false;
    const unsigned channels = gan_image_format_channels(src->format);
    for (int k = 0; k < 2; ++k) {
        const float wp = k == 0 ? 0.75f : 0.25f, wq = 1.0f - wp;
        // Starting from pf keeps its format and type; only the channel values are replaced.
        Gan_Pixel mix = pf;
        for (unsigned c = 0; c < channels; ++c) mix.data.f[c] = wp * pf.data.f[c] + wq * qf.data.f[c];
        if (!gan_image_convert_pixel(&mix, src->format, src->type, &out)) return false;
        if (!gan_image_set_pix(dst, unsigned(2 * a + 1 + k), unsigned(x), &out)) return false;
    }
    return true;
}

bool bCopyPixel(const Gan_Image* src, int sr, Gan_Image* dst, int dr, int x)
{
    Gan_Pixel p;
    return gan_image_get_pix(src, unsigned(sr), unsigned(x), &p) && gan_image_set_pix(dst, unsigned(dr), unsigned(x), &p);
}

}  // namespace

Gan_Bool bDoubleHeightImage(Gan_Image* source, Gan_Image* sourceMask, Gan_Image* destination,
                            Gan_Image* destinationMask)
{
    static const char kName[] = "bDoubleHeightImage";
    // A source mask needs a destination mask to record validity in; without a source mask,
    // destinationMask is ignored. Source and destination must differ because the destination is
    // reshaped before the source is read.
    if (!source || !destination || (sourceMask && !destinationMask) || source == destination) {
        VEXA_TRACE_NEW(kName, GAN_ERROR_ILLEGAL_ARGUMENT, kFile);
        return GAN_FALSE;
    }
    const int H = vexa::imgH(source), W = vexa::imgW(source);
    if (sourceMask && (vexa::imgType(sourceMask) != vexa::kTypeBool || vexa::imgW(sourceMask) != W ||
                       vexa::imgH(sourceMask) != H)) {
        VEXA_TRACE_NEW(kName, GAN_ERROR_INCOMPATIBLE, kFile);
        return GAN_FALSE;
    }
    if (!vexa::imageFormOrReshape(destination, vexa::imgFormat(source), vexa::imgType(source), 2 * H, W)) {
        VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
        return GAN_FALSE;
    }
    // A range test, so it relies on the order of the format constants from grey to BGRA.
    const bool formatOk = vexa::imgFormat(source) >= vexa::kFormatGrey && vexa::imgFormat(source) <= vexa::kFormatBGRA;
    if (sourceMask) {
        // Cleared up front because the steps below only set bits.
        if (!vexa::imageFormOrReshape(destinationMask, vexa::kFormatGrey, vexa::kTypeBool, 2 * H, W) ||
            !gan_image_fill_zero(destinationMask)) {
            VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
            return GAN_FALSE;
        }
        // A reused temporary image must not carry an earlier frame's pixels into the invalid part.
        gan_image_fill_zero(destination);
        Gan_ImageWindow win;
        if (!gan_image_get_active_subwindow(sourceMask, GAN_BIT_ALIGNMENT, &win)) {
            VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
            return GAN_FALSE;
        }
        const int c0 = win.c0, r0 = win.r0, w = win.width, h = win.height;
        // Copies the masked pixels of source edge row sr to frame row dr.
        auto copyEdgeRow = [&](int sr, int dr) {
            for (int x = c0; x < c0 + w; ++x)
                if (vexa::bitGet(sourceMask, sr, x)) {
                    if (!bCopyPixel(source, sr, destination, dr, x)) return false;
                    vexa::bitSet(destinationMask, dr, x, true);
                }
            return true;
        };
        // A window that stops short of row 0 or row H - 1 has no valid pixels there, so that edge
        // copy is skipped. With H = 1 both copies read the same row and cover the whole frame.
        if (w > 0 && h > 0 && ((r0 == 0 && !copyEdgeRow(0, 0)) || (r0 + h == H && !copyEdgeRow(H - 1, 2 * H - 1)))) {
            VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
            return GAN_FALSE;
        }
        if (!formatOk) {
            VEXA_TRACE_NEW(kName, GAN_ERROR_ILLEGAL_IMAGE_FORMAT, kFile);
            return GAN_FALSE;
        }
        // Starts at r0 + h - 2 so that row a + 1 stays inside the window; fewer than two rows
        // means no interpolation.
        for (int a = r0 + h - 2; a >= r0; --a)
            for (int x = c0 + w - 1; x >= c0; --x) {
                if (!vexa::bitGet(sourceMask, a, x) || !vexa::bitGet(sourceMask, a + 1, x)) continue;
                if (!bInterpolatePair(source, destination, a, x)) {
                    VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
                    return GAN_FALSE;
                }
                vexa::bitSet(destinationMask, 2 * a + 1, x, true);
                vexa::bitSet(destinationMask, 2 * a + 2, x, true);
            }
        return GAN_TRUE;
    }
    // An empty field has no row H - 1 to copy.
    if (H > 0)
        for (int x = 0; x < W; ++x)
            if (!bCopyPixel(source, 0, destination, 0, x) || !bCopyPixel(source, H - 1, destination, 2 * H - 1, x)) {
                VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
                return GAN_FALSE;
            }
    if (!formatOk) {
        VEXA_TRACE_NEW(kName, GAN_ERROR_ILLEGAL_IMAGE_FORMAT, kFile);
        return GAN_FALSE;
    }
    for (int a = H - 2; a >= 0; --a)
        for (int x = W - 1; x >= 0; --x)
            if (!bInterpolatePair(source, destination, a, x)) {
                VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
                return GAN_FALSE;
            }
    return GAN_TRUE;
}
