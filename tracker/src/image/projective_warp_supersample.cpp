/*
 * Warps a source image into a window of the result image, pixel by pixel, keeping track of how
 * much of each pixel is covered. For each destination pixel, run() calls warpPixel, which maps the
 * pixel centre into the source, gathers a weighted sum there and hands sum and weight to
 * writePixel for normalising and writing. Positions are absolute image coordinates until an
 * image's offset is subtracted to index it. A Step value carries the outcome back to run(), which
 * alone decides whether to count the pixel, clear its mask entry or abort. The cameras' position
 * states persist between pixels, so the order of visiting matters.
 */
#include "image/projective_warp_supersample.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

static const char* const kFile = "image/projective_warp";

namespace {

// Upper limit on the samples kept for one pixel, which bounds time and memory when the ellipse is
// large or the sample step small.
constexpr int kMaxBlurSamples = 20000;

// A range test, so it depends on the colour formats being consecutive in the library's
// enumeration.
bool isColour(int f) { return f >= GAN_RGB_COLOUR_IMAGE && f <= GAN_BGR_COLOUR_ALPHA_IMAGE; }
bool isBGR(int f) { return f == GAN_BGR_COLOUR_IMAGE || f == GAN_BGR_COLOUR_ALPHA_IMAGE; }

// Picks the format in which sums are formed. Equal formats are kept; otherwise alpha wins over no
// alpha and colour over grey, so a grey source with an RGB-alpha result works in RGB-alpha. Two
// different formats without a colour one among them give plain RGB.
Gan_ImageFormat workingFormat(Gan_ImageFormat s, Gan_ImageFormat r)
{
    if (s == r) return s;
    if (s == GAN_RGB_COLOUR_ALPHA_IMAGE || r == GAN_RGB_COLOUR_ALPHA_IMAGE) return GAN_RGB_COLOUR_ALPHA_IMAGE;
    if (s == GAN_BGR_COLOUR_ALPHA_IMAGE || r == GAN_BGR_COLOUR_ALPHA_IMAGE) return GAN_BGR_COLOUR_ALPHA_IMAGE;
    if (s == GAN_BGR_COLOUR_IMAGE || r == GAN_BGR_COLOUR_IMAGE) return GAN_BGR_COLOUR_IMAGE;
    return GAN_RGB_COLOUR_IMAGE;
}

// Lanes that hold colour, leaving alpha out: 1 for the grey formats, 3 otherwise.
int colourLanes(int f) { return f == GAN_GREY_LEVEL_IMAGE || f == GAN_GREY_LEVEL_ALPHA_IMAGE ? 1 : 3; }

// Row and column are indices into the image, with its offset already subtracted. Callers check the
// range first, because a negative index would turn into a huge unsigned one.
bool readWorking(const Gan_Image* img, int r, int c, Gan_ImageFormat wf, Gan_Pixel* out)
{
    Gan_Pixel p;
    return gan_image_get_pix(img, unsigned(r), unsigned(c), &p) && gan_image_convert_pixel(&p, wf, GAN_FLOAT, out);
}

// A mask entry that cannot be read or converted counts as 0, that is, as not covered.
float maskValue(const Gan_Image* m, int r, int c)
{
    Gan_Pixel p, g;
    if (!gan_image_get_pix(m, unsigned(r), unsigned(c), &p) ||
        !gan_image_convert_pixel(&p, GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, &g))
        return 0.0f;
    return g.data.f[0];
}

// Takes absolute coordinates. A null mask or a position outside it is ignored, so run() can call
// this for a skipped pixel without checking.
void clearBit(Gan_Image* resultMask, int x, int y)
{
    if (!resultMask) return;
    const int c = x - resultMask->offset_x, r = y - resultMask->offset_y;
    if (c >= 0 && r >= 0 && c < int(resultMask->width) && r < int(resultMask->height))
        gan_image_set_pix_zero(resultMask, unsigned(r), unsigned(c));
}

// What became of one destination pixel.
enum class Step { Go, Skip, SkipAndClear, Fail };

constexpr char kWarpName[] = "bImageProjectiveWarp";

// One supersampled warp: the call's constants, the cameras' position states and the blur
// footprint's sample buffers, reused from pixel to pixel.
struct Supersampler {
    SupersampleContext* ctx;
    const ProjectiveWarpOptions& opt;
    Gan_Image* source;
    Gan_Image* result;
    Gan_ImageFormat wf;
    // lanes counts the channels of wf including alpha; colour counts those without it.
    int lanes, colour;
    bool sourceAlpha, sourceEquirect, destEquirect;
    // The mapping kind used for the blur Jacobian. It is forced to identity for an equirectangular
    // source, where the matrix alone does not describe the mapping.
    int sampleKind;
    float zhD, zhS;
    int sw, sh;
    // Sample positions in absolute source coordinates and their weights. The three run in
    // parallel, one entry per sample.
    std::vector<float> sx, sy, sweight;
    Gan_PositionState_f destState{}, sourceState{};
    int written = 0;

    // Members are initialised in declaration order, and several initialisers read earlier members:
    // wf needs source and result, lanes and colour need wf, sampleKind needs sourceEquirect.
    // Reordering the declarations would read unset values. The options are held by reference and
    // must outlive this object.
    explicit Supersampler(SupersampleContext* c)
        : ctx(c), opt(*c->options), source(c->source), result(c->result),
          wf(workingFormat(source->format, result->format)), lanes(int(gan_image_format_channels(wf))),
          colour(colourLanes(int(wf))), sourceAlpha(opt.useAlpha && gan_image_has_alpha_channel(source)),
          sourceEquirect(c->sourceCamera->type == GAN_EQUIRECTANGULAR_CAMERA),
          destEquirect(c->destCamera->type == GAN_EQUIRECTANGULAR_CAMERA),
          sampleKind(sourceEquirect ? PROJECTIVE_WARP_IDENTITY : c->kind), zhD(c->destCamera->zh),
          zhS(c->sourceCamera->zh), sw(int(source->width)), sh(int(source->height))
    {
        if (opt.blurCovariance) {
            sx.reserve(1024), sy.reserve(1024), sweight.reserve(1024);
        }
    }

    // Returns Step::Fail so that a caller can register the error and leave in one statement.
    Step fail(int code, int line)
    {
        gan_err_register_fresh(kWarpName, code, kFile, line, "");
        return Step::Fail;
    }

    // Unknown weightings would normalise by a zero sum; the covariance image must be float with
    // three components and the sample step positive.
    bool optionsValid()
    {
        if (opt.blurCovariance && opt.sampleWeighting != 0 && opt.sampleWeighting != 1) {
            fail(GAN_ERROR_ILLEGAL_TYPE, __LINE__);
            return false;
        }
        // Written as a negated comparison so that a NaN step is refused too. A zero step would
        // keep the grid loops in footprintSamples from ending.
        if (opt.blurCovariance &&
            (opt.blurCovariance->type != GAN_FLOAT || gan_image_format_channels(opt.blurCovariance->format) < 3 ||
             !(opt.sampleStep > 0.0))) {
            fail(GAN_ERROR_INCOMPATIBLE, __LINE__);
            return false;
        }
        return true;
    }

    // Source position of the destination pixel centre after the displacement.
    Step mapPixel(int x, int y, float* s_x, float* s_y)
    {
        float px = float(x) + 0.5f, py = float(y) + 0.5f;
        if (opt.displacement) {
            const Gan_Image* d = opt.displacement;
            // The displacement image has its own offset, and pixels outside it are not displaced.
            // Each pixel holds an x, y pair side by side, so column 3 reads entries 6 and 7 of the
            // row.
            const int c = x - d->offset_x, r = y - d->offset_y;
            if (c >= 0 && r >= 0 && c < int(d->width) && r < int(d->height)) {
                switch (d->type) {
                case GAN_INT: px += float(d->row.i[r][2 * c]), py += float(d->row.i[r][2 * c + 1]); break;
                case GAN_FLOAT: px += d->row.f[r][2 * c], py += d->row.f[r][2 * c + 1]; break;
                case GAN_DOUBLE: px += float(d->row.d[r][2 * c]), py += float(d->row.d[r][2 * c + 1]); break;
                default: return fail(GAN_ERROR_ILLEGAL_IMAGE_TYPE, __LINE__);
                }
            }
        }
        const Gan_Matrix33_f& M = ctx->M;
        // The closed forms apply M to (px, py, zhD) and rescale to the source's zh. With an
        // identity M, zhD 1 and zhS 2, an affine px of 10.5 lands at 21.
        if (ctx->kind == PROJECTIVE_WARP_IDENTITY) {
            *s_x = px, *s_y = py;
        } else if (ctx->kind == PROJECTIVE_WARP_AFFINE) {
            *s_x = (M.xx * px + M.xy * py + M.xz * zhD) * zhS / zhD;
            *s_y = (M.yx * px + M.yy * py + M.yz * zhD) * zhS / zhD;
        } else if (ctx->linear == 1) {
            // w may be zero here; the resulting infinity or NaN is caught by the finiteness test
            // at the end.
            const float w = M.zx * px + M.zy * py + M.zz * zhD;
            *s_x = (M.xx * px + M.xy * py + M.xz * zhD) * zhS / w;
            *s_y = (M.yx * px + M.yy * py + M.yz * zhD) * zhS / w;
        } else {
            // General cameras: the pixel is turned into a point free of the destination camera's
            // distortion, moved by M, then put through the source camera's model. The position
            // states are passed in and updated along the way.
            Gan_Vector3_f in{px, py, zhD}, pt;
            int code = 0;
            Gan_Bool ok = destEquirect
                              ? gan_cameraf_backproject_point_gen(ctx->destCamera, &in, &pt, &destState, &code)
                              : gan_cameraf_remove_distortion_gen(ctx->destCamera, &in, &pt, &destState, &code);
            if (!ok) {
                // A point outside the camera's range costs only this pixel, while other camera
                // errors end the whole warp.
                if (code == GAN_ERROR_OUTSIDE_CAMERA) return Step::SkipAndClear;
                return fail(code ? code : GAN_ERROR_FAILURE, __LINE__);
            }
            Gan_Vector3_f q;
            gan_mat33f_multv3f_q(&M, &pt, &q);
            // A float sum can cancel to exactly zero, so the depth is computed again in double
            // before the source camera uses it.
            if (q.z == 0.0f) {
                const double qz = double(M.zx) * pt.x + double(M.zy) * pt.y + double(M.zz) * pt.z;
                q.z = float(qz);
            }
            Gan_Vector3_f sp;
            code = 0;
            ok = sourceEquirect
                     ? gan_cameraf_project_point_gen(ctx->sourceCamera, &q, &sp, &sourceState, nullptr, nullptr, &code)
                     : gan_cameraf_add_distortion_gen(ctx->sourceCamera, &q, &sp, &sourceState, &code);
            if (!ok) {
                if (code == GAN_ERROR_OUTSIDE_CAMERA) return Step::SkipAndClear;
                return fail(code ? code : GAN_ERROR_FAILURE, __LINE__);
            }
            *s_x = sp.x, *s_y = sp.y;
        }
        // The mapped position is converted to int later, which is undefined for NaN or values
        // beyond the int range; 1e9 lies below the 32-bit limit of about 2.1e9.
        if (!std::isfinite(*s_x) || !std::isfinite(*s_y) || std::fabs(*s_x) > 1e9f || std::fabs(*s_y) > 1e9f)
            return Step::SkipAndClear;
        return Step::Go;
    }

    // Mixed bilinear: the four neighbours weighted by position, source mask and (when used) alpha.
    Step mixBilinear(float s_x, float s_y, Gan_Pixel* T, float* W)
    {
        // Pixel centres lie at half-integers, so taking off 0.5 makes a whole number mean exactly
        // on a centre.
        const float fx = s_x - float(source->offset_x) - 0.5f, fy = s_y - float(source->offset_y) - 0.5f;
        // Floor by truncation: -0.3 gives -1. An exact -1.0 gives -2, but then a is 1 and the
        // weight falls on column -1, so the sum is the same.
        const int c0 = fx >= 0 ? int(fx) : -int(-fx) - 1, r0 = fy >= 0 ? int(fy) : -int(-fy) - 1;
        // Index -1 is still allowed because its right or lower neighbour is row or column 0;
        // likewise the last index still has one neighbour inside.
        if (r0 < -1 || c0 < -1 || r0 >= sh || c0 >= sw) return Step::SkipAndClear;
        const float a = fx - float(c0), b = fy - float(r0);
        // Order is upper left, upper right, lower left, lower right. For a = 0.25 and b = 0.5 the
        // weights are 0.375, 0.125, 0.375 and 0.125.
        const float wts[4] = {(1 - a) * (1 - b), a * (1 - b), (1 - a) * b, a * b};
        const int rr[4] = {r0, r0, r0 + 1, r0 + 1}, cc[4] = {c0, c0 + 1, c0, c0 + 1};
        float ws[4], wsum = 0.0f;
        Gan_Pixel pix[4];
        for (int i = 0; i < 4; ++i) {
            gan_image_fill_zero_pixel(&pix[i], wf, GAN_FLOAT);
            const bool in = rr[i] >= 0 && cc[i] >= 0 && rr[i] < sh && cc[i] < sw;
            ws[i] = in ? wts[i] : 0.0f;
            if (in) readWorking(source, rr[i], cc[i], wf, &pix[i]);
            wsum += ws[i];
        }
        if (!opt.unrestricted && !(wsum > 0.0f)) return Step::SkipAndClear;
        *W = 0.0f;
        for (int i = 0; i < 4; ++i) {
            // Zero weights are passed over, which also keeps neighbours outside the source from
            // being looked up in the mask. The mask is indexed with source rows and columns, so it
            // must share the source's grid.
            if (ctx->sourceMask && ws[i] != 0.0f) ws[i] *= maskValue(ctx->sourceMask, rr[i], cc[i]);
            *W += ws[i];
        }
        if (!opt.unrestricted && !(*W > 0.0f)) return Step::SkipAndClear;
        if (wf == GAN_GREY_LEVEL_ALPHA_IMAGE || wf > GAN_BGR_COLOUR_ALPHA_IMAGE) {
            gan_err_register_fresh("bFillMixedPixel", GAN_ERROR_ILLEGAL_IMAGE_FORMAT, kFile, __LINE__, "");
            return Step::SkipAndClear;
        }
        for (int i = 0; i < 4; ++i)
            for (int k = 0; k < lanes; ++k) T->data.f[k] += ws[i] * pix[i].data.f[k];
        if (sourceAlpha) {
            const float A = T->data.f[3];
            float f = opt.invertAlpha ? 1.0f - A : A;
            *W *= f;
            // Colours must carry the same factor as W, so that dividing by W later restores them.
            // Premultiplied colours already contain A and need no scaling; for inverted alpha they
            // need (1 - A) / A. With A = 0.25 that is 3, turning 0.25 of a colour into 0.75 of it,
            // to match W. The fixed 10000 avoids dividing by a tiny A.
            bool scaleColours = true;
            if (opt.premultiplied && !opt.invertAlpha) scaleColours = false;
            else if (opt.premultiplied) f = double(A) < 0.0001 ? 10000.0f : (1.0f - A) / A;
            if (scaleColours)
                for (int k = 0; k < colour; ++k) T->data.f[k] *= f;
        }
        return Step::Go;
    }

    // The samples of the blur footprint: the covariance ellipse Q <= 1 around the base point, on
    // the sample grid, carried into the source through the inverse Jacobian of the mapping.
    Step footprintSamples(int x, int y, float s_x, float s_y)
    {
        const Gan_Image* cov = opt.blurCovariance;
        int cr, ccol;
        // The covariance is looked up either at the truncated source position or at the
        // destination pixel, the latter relative to the covariance image's offset.
        if (opt.blurBySource) cr = int(s_y), ccol = int(s_x);
        else cr = y - cov->offset_y, ccol = x - cov->offset_x;
        // The covariance image must cover the index; outside it the pixel is uncovered.
        if (cr < 0 || ccol < 0 || cr >= int(cov->height) || ccol >= int(cov->width)) return Step::SkipAndClear;
        const unsigned cch = gan_image_format_channels(cov->format);
        const float* cv3 = cov->row.f[cr] + size_t(ccol) * cch;
        Gan_SymMatrix22_f S{cv3[0], cv3[1], cv3[2]}, Si;
        // A singular covariance cannot be inverted, so it is replaced by a tiny circle: an inverse
        // of 1e9 means a radius of about 0.00003 pixels.
        if (S.xx * S.yy - S.yx * S.yx == 0.0f) Si = Gan_SymMatrix22_f{1e9f, 0.0f, 1e9f};
        else if (!gan_symmat22f_invert(&S, &Si)) Si = Gan_SymMatrix22_f{1e9f, 0.0f, 1e9f};
        const double Ai = Si.xx, Bi = Si.yx, Ci = Si.yy;
        const double Dd = std::fabs(Ai * Ci - Bi * Bi);
        // Half-extents of the ellipse's bounding box, plus one because its centre is off the
        // grid's origin by up to half a pixel. Variances 4 and 1 without correlation give an
        // inverse of 0.25 and 1, Dd 0.25, and so nx = 3 and ny = 2.
        const double nx = std::ceil(std::sqrt(Ci / Dd)) + 1, ny = std::ceil(std::sqrt(Ai / Dd)) + 1;
        if (!std::isfinite(nx) || !std::isfinite(ny) || nx > 1e4 || ny > 1e4) return Step::SkipAndClear;
        const float bx = std::floor(s_x), by = std::floor(s_y);
        // Offset of the base point from the centre of its pixel: 10.7 gives bx = 10 and ofx = 0.2.
        const double ofx = double(s_x) - bx - 0.5, ofy = double(s_y) - by - 0.5;
        // Jacobian of the source-to-destination map at the base point.
        double J[4] = {1, 0, 0, 1};
        const Gan_Matrix33_f& Mi = ctx->MInverse;
        if (sampleKind == PROJECTIVE_WARP_PROJECTIVE) {
            // Quotient rule on zhD * u / w and zhD * v / w, where u, v and w are the rows of
            // MInverse applied to the base point. J is stored row by row.
            const double u = Mi.xx * bx + Mi.xy * by + Mi.xz * zhS, v = Mi.yx * bx + Mi.yy * by + Mi.yz * zhS;
            const double w = Mi.zx * bx + Mi.zy * by + Mi.zz * zhS, s = zhD / (w * w);
            J[0] = s * (Mi.xx * w - Mi.zx * u), J[1] = s * (Mi.xy * w - Mi.zy * u);
            J[2] = s * (Mi.yx * w - Mi.zx * v), J[3] = s * (Mi.yy * w - Mi.zy * v);
        } else if (sampleKind == PROJECTIVE_WARP_AFFINE) {
            const double s = zhD / zhS;
            J[0] = s * Mi.xx, J[1] = s * Mi.xy, J[2] = s * Mi.yx, J[3] = s * Mi.yy;
        } else {
            J[0] = J[3] = zhD / zhS;
        }
        const double det = J[0] * J[3] - J[1] * J[2];
        // J is inverted below, so a zero or non-finite determinant leaves no usable footprint.
        if (det == 0.0 || !std::isfinite(det)) return Step::SkipAndClear;
        // Clearing keeps the capacity, so later pixels seldom need to allocate.
        sx.clear(), sy.clear(), sweight.clear();
        for (double gx = -nx; gx <= nx; gx += opt.sampleStep) {
            for (double gy = -ny; gy <= ny; gy += opt.sampleStep) {
                const double e = gx - ofx, d = gy - ofy;
                // Q is 0 at the ellipse's centre and 1 on its edge; grid points beyond the edge
                // are dropped.
                const double Q = Ai * e * e + 2 * Bi * e * d + Ci * d * d;
                if (Q > 1.0) continue;
                if (int(sx.size()) >= kMaxBlurSamples) {
                    std::fputs("Warning: Maximum number of blur samples exceeded\n", stderr);
                    break;
                }
                // The inverse of the 2 by 2 Jacobian applied to the grid step. If J is 0.5 on the
                // diagonal, det is 0.25 and a step of one destination pixel moves two source
                // pixels.
                const double dx = (J[3] * gx - J[1] * gy) / det, dy = (-J[2] * gx + J[0] * gy) / det;
                sx.push_back(float(bx + dx));
                sy.push_back(float(by + dy));
                // Weighting 0 is uniform; weighting 1 falls off as a Gaussian to exp(-3), about
                // 0.05, at the edge.
                sweight.push_back(opt.sampleWeighting == 0 ? 1.0f : float(std::exp(-3.0 * Q)));
                // This break leaves only the inner loop; the test ahead of the push keeps later
                // columns from adding more.
                if (int(sx.size()) == kMaxBlurSamples) {
                    std::fputs("Warning: Maximum number of blur samples exceeded\n", stderr);
                    break;
                }
            }
        }
        // Weights are scaled to sum to 1, so W in blurFootprint measures the covered share. With
        // no samples the lists stay empty and W stays 0.
        double wsum = 0;
        for (float w : sweight) wsum += w;
        if (wsum > 0)
            for (float& w : sweight) w = float(w / wsum);
        return Step::Go;
    }

    // Blur: the footprint's samples summed with their weights, source mask and (when used) alpha.
    Step blurFootprint(int x, int y, float s_x, float s_y, Gan_Pixel* T, float* W)
    {
        const Step step = footprintSamples(x, y, s_x, s_y);
        if (step != Step::Go) return step;
        for (size_t i = 0; i < sx.size(); ++i) {
            const float fxs = sx[i] - float(source->offset_x), fys = sy[i] - float(source->offset_y);
            // Truncation would turn -0.4 into 0 and pull in a pixel from outside, so negatives are
            // set to -1 explicitly.
            int col = fxs < 0 ? -1 : int(fxs), row = fys < 0 ? -1 : int(fys);
            // The panorama wraps sideways and reflects at the top: at width 100, column -1 becomes
            // 99 and 103 becomes 3, while row -1 becomes 1. Columns shift by one width at most.
            if (sourceEquirect) {
                if (col < 0) col += sw;
                else if (col >= sw) col -= sw;
                if (row <= 0) row = -row;
            }
            // A sample outside the source adds neither colour nor weight, so coverage drops while
            // the normalised colour keeps its level.
            if (row < 0 || col < 0 || row >= sh || col >= sw) continue;
            float m = 1.0f;
            if (ctx->sourceMask) {
                m = maskValue(ctx->sourceMask, row, col);
                if (m == 0.0f) continue;
            }
            Gan_Pixel p;
            if (!readWorking(source, row, col, wf, &p)) continue;
            if (sourceAlpha) {
                const float alpha = p.data.f[3];
                m *= opt.invertAlpha ? 1.0f - alpha : alpha;
            }
            *W += m * sweight[i];
            // From here m weights the colours only, since W has been updated. As in mixBilinear,
            // premultiplied colours already hold alpha; when inverted, alpha 0.25 with a full mask
            // gives 0.75 / 0.25 = 3.
            if (opt.premultiplied && sourceAlpha) {
                const float alpha = p.data.f[3];
                if (!opt.invertAlpha) m = 1.0f;
                else m = alpha < 0.0001f ? 10000.0f : m / alpha;
            }
            if (wf == GAN_GREY_LEVEL_ALPHA_IMAGE) return Step::SkipAndClear;
            for (int k = 0; k < colour; ++k) T->data.f[k] += p.data.f[k] * sweight[i] * m;
        }
        return Step::Go;
    }

    // The colour transform on the normalised pixel; false where the working format refuses it.
    bool transformColour(Gan_Pixel* T, float* W) const
    {
        const float* t = ctx->transform;
        const int kind = opt.colorTransform->kind;
        // The matrix kind needs three colour lanes, so it refuses grey as well as grey with alpha.
        if ((kind != 1 && wf == GAN_GREY_LEVEL_ALPHA_IMAGE) ||
            (kind == 1 && (wf == GAN_GREY_LEVEL_IMAGE || wf == GAN_GREY_LEVEL_ALPHA_IMAGE)))
            return false;
        float* v = T->data.f;
        if (kind == 0) {
            for (int k = 0; k < colour; ++k) v[k] = t[0] * v[k] + t[1];
        } else if (kind == 1) {
            // Copies are needed because each output lane mixes all three inputs. The matrix is row
            // by row in t[0] to t[8], with the offsets in t[9] to t[11].
            const float c0 = v[0], c1 = v[1], c2 = v[2];
            v[0] = t[0] * c0 + t[1] * c1 + t[2] * c2 + t[9];
            v[1] = t[3] * c0 + t[4] * c1 + t[5] * c2 + t[10];
            v[2] = t[6] * c0 + t[7] * c1 + t[8] * c2 + t[11];
        } else if (wf == GAN_GREY_LEVEL_IMAGE) {
            v[0] *= t[3];
            *W *= t[3];
        } else {
            // Lanes 0 and 2 swap their gains for BGR, so t[0] acts on red in either order. t[3]
            // scales the coverage.
            v[0] *= isBGR(wf) ? t[2] : t[0];
            v[1] *= t[1];
            v[2] *= isBGR(wf) ? t[0] : t[2];
            *W *= t[3];
        }
        return true;
    }

    // Coverage and write-out: the sum normalised by its weight, transformed, weighted by the
    // destination mask, blended over the old pixel when asked, and the coverage into the result mask.
    Step writePixel(int x, int y, Gan_Pixel* T, float W)
    {
        // Without coverage there is nothing to normalise. Unrestricted warps still write the
        // pixel, and the tiny weight avoids 0 / 0, so a zero sum comes out as zero.
        if (W == 0.0f) {
            if (!opt.unrestricted) return Step::SkipAndClear;
            W = 1e-9f;
        }
        // If only half the weight hit a source of value 200, the sum is 100 and W is 0.5: the
        // colour returns to 200 and the half remains as coverage.
        for (int k = 0; k < colour; ++k) T->data.f[k] /= W;
        if (opt.colorTransform && !transformColour(T, &W)) return Step::SkipAndClear;
        // Applied after the division, so the destination mask lowers coverage without brightening
        // the colour.
        if (ctx->destMask) W *= maskValue(ctx->destMask, y - ctx->destMask->offset_y, x - ctx->destMask->offset_x);
        const int rx = x - result->offset_x, ry = y - result->offset_y;
        // With W = 0.25, a new value of 200 over an old 100 gives 125.
        if (opt.blendOver && isColour(int(result->format))) {
            Gan_Pixel old, oldf;
            const Gan_ImageFormat of = isBGR(int(result->format)) ? GAN_BGR_COLOUR_IMAGE : GAN_RGB_COLOUR_IMAGE;
            if (gan_image_get_pix(result, unsigned(ry), unsigned(rx), &old) &&
                gan_image_convert_pixel(&old, of, GAN_FLOAT, &oldf))
                for (int k = 0; k < 3; ++k) T->data.f[k] = T->data.f[k] * W + oldf.data.f[k] * (1.0f - W);
        }
        // Without a result mask, the alpha lane is the place left to record coverage.
        if (!ctx->resultMask && lanes == 4) T->data.f[3] = W;
        Gan_Pixel out;
        bool ok = gan_image_convert_pixel(T, result->format, result->type, &out) &&
                  gan_image_set_pix(result, unsigned(ry), unsigned(rx), &out);
        // The mask is written only once the pixel itself has been stored; a failure on either
        // leads run() to clear the mask entry.
        if (ok && ctx->resultMask) {
            Gan_Pixel g, gm;
            gan_image_fill_zero_pixel(&g, GAN_GREY_LEVEL_IMAGE, GAN_FLOAT);
            g.data.f[0] = W;
            const int mx = x - ctx->resultMask->offset_x, my = y - ctx->resultMask->offset_y;
            ok = gan_image_convert_pixel(&g, ctx->resultMask->format, ctx->resultMask->type, &gm) &&
                 gan_image_set_pix(ctx->resultMask, unsigned(my), unsigned(mx), &gm);
        }
        return ok ? Step::Go : Step::SkipAndClear;
    }

    // The destination mask is tested before the costly mapping. A masked-out pixel returns Skip,
    // which leaves both the result and the result mask as they were.
    Step warpPixel(int x, int y)
    {
        if (ctx->destMask && !opt.unrestricted &&
            gan_image_get_pix_zero(ctx->destMask, unsigned(y - ctx->destMask->offset_y),
                                   unsigned(x - ctx->destMask->offset_x)))
            return Step::Skip;
        float s_x = 0.0f, s_y = 0.0f;
        Step step = mapPixel(x, y, &s_x, &s_y);
        if (step != Step::Go) return step;
        Gan_Pixel T;
        // The gathering functions add into T and W, so both must start from zero.
        gan_image_fill_zero_pixel(&T, wf, GAN_FLOAT);
        float W = 0.0f;
        step = opt.blurCovariance ? blurFootprint(x, y, s_x, s_y, &T, &W) : mixBilinear(s_x, s_y, &T, &W);
        if (step != Step::Go) return step;
        return writePixel(x, y, &T, W);
    }

    // Row by row with progress and cancellation per row; each row starts the cameras' position
    // states from those of the previous row's first written pixel.
    Gan_Bool run()
    {
        if (!optionsValid()) return GAN_FALSE;
        Gan_PositionState_f savedDest{}, savedSource{};
        // Used as a divisor only inside the loop, where it is at least 1.
        const int Dh = ctx->y1 - ctx->y0;
        for (int y = ctx->y0; y < ctx->y1; ++y) {
            destState = savedDest;
            sourceState = savedSource;
            for (int x = ctx->x0; x < ctx->x1; ++x) {
                const Step step = warpPixel(x, y);
                if (step == Step::Fail) {
                    *ctx->count = written;
                    return GAN_FALSE;
                }
                if (step == Step::SkipAndClear) clearBit(ctx->resultMask, x, y);
                if (step != Step::Go) continue;
                ++written;
                // Saved only if the pixel at x0 itself was written; otherwise the next row starts
                // from an older saved state. This way a row begins near its own left edge and not
                // from the previous row's right end.
                if (x == ctx->x0) {
                    savedDest = destState;
                    savedSource = sourceState;
                }
            }
            *ctx->count = written;
            // Cancelling counts as success: the rows done so far stay written and are included in
            // the count.
            if (vexa::cancelRequested(ctx->callbacks)) return GAN_TRUE;
            if (y % 50 == 0 && ctx->callbacks && ctx->callbacks->progress)
                ctx->callbacks->progress(ctx->callbacks->reporter, unsigned((y - ctx->y0) * 100 / Dh));
        }
        *ctx->count = written;
        return GAN_TRUE;
    }
};

}  // namespace

// Each call builds its own Supersampler, so buffers and camera states are not shared between
// calls. ctx->count must point to an int, as it is written without a null check once the options
// pass.
Gan_Bool bWarpSupersampled(SupersampleContext* ctx)
{
    Supersampler warp(ctx);
    return warp.run();
}
