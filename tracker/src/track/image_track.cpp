// Track and region records, region preparation, homography frames, the correlation peak rule and
// the track run.
#include "track/homog_track.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "common/core_common.h"
#include "common/tworker_pool.h"
#include "image/chamfer.h"
#include "image/projective_warp.h"
#include "image/threaded_smoothing.h"
#include "track/correlate2D.h"

static const char* const kFile = "track/image_track";

// TRACE_NEW starts a trace where an error is first noticed, such as a bad argument or a failed
// allocation. TRACE_ADD appends this function to a trace when a call it made has failed. Choosing
// the wrong one loses or muddles the chain of callers.
#define TRACE_NEW(f, c) VEXA_TRACE_NEW(f, c, kFile)
#define TRACE_ADD(f, c) VEXA_TRACE_ADD(f, c, kFile)

namespace {

// Gives the nine elements as a flat array, row by row, and relies on them lying next to each other
// in the structure. Indices 2 and 5 are then the translation, 0, 1, 3 and 4 the upper left block,
// and 8 is zz.
double* el(Gan_Matrix33& H) { return &H.xx; }

Gan_Matrix33 translation(double tx, double ty)
{
    return gan_mat33_fill_s(1, 0, tx, 0, 1, ty, 0, 0, 1);
}

// Calibration matrix divided through by zh.
Gan_Matrix33 calibration(const Gan_Camera* c)
{
    Gan_Matrix33 K = gan_mat33_fill_s(c->fx, 0, c->x0, 0, c->fy, c->y0, 0, 0, c->zh);
    // The division makes the last element 1, so the matrix maps to coordinates measured in units
    // of zh: fx = 800, x0 = 320 and zh = 2 give 400 and 160. With zh zero the matrix stays as
    // filled; its last row is then all zero and it has no inverse.
    if (c->zh != 0.0) gan_mat33_scale_q(&K, 1.0 / c->zh, &K);
    return K;
}

// Affine, translation-rotation-scale and translation-scale: the models whose last row is (0, 0, zz).
bool isAffineFamily(int model)
{
    return model == TRACK_MODEL_AFFINE || model == TRACK_MODEL_TRANS_ROT_SCALE || model == TRACK_MODEL_TRANS_SCALE;
}

// Parameters of a homography for a model, in the order of the information matrices.
int modelParameters(int model, const Gan_Matrix33& H, double* p)
{
    // Returns how many parameters the model has and writes that many to p, so p needs room for
    // nine. modelHomography reads the same order back; the two switches must change together, or
    // the Jacobian built in transformInformation mixes up its rows and columns.
    const double* h = &H.xx;
    switch (model) {
        case TRACK_MODEL_AFFINE:
            p[0] = h[0]; p[1] = h[1]; p[2] = h[2]; p[3] = h[3]; p[4] = h[4]; p[5] = h[5];
            return 6;
        case TRACK_MODEL_TRANSLATION:
            p[0] = h[2]; p[1] = h[5];
            return 2;
        case TRACK_MODEL_TRANS_ROT_SCALE:
            // Averaging projects a matrix that is not exactly a scaled rotation onto one. With
            // h[0] = 0.9, h[4] = 1.1, h[1] = -0.2 and h[3] = 0.4 the cosine part is 1.0 and the
            // sine part 0.3. The translation parts sit at positions 1 and 3, with the sine part
            // between them.
            p[0] = (h[0] + h[4]) / 2; p[1] = h[2]; p[2] = (h[3] - h[1]) / 2; p[3] = h[5];
            return 4;
        case TRACK_MODEL_TRANS_SCALE:
            p[0] = (h[0] + h[4]) / 2; p[1] = h[2]; p[2] = h[5];
            return 3;
        default:
            for (int i = 0; i < 9; ++i) p[i] = h[i];
            return 9;
    }
}

Gan_Matrix33 modelHomography(int model, const double* p)
{
    // Rebuilds a matrix from the parameters, filling in the elements that the model fixes. Those
    // constants make the mapping affine rather than linear for the models with a last row of 0, 0,
    // 1, which matters to a caller that feeds in unit vectors.
    switch (model) {
        case TRACK_MODEL_AFFINE: return gan_mat33_fill_s(p[0], p[1], p[2], p[3], p[4], p[5], 0, 0, 1);
        case TRACK_MODEL_TRANSLATION: return gan_mat33_fill_s(1, 0, p[0], 0, 1, p[1], 0, 0, 1);
        case TRACK_MODEL_TRANS_ROT_SCALE: return gan_mat33_fill_s(p[0], -p[2], p[1], p[2], p[0], p[3], 0, 0, 1);
        case TRACK_MODEL_TRANS_SCALE: return gan_mat33_fill_s(p[0], 0, p[1], 0, p[0], p[2], 0, 0, 1);
        default: return gan_mat33_fill_s(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8]);
    }
}

// I := M^T I M for the linear change of frame H' = L H R, M the Jacobian of the parameters before
// the change with respect to those after it (constant, formed column by column).
bool transformInformation(Gan_SquMatrix* information, int model, const Gan_Matrix33& L, const Gan_Matrix33& R)
{
    // No information, or an empty matrix, is a success: there is nothing to carry over, and
    // callers may pass a region's still empty record.
    if (!information || information->size == 0) return true;
    Gan_Matrix33 Li, Ri;
    // Solving H' = L H R for H gives Li H' Ri, so the inverses are what the columns below need. A
    // frame change without an inverse cannot carry information and ends in failure.
    if (!gan_mat33_invert_q(&L, &Li) || !gan_mat33_invert_q(&R, &Ri)) return false;
    double p[9] = {};
    // Called for the parameter count; the values written to p are not used afterwards.
    const int n = modelParameters(model, gan_mat33_ident_s(), p);
    // The camera-rotation state keeps its information over its three angles, which no change of
    // frame of the nine elements describes: it is left as it is.
    if (model == TRACK_MODEL_CAMERA_ROTATION && int(information->size) != n) return true;
    if (int(information->size) != n) return false;
    Gan_Matrix* M = gan_mat_alloc(n, n);
    if (!M) return false;
    for (int j = 0; j < n; ++j) {
        // Column j is the answer to a unit change of parameter j after the frame change: embed the
        // unit vector, carry it back through Li and Ri, and read off the parameters. The map is
        // linear once the constants are removed, so a unit step gives the exact derivative.
        double e[9] = {};
        e[j] = 1.0;
        Gan_Matrix33 Hp = modelHomography(model, e);
        // The embedding's constant part must not enter the Jacobian.
        if (model == TRACK_MODEL_TRANSLATION) {
            // For example, the unit vector of the x translation should embed as a matrix with a
            // lone 1 at xz. Left in place, the ones on the diagonal would add the same constant
            // contribution to both columns.
            Hp.xx = Hp.yy = Hp.zz = 0.0;
        } else if (isAffineFamily(model)) {
            Hp.zz = 0.0;
        }
        Gan_Matrix33 T = gan_mat33_rmultm33_s(&Li, &Hp);
        Gan_Matrix33 B = gan_mat33_rmultm33_s(&T, &Ri);
        double q[9];
        modelParameters(model, B, q);
        for (int i = 0; i < n; ++i) gan_mat_set_el(M, i, j, q[i]);
    }
    // The product goes to a newly allocated matrix, because the information is an input to it.
    // Copying it back afterwards keeps the caller's pointer valid, and the temporary is released
    // whether or not the copy worked.
    Gan_SquMatrix* out = gan_symmat_lrmult_q(information, M, GAN_NOTRANSPOSE, nullptr);
    gan_mat_free(M);
    if (!out) return false;
    const bool ok = gan_squmat_copy_q(out, information) != nullptr;
    gan_squmat_free(out);
    return ok;
}

Gan_Bool linearIdentityCamera(Gan_Camera* camera)
{
    // Unit scales and zero offsets make camera coordinates equal to pixel coordinates. The warps
    // below pass this camera for both images, so the homography they are given acts directly on
    // pixels.
    if (!vexa::cameraBuildLinear(camera, 1.0, 1.0, 1.0, 0.0, 0.0)) return GAN_FALSE;
    vexa::cameraInternalize(camera);
    return GAN_TRUE;
}

// The region-local homography acting on pixel coordinates with third coordinate 1.
Gan_Matrix33 pixelHomography(const Gan_Matrix33& H, double zhInput, double zhOutput)
{
    // E lifts a pixel (x, y, 1) to (x, y, zhInput), the form the local homography expects, and D
    // brings the third coordinate of the result back to pixel scale. With both zh equal to 500, a
    // local shift of 0.01 becomes a shift of 5 pixels. A zero output zh leaves that coordinate
    // unscaled instead of dividing by it.
    const Gan_Matrix33 D = gan_mat33_fill_s(1, 0, 0, 0, 1, 0, 0, 0, zhOutput != 0.0 ? 1.0 / zhOutput : 1.0);
    const Gan_Matrix33 E = gan_mat33_fill_s(1, 0, 0, 0, 1, 0, 0, 0, zhInput);
    Gan_Matrix33 T = gan_mat33_rmultm33_s(&D, &H);
    return gan_mat33_rmultm33_s(&T, &E);
}

Gan_Image* reshape(Gan_Image* buffer, Gan_ImageFormat format, Gan_Type type, unsigned height, unsigned width)
{
    // A lent buffer is resized and reused, otherwise an image is allocated. The result therefore
    // has to be compared with the buffer before it is freed: equal means it belongs to the host,
    // different means the caller of this function owns it.
    if (buffer) return gan_image_set_format_type_dims(buffer, format, type, height, width, 0, GAN_TRUE);
    return gan_image_alloc(format, type, height, width);
}

bool sameCameraZh(const Gan_Camera* a, const Gan_Camera* b)
{
    return a->zh == b->zh;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Homography frames

Gan_Bool bCorrectHomography(int model, Gan_Matrix33* H, double* scale)
{
    static const char kName[] = "bCorrectHomography";
    if (!H) {
        TRACE_NEW(kName, GAN_ERROR_ILLEGAL_ARGUMENT);
        return GAN_FALSE;
    }
    // This range test relies on the model codes being consecutive, with affine first and camera
    // rotation last. A new model outside that span would be refused here and in the two frame
    // functions below.
    if (model < TRACK_MODEL_AFFINE || model > TRACK_MODEL_CAMERA_ROTATION) {
        TRACE_NEW(kName, GAN_ERROR_ILLEGAL_TYPE);
        return GAN_FALSE;
    }
    // The element zz carries the overall scale of the matrix. It has to be read before the switch,
    // since the affine family and the translation overwrite it with 1.
    const double b = H->zz;
    if ((model == TRACK_MODEL_TRANSLATION || isAffineFamily(model)) && b == 0.0) {
        TRACE_NEW(kName, GAN_ERROR_DIVISION_BY_ZERO);
        return GAN_FALSE;
    }
    // Forces the matrix into the exact shape of its model, in place. The affine family and the
    // translation are divided by zz and get the last row 0, 0, 1; the projective model is left
    // untouched because its scale is free.
    double* h = el(*H);
    switch (model) {
        case TRACK_MODEL_AFFINE:
            for (int i = 0; i < 6; ++i) h[i] /= b;
            h[6] = h[7] = 0.0;
            h[8] = 1.0;
            break;
        case TRACK_MODEL_PROJECTIVE:
            break;
        case TRACK_MODEL_TRANSLATION:
            h[2] /= b; h[5] /= b;
            h[0] = h[4] = 1.0; h[1] = h[3] = 0.0;
            h[6] = h[7] = 0.0; h[8] = 1.0;
            break;
        case TRACK_MODEL_TRANS_ROT_SCALE: {
            h[2] /= b; h[5] /= b;
            // Both averages are taken before any of the four elements is written, since each
            // depends on two of them. The division by 2b normalises in the same step: with b = 2,
            // h[0] = 2.1 and h[4] = 1.9, a becomes 1.0.
            const double a = (h[0] + h[4]) / (2 * b), s = (h[3] - h[1]) / (2 * b);
            h[0] = h[4] = a; h[3] = s; h[1] = -s;
            h[6] = h[7] = 0.0; h[8] = 1.0;
            break;
        }
        case TRACK_MODEL_TRANS_SCALE: {
            h[2] /= b; h[5] /= b;
            const double a = (h[0] + h[4]) / (2 * b);
            h[0] = h[4] = a; h[1] = h[3] = 0.0;
            h[6] = h[7] = 0.0; h[8] = 1.0;
            break;
        }
        case TRACK_MODEL_CAMERA_ROTATION: {
            // Dropping the singular values and multiplying U by VT gives the orthogonal matrix
            // nearest to H in the least squares sense. This also removes any overall scale, so zz
            // plays no part for this model.
            Gan_Matrix33 U, VT;
            Gan_Vector3 S;
            if (!gan_mat33_svd(H, &U, &S, &VT)) {
                TRACE_ADD(kName, GAN_ERROR_FAILURE);
                return GAN_FALSE;
            }
            *H = gan_mat33_rmultm33_s(&U, &VT);
            break;
        }
    }
    // Reports the divisor so that a caller can rescale an information matrix that belongs to the
    // parameters before division. Models that were not divided by zz report 1.
    if (scale) *scale = (model == TRACK_MODEL_PROJECTIVE || model == TRACK_MODEL_CAMERA_ROTATION) ? 1.0 : b;
    return GAN_TRUE;
}

Gan_Bool bTrackApplyCalibToHomography(Gan_Matrix33* H, Gan_SquMatrix* information, int model,
                                      const Gan_Camera* cameraA, const Gan_Camera* cameraB, int direction)
{
    static const char kName[] = "bTrackApplyCalibToHomography";
    if (!H || !cameraA || !cameraB) {
        TRACE_NEW(kName, GAN_ERROR_ILLEGAL_ARGUMENT);
        return GAN_FALSE;
    }
    if (model < TRACK_MODEL_AFFINE || model > TRACK_MODEL_CAMERA_ROTATION) {
        TRACE_NEW(kName, GAN_ERROR_ILLEGAL_TYPE);
        return GAN_FALSE;
    }
    // Nonzero direction forms KA H KB^-1, from calibrated coordinates to image coordinates, and
    // zero forms KA^-1 H KB, the way back. Camera A belongs to the side the homography maps to,
    // camera B to the side it maps from, so swapping them is not the same as flipping the
    // direction.
    const Gan_Matrix33 KA = calibration(cameraA), KB = calibration(cameraB);
    Gan_Matrix33 KAi, KBi;
    if (!gan_mat33_invert_q(&KA, &KAi) || !gan_mat33_invert_q(&KB, &KBi)) {
        TRACE_ADD(kName, GAN_ERROR_FAILURE);
        return GAN_FALSE;
    }
    const Gan_Matrix33& L = direction ? KA : KAi;
    const Gan_Matrix33& R = direction ? KBi : KB;
    Gan_Matrix33 T = gan_mat33_rmultm33_s(&L, H);
    *H = gan_mat33_rmultm33_s(&T, &R);
    // Cameras whose fx and fy differ stretch the axes unequally, which breaks the equal diagonal
    // these two models need. The mean restores it: 1.02 and 0.98 become 1.0. On the way back no
    // such step is done here; convertBack corrects the model shape afterwards.
    if (direction) {
        double* h = el(*H);
        if (model == TRACK_MODEL_TRANS_SCALE) {
            h[0] = h[4] = (h[0] + h[4]) / 2;
            h[1] = h[3] = 0.0;
        } else if (model == TRACK_MODEL_TRANS_ROT_SCALE) {
            const double a = (h[0] + h[4]) / 2, s = (h[3] - h[1]) / 2;
            h[0] = h[4] = a; h[3] = s; h[1] = -s;
        }
    }
    // L and R are the very matrices applied to H above, so parameters and information end up in
    // the same frame.
    if (information && !transformInformation(information, model, L, R)) {
        TRACE_NEW(kName, GAN_ERROR_FAILURE);
        return GAN_FALSE;
    }
    return GAN_TRUE;
}

Gan_Bool bTrackApplyOffsetsToHomography(Gan_Matrix33* H, Gan_SquMatrix* information, int model,
                                        const double windowOrigin[2], const double regionOrigin[2], int direction,
                                        double zhA, double zhB)
{
    static const char kName[] = "bTrackApplyOffsetsToHomography";
    if (!H || !windowOrigin || !regionOrigin || zhA == 0.0 || zhB == 0.0) {
        TRACE_NEW(kName, zhA == 0.0 || zhB == 0.0 ? GAN_ERROR_DIVISION_BY_ZERO : GAN_ERROR_ILLEGAL_ARGUMENT);
        return GAN_FALSE;
    }
    if (model < TRACK_MODEL_AFFINE || model > TRACK_MODEL_CAMERA_ROTATION) {
        TRACE_NEW(kName, GAN_ERROR_ILLEGAL_TYPE);
        return GAN_FALSE;
    }
    // Direction nonzero goes from image coordinates to local ones: add the region origin, apply H,
    // subtract the window origin. Zero flips both signs and undoes it. With an identity H, zh 1,
    // region origin (100, 50) and window origin (90, 40), the result is a shift of (10, 10), so
    // the region's first pixel lands at column 10, row 10 of the window.
    const double sign = direction ? 1.0 : -1.0;
    const Gan_Matrix33 L = translation(-sign * windowOrigin[0] / zhA, -sign * windowOrigin[1] / zhA);
    const Gan_Matrix33 R = translation(sign * regionOrigin[0] / zhB, sign * regionOrigin[1] / zhB);
    Gan_Matrix33 T = gan_mat33_rmultm33_s(&L, H);
    *H = gan_mat33_rmultm33_s(&T, &R);
    // For a pure translation, shifting the origins adds constants to the two parameters and leaves
    // their derivatives at one. The Jacobian would be the identity, so the information stays valid
    // as it is.
    if (information && model != TRACK_MODEL_TRANSLATION && !transformInformation(information, model, L, R)) {
        TRACE_NEW(kName, GAN_ERROR_FAILURE);
        return GAN_FALSE;
    }
    return GAN_TRUE;
}

// ---------------------------------------------------------------------------------------------
// Correlation peak

Gan_Bool bGetBestCorrScore(const Gan_Image* surface, int* row, int* col, double* score, double minWeight,
                           double minScore, double sharpness)
{
    // On entry *score is the value to beat, and on return it is raised if an acceptable peak was
    // found. Finding nothing is still GAN_TRUE, so callers detect success by comparing the score
    // with the one they passed in, not by the return value.
    static const char kName[] = "bGetBestCorrScore";
    if (!surface || !row || !col || !score) {
        gan_err_register_fresh(kName, GAN_ERROR_ILLEGAL_ARGUMENT, "track/correlate2D", __LINE__, "");
        return GAN_FALSE;
    }
    const unsigned channels = gan_image_format_channels(surface->format);
    // With two channels the first is the score and the second the weight behind it. A one-channel
    // surface has no weight, and minWeight is then ignored.
    const bool twoComponent = channels == 2;
    if (channels != 1 && channels != 2) {
        gan_err_register_fresh(kName, GAN_ERROR_ILLEGAL_IMAGE_FORMAT, "track/correlate2D", __LINE__, "");
        return GAN_FALSE;
    }
    const bool isFloat = surface->type == GAN_FLOAT;
    if (!isFloat && surface->type != GAN_DOUBLE) {
        gan_err_register_fresh(kName, GAN_ERROR_ILLEGAL_IMAGE_TYPE, "track/correlate2D", __LINE__, "");
        return GAN_FALSE;
    }
    const int H = int(surface->height), W = int(surface->width);
    auto value = [&](int r, int c, int k) -> double {
        return isFloat ? double(surface->row.f[r][c * channels + k]) : surface->row.d[r][c * channels + k];
    };
    double best = *score;
    // Float surfaces are compared in float, so the starting score is rounded the same way as the
    // stored values. Comparing against the unrounded double could let a score equal to the
    // previous best count as better.
    float bestF = float(best);
    int br = -1, bc = -1;
    // The scan runs from the bottom right corner and accepts strictly larger scores, so among
    // equal peaks the one in the highest row wins, then the one in the highest column. With 0.8 at
    // both (2, 3) and (5, 1), the result is (5, 1). Turning the loops round would change results
    // on ties.
    for (int r = H - 1; r >= 0; --r)
        for (int c = W - 1; c >= 0; --c) {
            bool better;
            if (isFloat) {
                const float v = surface->row.f[r][c * channels];
                better = v > bestF && double(v) >= minScore;
                if (better && twoComponent) better = double(surface->row.f[r][c * channels + 1]) >= minWeight;
                if (better) bestF = v;
            } else {
                const double v = surface->row.d[r][c * channels];
                better = v > best && v >= minScore;
                if (better && twoComponent) better = surface->row.d[r][c * channels + 1] >= minWeight;
            }
            if (better) {
                best = value(r, c, 0);
                br = r;
                bc = c;
            }
        }
    // Nothing beat the starting score under the limits: row, col and score keep the caller's
    // values.
    if (br < 0) return GAN_TRUE;
    *row = br;
    *col = bc;
    if (sharpness == 0.0) {
        *score = best;
        return GAN_TRUE;
    }
    // The curvature test needs all eight neighbours, so a peak on the border is refused when a
    // sharpness is asked for. Row and column have been written by then but the score has not,
    // which is why they may be used only if the score rose.
    if (br == 0 || bc == 0 || br == H - 1 || bc == W - 1) return GAN_TRUE;
    const double p = best, N = value(br - 1, bc, 0), S = value(br + 1, bc, 0), Wv = value(br, bc - 1, 0),
                 E = value(br, bc + 1, 0), NW = value(br - 1, bc - 1, 0), NE = value(br - 1, bc + 1, 0),
                 SW = value(br + 1, bc - 1, 0), SE = value(br + 1, bc + 1, 0);
    // Each term is a drop from the peak to the mean of two opposite neighbours. Diagonal drops
    // count half, because diagonal neighbours are twice as far away in squared distance. With p =
    // 0.9, neighbours 0.7 and 0.8 in a row give 0.15, and diagonal ones of 0.5 and 0.6 give 0.45 -
    // 0.275 = 0.175. The smallest of the four has to reach the limit.
    if (p - (Wv + E) / 2 >= sharpness && p / 2 - (NE + SW) / 4 >= sharpness && p / 2 - (NW + SE) / 4 >= sharpness &&
        p - (N + S) / 2 >= sharpness)
        *score = best;
    return GAN_TRUE;
}

// ---------------------------------------------------------------------------------------------
// Track and regions

Track* pTrackNew(const Gan_Image* referenceImage, const Gan_Camera* referenceCamera, const Gan_Image* targetImage,
                 const Gan_Camera* targetCamera, int levels, Gan_Image* workImage)
{
    static const char kName[] = "pTrackNew";
    if (!referenceImage || !referenceCamera || !targetImage || !targetCamera || levels < 1) {
        TRACE_NEW(kName, GAN_ERROR_ILLEGAL_ARGUMENT);
        return nullptr;
    }
    // Zeroed memory gives all fields that are not set below a defined start value, among them the
    // pointers that later code tests.
    Track* track = static_cast<Track*>(std::calloc(1, sizeof(Track)));
    if (!track) {
        VEXA_TRACE_NEW_NUMBER(kName, GAN_ERROR_MALLOC_FAILED, kFile, sizeof(Track));
        return nullptr;
    }
    // The two zh values are compared for exact equality, without a tolerance, so both cameras
    // should be built from the same number.
    if (!sameCameraZh(referenceCamera, targetCamera)) {
        std::free(track);
        TRACE_NEW(kName, GAN_ERROR_ILLEGAL_ARGUMENT);
        return nullptr;
    }
    // The images are kept by pointer, so they have to outlive the track. The cameras are copied by
    // value, and cameraInternalize is run on the copies, not on the caller's structures.
    track->referenceImage = referenceImage;
    track->targetImage = targetImage;
    track->referenceCamera = *referenceCamera;
    track->targetCamera = *targetCamera;
    vexa::cameraInternalize(&track->referenceCamera);
    vexa::cameraInternalize(&track->targetCamera);
    track->levels = levels;
    track->finestLevel = 0;
    track->useActiveChannel = 1;
    track->minArmLengthSquared = 0.0;
    track->progressStart = 0.0;
    track->progressWeight = 1.0;
    track->regions = gan_list_new();
    track->constraintPoints = gan_list_new();
    track->angleConstraints = gan_list_new();
    // The work image is lent: the run uses it as scratch space when it is set, and vTrackFree
    // leaves it alone.
    track->workImage = workImage;
    if (!track->regions || !track->constraintPoints || !track->angleConstraints) {
        gan_list_free(track->regions, nullptr);
        gan_list_free(track->constraintPoints, nullptr);
        gan_list_free(track->angleConstraints, nullptr);
        std::free(track);
        TRACE_ADD(kName, GAN_ERROR_FAILURE);
        return nullptr;
    }
    return track;
}

// Picks the colour channel with the largest spread over the masked part of the window, on the
// ground that the most varied channel gives correlation the most to hold on to. The window counts
// in the image's own rows and columns, without its offsets, and the mask is read at the same
// positions.
Gan_Bool bComputeActiveChannel(const Gan_Image* image, const Gan_Image* mask, const Gan_ImageWindow* window,
                               int* channel)
{
    static const char kName[] = "bComputeActiveChannel";
    double sum[3] = {0, 0, 0}, sq[3] = {0, 0, 0};
    unsigned long n = 0;
    for (int r = window->r0; r < window->r0 + window->height; ++r)
        for (int c = window->c0; c < window->c0 + window->width; ++c) {
            if (mask && !gan_image_get_bit(mask, r, c)) continue;
            Gan_Pixel p, q;
            if (!gan_image_get_pix(image, r, c, &p) || !gan_image_convert_pixel(&p, GAN_RGB_COLOUR_IMAGE, GAN_FLOAT, &q)) {
                TRACE_ADD(kName, GAN_ERROR_FAILURE);
                return GAN_FALSE;
            }
            for (int k = 0; k < 3; ++k) {
                sum[k] += q.data.f[k];
                sq[k] += double(q.data.f[k]) * q.data.f[k];
            }
            ++n;
        }
    // An empty selection has no spread to compare and would divide by zero below, so green is the
    // fixed answer.
    if (n == 0) {
        *channel = GAN_GREEN_CHANNEL;
        return GAN_TRUE;
    }
    float var[3];
    // This is the sum of squared deviations from the mean, not divided by n, because n is the same
    // for the three channels and does not change their order. Values 1 and 3 give 10 - 16 / 2 = 2.
    for (int k = 0; k < 3; ++k) var[k] = float(sq[k] - sum[k] * sum[k] / double(n));
    // The order of the tests settles ties: green wins over both others, and blue wins over red.
    if (var[1] >= var[0] && var[1] >= var[2]) *channel = GAN_GREEN_CHANNEL;
    else if (var[2] >= var[0]) *channel = GAN_BLUE_CHANNEL;
    else *channel = GAN_RED_CHANNEL;
    return GAN_TRUE;
}

namespace {

// Rows [firstRow, rowEnd) of a mask: the first and last with set pixels and the OR of their words
// (columns).
struct ExtentBand {
    const Gan_Image* mask;
    // The range is half open. Bands cover neighbouring ranges, and each job writes to its own
    // record and its own column words, so no locking is needed.
    int firstRow, rowEnd;
    uint32_t* columns;  // the mask's words a row, cleared by the caller
    int first, last;    // -1 while none
};

// Bits past a mask's last column are padding, whatever they hold.
inline uint32_t tailBits(size_t width) { return (width & 31) ? (uint32_t(1) << (width & 31)) - 1u : ~uint32_t(0); }

Gan_Bool gbMaskExtentRows(void* arg)
{
    ExtentBand* b = static_cast<ExtentBand*>(arg);
    // The width has to be at least 1, since the last word is read without a test; bMaskExtent
    // sends empty masks elsewhere. A width of 70 gives 3 words and a tail of 6 bits, covering
    // columns 64 to 69.
    const size_t width = b->mask->width, words = (width + 31) / 32;
    const uint32_t tail = tailBits(width);
    uint32_t* acc = b->columns;
    for (int y = b->firstRow; y < b->rowEnd; ++y) {
        const uint32_t* row = b->mask->row.b[y];
        uint32_t used = 0;
        // The loop stops before the last word, which is handled separately so that its padding
        // bits cannot widen the extent or make an empty row look used.
        for (size_t k = 0; k + 1 < words; ++k) {
            used |= row[k];
            acc[k] |= row[k];
        }
        const uint32_t last = row[words - 1] & tail;
        used |= last;
        acc[words - 1] |= last;
        if (!used) continue;
        // The first used row is recorded once, while the last one is overwritten at each used row,
        // so the two end as the band's outer rows.
        if (b->first < 0) b->first = y;
        b->last = y;
    }
    return GAN_TRUE;
}

// Mask words a band scans at least: fewer cost less than their hand-off.
constexpr size_t kExtentWordsPerBand = 4096;

}  // namespace

// Finds the box around a mask's set pixels and, if asked, their number, by scanning whole 32-bit
// words in bands of rows. The alignment widens the box in columns; rows stay tight. Both window
// and count may be null, and an empty mask is a success with a zero window and a zero count.
Gan_Bool bMaskExtent(const Gan_Image* mask, Gan_Alignment alignment, Gan_ImageWindow* window, unsigned long* count,
                     QuillonCallbackStruct* callbacks)
{
    static const char kName[] = "bMaskExtent";
    if (!mask) {
        TRACE_NEW(kName, GAN_ERROR_ILLEGAL_ARGUMENT);
        return GAN_FALSE;
    }
    // The value is the column step in pixels; zero marks an alignment this scan does not know and
    // sends the call to the library route below.
    size_t g = 0;
    switch (alignment) {
        case GAN_BIT_ALIGNMENT: g = 1; break;
        case GAN_UINT8_ALIGNMENT: g = 8; break;
        case GAN_UINT16_ALIGNMENT: g = 16; break;
        case GAN_UINT32_ALIGNMENT: g = 32; break;
        default: break;
    }
    if (mask->type != GAN_BOOL || g == 0 || mask->width == 0 || mask->height == 0) {
        // What the library's own scans give (and their errors).
        Gan_ImageWindow w;
        if (!gan_image_get_active_subwindow(mask, alignment, &w)) {
            TRACE_ADD(kName, GAN_ERROR_FAILURE);
            return GAN_FALSE;
        }
        if (count) {
            const unsigned long n = gan_image_get_pixel_count(mask, &w);
            if (n == (unsigned long)-1) {
                TRACE_ADD(kName, GAN_ERROR_FAILURE);
                return GAN_FALSE;
            }
            *count = n;
        }
        if (window) *window = w;
        return GAN_TRUE;
    }
    const size_t words = (size_t(mask->width) + 31) / 32, H = mask->height;
    // N divides the row numbers below, so it has to be at least 1. The request is based on the
    // words to scan, so that a small mask is not split among threads.
    const unsigned N = trackBandCount(vexa::threadCount(callbacks), words * H, unsigned(H), kExtentWordsPerBand);
    std::vector<ExtentBand> bands;
    std::vector<uint32_t> columns;
    std::vector<void*> args;
    // All storage is sized before any pointer into it is taken. The records point into columns and
    // args points into bands, so a later resize of either vector would leave the jobs with
    // dangling pointers.
    try {
        bands.resize(N);
        columns.assign(words * N, 0u);
        args.resize(N);
    } catch (const std::bad_alloc&) {
        TRACE_NEW(kName, GAN_ERROR_MALLOC_FAILED);
        return GAN_FALSE;
    }
    for (unsigned k = 0; k < N; ++k) {
        // The integer split leaves no gap and no overlap: 10 rows in 3 bands become 0 to 2, 3 to 5
        // and 6 to 9. Band 0's column words are the start of the shared array, which the merge
        // below uses as its target.
        bands[k] = ExtentBand{mask, int(H * k / N), int(H * (k + 1) / N), columns.data() + words * k, -1, -1};
        args[k] = &bands[k];
    }
    if (!bTrackRunJobs(callbacks, int(N), gbMaskExtentRows, args.data())) {
        TRACE_ADD(kName, GAN_ERROR_FAILURE);
        return GAN_FALSE;
    }
    // Bands are visited in row order, so the first band with pixels gives the first row and the
    // last such band gives the last row. Empty bands are passed over; their column words are still
    // zero and would add nothing.
    int first = -1, last = -1;
    for (unsigned k = 0; k < N; ++k) {
        const ExtentBand& b = bands[k];
        if (b.first < 0) continue;
        if (first < 0) first = b.first;
        last = b.last;
        if (k > 0)
            for (size_t w = 0; w < words; ++w) columns[w] |= b.columns[w];
    }
    if (first < 0) {
        if (count) *count = 0;
        if (window) *window = Gan_ImageWindow{0, 0, 0, 0};
        return GAN_TRUE;
    }
    // At least one used row was found, so some column word is nonzero. Both searches therefore
    // stop inside the array, and the bit scans further down are not called on zero, for which
    // their result is undefined.
    size_t k0 = 0, k1 = words - 1;
    while (!columns[k0]) ++k0;
    while (!columns[k1]) --k1;
    if (count) {
        // Every set pixel lies in the extent's rows and words: only those are counted.
        const uint32_t tail = k1 == words - 1 ? tailBits(mask->width) : ~uint32_t(0);
        unsigned long n = 0;
        for (int y = first; y <= last; ++y) {
            const uint32_t* row = mask->row.b[y];
            for (size_t k = k0; k < k1; ++k) n += trackBitCount(row[k]);
            n += trackBitCount(row[k1] & tail);
        }
        *count = n;
    }
    if (!window) return GAN_TRUE;
    // The lowest bit of a word is its leftmost pixel. If word 1 holds both ends, with bits 3 and
    // 18 as its outermost, the columns are 35 and 32 + 31 - 13 = 50.
    const size_t cmin = k0 * 32 + size_t(__builtin_ctz(columns[k0]));
    const size_t cmax = k1 * 32 + 31 - size_t(__builtin_clz(columns[k1]));
    // The left edge is rounded down and the right edge up to the alignment, then cut at the mask's
    // width. Columns 35 to 50 at a step of 8 become 32 up to but not including 56, a width of 24.
    const size_t c0 = cmin / g * g, c1 = std::min<size_t>((cmax / g + 1) * g, mask->width);
    *window = Gan_ImageWindow{int32_t(c0), int32_t(first), int32_t(c1 - c0), int32_t(last - first + 1)};
    return GAN_TRUE;
}

// Cuts the used part of an image and its mask out as a template. The pointer outputs after the
// channel switch may be null, and skipping the region image also skips the choice of channel, so
// *channel then stays 0. On success the caller owns the images it receives.
Gan_Bool bExtractRegion(const Gan_Image* image, const Gan_Image* mask, const Gan_Camera* camera, int channelSwitch,
                        Gan_Image** regionImage, Gan_Image** regionMask, int origin[2], int* height, int* width,
                        int* channel, Gan_ImageWindow* window, QuillonCallbackStruct* callbacks)
{
    static const char kName[] = "bExtractRegion";
    (void)callbacks;
    if (!image) {
        TRACE_NEW(kName, GAN_ERROR_ILLEGAL_ARGUMENT);
        return GAN_FALSE;
    }
    if (mask && (mask->type != GAN_BOOL || mask->width != image->width || mask->height != image->height)) {
        TRACE_NEW(kName, GAN_ERROR_INCOMPATIBLE);
        return GAN_FALSE;
    }
    if (camera && vexa::cameraModelCode(camera) != GAN_LINEAR_CAMERA) {
        // Only the linear camera of the library's own road is handled here.
        TRACE_NEW(kName, GAN_ERROR_NOT_IMPLEMENTED);
        return GAN_FALSE;
    }
    // Without a mask the whole image is the region. With one, the box is tight to the pixel, since
    // bit alignment adds no columns.
    Gan_ImageWindow w = {0, 0, int(image->width), int(image->height)};
    if (mask && !gan_image_get_active_subwindow(mask, GAN_BIT_ALIGNMENT, &w)) {
        TRACE_ADD(kName, GAN_ERROR_FAILURE);
        return GAN_FALSE;
    }
    // An odd size grows by one column or row when the image has room for it: 33 becomes 34. A
    // region that ends at the right or bottom edge keeps its odd size, so later code may not
    // assume even numbers.
    if ((w.width & 1) && w.c0 + w.width < int(image->width)) ++w.width;
    if ((w.height & 1) && w.r0 + w.height < int(image->height)) ++w.height;
    // Zero stands for all channels. Other values name a single channel, counted from 1 by
    // copyIntoWindow, which takes the same channel out of the target.
    if (channel) *channel = 0;
    Gan_Image* tmpl = nullptr;
    Gan_Image* tmask = nullptr;
    if (regionImage) {
        const bool colour = image->format == GAN_RGB_COLOUR_IMAGE || image->format == GAN_RGB_COLOUR_ALPHA_IMAGE;
        if (channelSwitch && colour) {
            int ch = GAN_GREEN_CHANNEL;
            if (!bComputeActiveChannel(image, mask, &w, &ch)) {
                TRACE_ADD(kName, GAN_ERROR_FAILURE);
                return GAN_FALSE;
            }
            // Cutting the window first limits the channel extraction to the region's pixels. The
            // intermediate view is dropped once the channel has been taken, and a failure of
            // either step leaves tmpl null for the test below.
            Gan_Image* view = gan_image_extract_q(image, w.r0, w.c0, w.height, w.width, GAN_UNDEFINED_IMAGE_FORMAT,
                                                  GAN_UNDEFINED_TYPE, GAN_FALSE, nullptr);
            tmpl = view ? gan_image_extract_channel_q(view, Gan_ImageChannelType(ch), nullptr) : nullptr;
            if (view) gan_image_free(view);
            if (channel) *channel = ch;
        } else {
            tmpl = gan_image_extract_q(image, w.r0, w.c0, w.height, w.width, GAN_UNDEFINED_IMAGE_FORMAT,
                                       GAN_UNDEFINED_TYPE, GAN_FALSE, nullptr);
        }
        if (!tmpl) {
            TRACE_ADD(kName, GAN_ERROR_FAILURE);
            return GAN_FALSE;
        }
        // The template lives in its own frame that starts at (0, 0). Its place in the reference
        // image is handed over through origin, so leaving an offset here would count it twice.
        tmpl->offset_x = tmpl->offset_y = 0;
    }
    if (regionMask && mask) {
        tmask = gan_image_extract_q(mask, w.r0, w.c0, w.height, w.width, GAN_GREY_LEVEL_IMAGE, GAN_BOOL, GAN_TRUE,
                                    nullptr);
        if (!tmask) {
            if (tmpl) gan_image_free(tmpl);
            TRACE_ADD(kName, GAN_ERROR_FAILURE);
            return GAN_FALSE;
        }
        tmask->offset_x = tmask->offset_y = 0;
    }
    if (regionImage) *regionImage = tmpl;
    if (regionMask) *regionMask = tmask;
    if (origin) {
        // The origin includes the image's own offsets, while window, set below, does not. Code
        // that wants array positions back has to subtract the offsets, as pTrackRegion does.
        origin[0] = image->offset_x + w.c0;
        origin[1] = image->offset_y + w.r0;
    }
    if (height) *height = w.height;
    if (width) *width = w.width;
    if (window) *window = w;
    return GAN_TRUE;
}

namespace {

// Copies the valid part of the target (or its channel) into the window image.
void copyIntoWindow(const Gan_Image* target, int channel, Gan_Image* window, int c0, int r0, int c1, int r1, int ox,
                    int oy)
{
    // The rectangle is given in the target's own columns and rows, and (ox, oy) is where the
    // window starts in the same coordinates, possibly negative. The caller has clipped the
    // rectangle to both images; nothing is checked here.
    const size_t elem = gan_type_sizeof(target->type);
    const unsigned tc = gan_image_format_channels(target->format);
    for (int y = r0; y < r1; ++y) {
        const unsigned char* src = static_cast<const unsigned char*>(target->row.v[y]);
        unsigned char* dst = static_cast<unsigned char*>(window->row.v[y - oy]);
        if (channel == 0) {
            // With all channels kept, pixels lie side by side in both images and a row goes over
            // in one copy. A single channel has to be picked out pixel by pixel, as the target
            // interleaves its channels.
            std::memcpy(dst + size_t(c0 - ox) * tc * elem, src + size_t(c0) * tc * elem, size_t(c1 - c0) * tc * elem);
        } else {
            const int k = channel - 1;
            for (int x = c0; x < c1; ++x)
                std::memcpy(dst + size_t(x - ox) * elem, src + (size_t(x) * tc + k) * elem, elem);
        }
    }
}

// Level 0's ownership flags say whether the region made that image (a host buffer is never freed).
void freePyramid(Gan_ImagePyramid* p, int levels)
{
    if (p) gan_image_pyramid_free(p, unsigned(levels));
}

// Releases a region record and what it owns. Lent buffers are left alone, because level 0 carries
// ownership flags set when the pyramid was built. It also serves half-built regions, whose unset
// pyramids are null.
void freeRegion(TrackRegion* region)
{
    if (!region) return;
    if (region->inlierMask) gan_image_free(region->inlierMask);
    // The three pyramids may be one and the same. Going from source to reference to window and
    // skipping a pointer that equals the next one frees a shared pyramid once: if the images are
    // the same, all three match and just the last test frees.
    if (region->sourcePyramid && region->sourcePyramid != region->referencePyramid)
        freePyramid(region->sourcePyramid, region->levels);
    if (region->referencePyramid && region->referencePyramid != region->windowPyramid)
        freePyramid(region->referencePyramid, region->levels);
    if (region->windowPyramid) freePyramid(region->windowPyramid, region->levels);
    gan_squmat_free(&region->information);
    gan_vec_free(&region->homographyVector);
    std::free(region);
}

// Level-buffer array in the pyramid builder's layout: entry l for level l, entry 0 unused.
Gan_Image** levelBufferArray(Gan_Image** buffers, int levels, Gan_Image** storage)
{
    if (!buffers) return nullptr;
    // Shifts the caller's array by one place: for three levels the result is null, buffers[0],
    // buffers[1]. The storage belongs to the caller and has to last as long as the returned
    // pointer is used.
    storage[0] = nullptr;
    for (int l = 1; l < levels; ++l) storage[l] = buffers[l - 1];
    return storage;
}

// A band of a pyramid level's rows, for the pool.
struct PyramidRows {
    // The function, its argument and the half-open row range are bundled because a pool job
    // receives a single pointer. gbPyramidRows unpacks them again.
    void (*fn)(void*, size_t, size_t);
    void* arg;
    size_t first, end;
};

Gan_Bool gbPyramidRows(void* p)
{
    const auto* band = static_cast<const PyramidRows*>(p);
    band->fn(band->arg, band->first, band->end);
    return GAN_TRUE;
}

// Runs a level's rows in bands on the pool: the masked halving is a serial stretch of a track's
// set-up on several threads otherwise. Each row's values do not depend on the bands.
Gan_Bool runPyramidRows(void* context, void (*fn)(void*, size_t, size_t), void* arg, size_t rows)
{
    auto* callbacks = static_cast<QuillonCallbackStruct*>(context);
    constexpr size_t kRowsPerBand = 16;  // fewer rows are not worth a hand-off
    constexpr size_t kMaxBands = 64;
    // At least one band, at most 64, and no more than threads or whole groups of 16 rows allow.
    // 100 rows on 8 threads give 6 bands, starting at rows 0, 16, 33, 50, 66 and 83.
    const size_t bands = std::clamp<size_t>(std::min<size_t>(vexa::threadCount(callbacks), rows / kRowsPerBand), 1,
                                            kMaxBands);
    if (bands == 1) {
        fn(arg, 0, rows);
        return GAN_TRUE;
    }
    // The records live on this stack frame, so the jobs have to be finished by the time
    // bTrackRunJobs returns.
    PyramidRows band[kMaxBands];
    void* args[kMaxBands];
    for (size_t i = 0; i < bands; ++i) {
        band[i] = PyramidRows{fn, arg, rows * i / bands, rows * (i + 1) / bands};
        args[i] = &band[i];
    }
    return bTrackRunJobs(callbacks, int(bands), gbPyramidRows, args);
}

Gan_Bool buildPyramid(Gan_Image* img, Gan_Image* mask, int levels, Gan_Image** buffers, Gan_ImagePyramid** out,
                      bool ownsImage, bool ownsMask, QuillonCallbackStruct* callbacks)
{
    // Eight entries match the limit of eight levels that regionArgumentsValid enforces. Raising
    // one without the other would let the builder read past this array.
    Gan_Image* storage[8] = {};
    Gan_Image** b = levelBufferArray(buffers, std::min(levels, 8), storage);
    // On failure the caller still owns img and mask and has to release them. On success the two
    // flags below decide whether freeing the pyramid also frees its level 0, which must not happen
    // to a lent buffer.
    if (!gan_image_pyramid_build_rows(img, mask, unsigned(levels), GAN_PYRAMID_MASKED_MEAN, 4, out, b, nullptr,
                                      callbacks ? runPyramidRows : nullptr, callbacks))
        return GAN_FALSE;
    (*out)[0].img_alloc = ownsImage ? GAN_TRUE : GAN_FALSE;
    (*out)[0].mask_alloc = ownsMask && mask ? GAN_TRUE : GAN_FALSE;
    return GAN_TRUE;
}

constexpr char kTrackRegionName[] = "pTrackRegion";

// Parameters that bound the search and the shape of the target mask.
bool regionArgumentsValid(const Track* track, const Gan_Image* sourceImage, const Gan_Camera* sourceCamera,
                          const TrackRegionParameters* prm, const Gan_Matrix33* homography, const Gan_Image* targetMask)
{
    if (!track || !sourceImage || !sourceCamera || !prm || !homography) {
        TRACE_NEW(kTrackRegionName, GAN_ERROR_ILLEGAL_ARGUMENT);
        return false;
    }
    // The tests are written as a negated comparison so that a NaN, for which each comparison is
    // false, is refused as well.
    if (!(prm->maxZoom >= 0.0) || !(prm->smoothingLevel >= 0.0) || !(prm->maxRotationAngle >= 0.0) ||
        !(prm->maxRotationAngle <= M_PI) || track->levels > 8) {
        TRACE_NEW(kTrackRegionName, GAN_ERROR_ILLEGAL_ARGUMENT);
        return false;
    }
    const Gan_Image* target = track->targetImage;
    // The target mask is read at the target's own pixel positions, so its size must match exactly.
    if (targetMask && (targetMask->type != GAN_BOOL || targetMask->width != target->width ||
                       targetMask->height != target->height)) {
        TRACE_NEW(kTrackRegionName, GAN_ERROR_INCOMPATIBLE);
        return false;
    }
    return true;
}

// The caller's buffers, lent to the region for its whole life.
struct RegionBuffers {
    Gan_Image* correlation;
    Gan_Image* templ;
    Gan_Image* window;
    Gan_Image* windowSmooth;
    Gan_Image* referenceSmooth;
    Gan_Image* smoothScratch;
    // The three level arrays hold entries from level 1 upwards, at index level - 1. The region
    // stores the array pointers themselves, so the arrays have to live as long as the images they
    // list.
    Gan_Image** windowLevels;
    Gan_Image** referenceLevels;
    Gan_Image** sourceLevels;
};

// A region record holding the parameters, the lent buffers, the start homography and information.
TrackRegion* newRegion(const Track* track, const Gan_Camera* sourceCamera, const TrackRegionParameters* prm,
                       const Gan_Matrix33* homography, const Gan_SquMatrix* information, const double* illumination,
                       const RegionBuffers& buffers)
{
    TrackRegion* region = static_cast<TrackRegion*>(std::calloc(1, sizeof(TrackRegion)));
    if (!region) {
        VEXA_TRACE_NEW_NUMBER(kTrackRegionName, GAN_ERROR_MALLOC_FAILED, kFile, sizeof(TrackRegion));
        return nullptr;
    }
    region->camera = *sourceCamera;
    vexa::cameraInternalize(&region->camera);
    region->smoothingLevel = prm->smoothingLevel;
    region->searchRange = prm->searchRange;
    region->maxRotationAngle = prm->maxRotationAngle;
    region->maxZoom = prm->maxZoom;
    region->rotationStep = prm->rotationStep;
    region->maxMotionX = prm->maxMotionX;
    region->maxMotionY = prm->maxMotionY;
    region->trackingModel = prm->trackingModel;
    region->minPeakWeight = prm->minPeakWeight;
    region->gradientThreshold = prm->gradientThreshold;
    region->minPeakScore = prm->minPeakScore;
    region->minInlierPixels = prm->minInlierPixels;
    region->peakSharpness = prm->peakSharpness;
    region->smoothingPasses = prm->smoothingPasses;
    region->maxOutlierFraction = prm->maxOutlierFraction;
    region->pixelStep = prm->pixelStep;
    region->homographyPriorScale = prm->homographyPriorScale;
    region->blockSize = prm->blockSize;
    region->tolerance = prm->tolerance;
    region->outlierScale = prm->outlierScale;
    region->outlierThreshold = prm->outlierThreshold;
    region->correlationBuffer = buffers.correlation;
    region->templateBuffer = buffers.templ;
    region->windowLevelBuffers = buffers.windowLevels;
    region->referenceLevelBuffers = buffers.referenceLevels;
    region->sourceLevelBuffers = buffers.sourceLevels;
    region->windowBuffer = buffers.window;
    region->windowSmoothBuffer = buffers.windowSmooth;
    region->referenceSmoothBuffer = buffers.referenceSmooth;
    region->smoothScratch = buffers.smoothScratch;
    region->illumination[0] = illumination ? illumination[0] : 1.0;
    region->illumination[1] = illumination ? illumination[1] : 0.0;
    // The largest double marks a score and a residual that have not been measured yet, so neither
    // can be taken for a good result.
    region->peakScore = DBL_MAX;
    region->rmsResidual = DBL_MAX;
    region->useChamfer = 1;
    region->homography = *homography;
    region->levels = track->levels;
    // The vector is formed over the homography's own nine elements rather than a copy, so a change
    // through one shows in the other. This ties it to the address of the record, which must
    // therefore not be moved or copied as plain memory.
    gan_vec_form_gen(&region->homographyVector, 9, &region->homography.xx, 9);
    // The information is made a valid empty matrix before anything can fail, because freeRegion
    // releases it without asking whether it was filled.
    gan_symmat_form_gen(&region->information, 0, nullptr, 0);
    if (information) {
        if (!gan_squmat_copy_q(information, &region->information)) {
            freeRegion(region);
            TRACE_ADD(kTrackRegionName, GAN_ERROR_FAILURE);
            return nullptr;
        }
        region->hasInformation = 1;
    }
    return region;
}

// The search window in target coordinates: the region grown by the maximum motion, and first by
// the bounding box of the region rotated and zoomed as far as allowed (even sizes, centred).
struct SearchWindow {
    int width, height, ox, oy;
};

SearchWindow searchWindow(const TrackRegionParameters* prm, const int origin[2], int rw, int rh)
{
    const int mx = int(prm->maxMotionX), my = int(prm->maxMotionY);
    SearchWindow s;
    // Without rotation or zoom the region needs just its motion margin on both sides: a width of
    // 64 with a motion of 10 gives 84, starting 10 pixels before the region. Zero motion then lies
    // at column 10 of the correlation surface, which translationSearch counts on.
    if (prm->maxRotationAngle == 0.0 && prm->maxZoom == 0.0) {
        s.width = rw + 2 * mx;
        s.height = rh + 2 * my;
        s.ox = origin[0] - mx;
        s.oy = origin[1] - my;
        return s;
    }
    const double theta = prm->maxRotationAngle, W = rw * (1 + prm->maxZoom), Hh = rh * (1 + prm->maxZoom);
    const double R = std::sqrt(W * W + Hh * Hh), phi = std::atan2(Hh, W);
    // The box of a W by Hh rectangle turned by t is W cos t + Hh sin t wide. This grows up to t =
    // phi, where it equals the diagonal R, so a larger limit gets R. The height peaks at 90
    // degrees minus phi instead. With W = 40, Hh = 30 and an angle of 0.1, the sizes are 42.8 and
    // 33.8, which round to 43 and 34.
    double fw = theta < phi ? std::fabs(std::cos(theta)) * W + std::fabs(std::sin(theta)) * Hh : R;
    double fh = theta < M_PI / 2 - phi ? std::fabs(std::sin(theta)) * W + std::fabs(std::cos(theta)) * Hh : R;
    int iw = int(fw + 0.5), ih = int(fh + 0.5);
    // Even sizes can be halved exactly when the window is centred; 43 becomes 44. The motion
    // margin is added afterwards and is even by itself, so gridSearch can subtract it again to
    // recover this box.
    if (iw & 1) ++iw;
    if (ih & 1) ++ih;
    s.width = iw + 2 * mx;
    s.height = ih + 2 * my;
    s.ox = int(origin[0] + rw / 2.0) - s.width / 2;
    s.oy = int(origin[1] + rh / 2.0) - s.height / 2;
    return s;
}

// A failed step of the region's preparation: the code to trace, and whether the trace starts here.
struct StepFailure {
    int code = GAN_ERROR_FAILURE;
    bool fresh = false;
};

// The target's part inside the search window copied into the window image (the region's buffer
// when it fits), and a window mask when the target mask or the target's edge cuts the window.
bool fillSearchWindow(const Track* track, TrackRegion* region, const Gan_Image* targetMask, int channel,
                      const SearchWindow& sw, Gan_Image** windowOut, Gan_Image** maskOut, StepFailure* failure)
{
    const Gan_Image* target = track->targetImage;
    const int wox = sw.ox, woy = sw.oy;
    const int tx0 = target->offset_x, ty0 = target->offset_y;
    // The overlap is worked out in coordinates that include the target's offsets, the same ones
    // the region's origin uses. The copy further down subtracts the offsets to get back to array
    // positions.
    const int c0 = std::max(wox, tx0), r0 = std::max(woy, ty0);
    const int c1 = std::min(wox + sw.width, tx0 + int(target->width));
    const int r1 = std::min(woy + sw.height, ty0 + int(target->height));
    // A window that misses the target entirely has nothing to search, which is reported as a new
    // error and not as a failed call.
    if (c0 >= c1 || r0 >= r1) {
        *failure = {GAN_ERROR_OUTSIDE_IMAGE, true};
        return false;
    }
    if (vexa::cameraModelCode(&track->targetCamera) != GAN_LINEAR_CAMERA) {
        *failure = {GAN_ERROR_NOT_IMPLEMENTED, true};
        return false;
    }
    // A selected channel turns the window into a grey image. The template was cut from the same
    // channel, and both have to agree for their correlation to mean anything.
    const Gan_ImageFormat wformat = channel ? GAN_GREY_LEVEL_IMAGE : target->format;
    Gan_Image* window = reshape(region->windowBuffer, wformat, target->type, unsigned(sw.height), unsigned(sw.width));
    // A lent buffer still holds the pixels of its last use, and the copy fills just the overlap.
    // Clearing first gives the rest of the window a defined value.
    if (!window || !gan_image_fill_zero(window)) return false;
    window->offset_x = window->offset_y = 0;
    // Target pixel coordinates (relative to the target's own rows).
    copyIntoWindow(target, channel, window, c0 - tx0, r0 - ty0, c1 - tx0, r1 - ty0, wox - tx0, woy - ty0);
    Gan_Image* wmask = nullptr;
    // If the window lies wholly inside the target and no target mask was given, no mask is made,
    // and a null mask means that the full window counts.
    const bool clipped = c0 != wox || r0 != woy || c1 != wox + sw.width || r1 != woy + sw.height;
    if (targetMask || clipped) {
        wmask = gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, unsigned(sw.height), unsigned(sw.width));
        if (!wmask) {
            if (window != region->windowBuffer) gan_image_free(window);
            return false;
        }
        // The loops run over the overlap, so pixels of the window beyond the target's edge are not
        // marked, just like those the target mask leaves out.
        for (int y = r0; y < r1; ++y)
            for (int x = c0; x < c1; ++x)
                if (!targetMask || gan_image_get_bit(targetMask, y - ty0, x - tx0))
                    vexa::bitSet(wmask, y - woy, x - wox, true);
    }
    *windowOut = window;
    *maskOut = wmask;
    return true;
}

// The start homography (and its information) carried into the region's local frame.
bool homographyToLocalFrame(const Track* track, TrackRegion* region, int model)
{
    double scale = 1.0;
    Gan_SquMatrix* info = region->hasInformation ? &region->information : nullptr;
    // The order is fixed: normalise, go from calibrated to image coordinates, then move to the
    // local origins, and finally restore the model's shape, which the products may have disturbed
    // by rounding. The short-circuit chain stops at the first step that fails. convertBack undoes
    // the two frame changes in the opposite order.
    if (!bCorrectHomography(model, &region->homography, &scale) ||
        !bTrackApplyCalibToHomography(&region->homography, info, model, &track->referenceCamera, &region->camera, 1) ||
        !bTrackApplyOffsetsToHomography(&region->homography, info, model, region->windowOrigin, region->sourceOrigin,
                                        1, track->targetCamera.zh, region->camera.zh) ||
        !bCorrectHomography(model, &region->homography, nullptr))
        return false;
    // The first correction divided the parameters by scale, so a given change in them now counts
    // for more, and information grows with the square. A scale of 2 halves the parameters and
    // multiplies the information by 4.
    return !info || gan_squmat_scale_q(info, scale * scale, info);
}

// The window smoothed (when asked) and its pyramid; the pyramid owns what the region made. On
// failure nothing of the window or its mask is left behind.
bool buildWindowPyramid(const Track* track, TrackRegion* region, double smoothingLevel, Gan_Image* window,
                        Gan_Image* wmask, QuillonCallbackStruct* callbacks)
{
    const bool ownsWindow = window != region->windowBuffer;
    Gan_Image* windowLevel0 = window;
    bool ownsLevel0 = ownsWindow;
    if (smoothingLevel > 0.0) {
        Gan_Image* s = pgiThreadedSmoothImage(callbacks, window, region->windowSmoothBuffer, region->smoothScratch,
                                              smoothingLevel);
        // The unsmoothed window is not needed any more, whether or not smoothing worked, so it
        // goes before the result is tested. A lent buffer is kept.
        if (ownsWindow) gan_image_free(window);
        if (!s) {
            if (wmask) gan_image_free(wmask);
            return false;
        }
        windowLevel0 = s;
        // The smoother may return the lent buffer or an image of its own, and comparing the
        // pointers tells which. The pyramid is told to free level 0 just in the second case.
        ownsLevel0 = s != region->windowSmoothBuffer;
        s->offset_x = s->offset_y = 0;
    }
    if (!buildPyramid(windowLevel0, wmask, track->levels, region->windowLevelBuffers, &region->windowPyramid,
                      ownsLevel0, true, callbacks)) {
        // A failed build has not taken level 0 or the mask over, so both are released here. The
        // caller must not free the window again after this function fails.
        if (ownsLevel0) gan_image_free(windowLevel0);
        if (wmask) gan_image_free(wmask);
        region->status = TRACK_REGION_PYRAMID_FAILURE;
        return false;
    }
    return true;
}

// The reference template smoothed (when asked) and its pyramid, which takes the template and its
// mask over; on failure what is still the caller's stays in *tmpl and *tmask.
bool buildReferencePyramid(const Track* track, TrackRegion* region, double smoothingLevel, Gan_Image** tmpl,
                           Gan_Image** tmask, QuillonCallbackStruct* callbacks)
{
    Gan_Image* level0 = *tmpl;
    bool owns = true;
    if (smoothingLevel > 0.0) {
        Gan_Image* s = pgiThreadedSmoothImage(callbacks, *tmpl, region->referenceSmoothBuffer, region->smoothScratch,
                                              smoothingLevel);
        if (!s) return false;
        // The original is freed and the caller's pointer cleared together. If the pyramid build
        // then fails, the caller's clean-up sees null and does not free the template a second
        // time.
        gan_image_free(*tmpl);
        *tmpl = nullptr;
        level0 = s;
        owns = s != region->referenceSmoothBuffer;
        s->offset_x = s->offset_y = 0;
    }
    if (!buildPyramid(level0, *tmask, track->levels, region->referenceLevelBuffers, &region->referencePyramid, owns,
                      true, callbacks)) {
        // Without smoothing, level0 is still the caller's template and is left for the caller to
        // release. A smoothed copy made here is known to nobody else, so it is freed on the spot.
        if (level0 != *tmpl && owns) gan_image_free(level0);
        return false;
    }
    *tmpl = nullptr;
    *tmask = nullptr;
    return true;
}

}  // namespace

// Prepares one region for tracking and adds it to the track. It cuts out the reference template,
// lays the search window over the target, moves the start homography into the local frame and
// builds the pyramids. The track owns the returned region, so the caller must not free it, and the
// lent buffers have to stay alive and unshared with other live regions. Failure returns null and
// leaves the track's list as it was.
TrackRegion* pTrackRegion(Track* track, Gan_Image* referenceMask, const Gan_Image* sourceImage,
                          const Gan_Camera* sourceCamera, Gan_Image* sourceMask, Gan_Image* targetMask,
                          const TrackRegionParameters* prm, const Gan_Matrix33* homography,
                          const Gan_SquMatrix* information, const double* illumination, Gan_Image* correlationBuffer,
                          Gan_Image* templateBuffer, Gan_Image* windowBuffer, Gan_Image* windowSmoothBuffer,
                          Gan_Image* referenceSmoothBuffer, Gan_Image* smoothScratch, Gan_Image** windowLevelBuffers,
                          Gan_Image** referenceLevelBuffers, Gan_Image** sourceLevelBuffers,
                          QuillonCallbackStruct* callbacks)
{
    if (!regionArgumentsValid(track, sourceImage, sourceCamera, prm, homography, targetMask)) return nullptr;
    const RegionBuffers buffers{correlationBuffer,  templateBuffer,        windowBuffer,
                                windowSmoothBuffer, referenceSmoothBuffer, smoothScratch,
                                windowLevelBuffers, referenceLevelBuffers, sourceLevelBuffers};
    TrackRegion* region = newRegion(track, sourceCamera, prm, homography, information, illumination, buffers);
    if (!region) return nullptr;
    // When reference and target are the same image, no template is cut out, and the window's
    // pyramid serves as reference too.
    const bool sameImages = track->referenceImage == track->targetImage;
    const Gan_Image* reference = track->referenceImage;

    // Reference region.
    Gan_Image* tmpl = nullptr;
    Gan_Image* tmask = nullptr;
    int origin[2] = {0, 0}, rh = 0, rw = 0, channel = 0;
    if (!bExtractRegion(reference, referenceMask, &track->referenceCamera, track->useActiveChannel,
                        sameImages ? nullptr : &tmpl, sameImages ? nullptr : &tmask, origin, &rh, &rw, &channel,
                        nullptr, callbacks)) {
        freeRegion(region);
        TRACE_ADD(kTrackRegionName, GAN_ERROR_FAILURE);
        return nullptr;
    }
    // bExtractRegion chooses a channel while it cuts out the region image, which was skipped for
    // identical images, so the choice is made here. The origin includes the image's offsets, and
    // they are subtracted to get the array positions that bComputeActiveChannel expects.
    if (sameImages && track->useActiveChannel &&
        (reference->format == GAN_RGB_COLOUR_IMAGE || reference->format == GAN_RGB_COLOUR_ALPHA_IMAGE)) {
        Gan_ImageWindow w = {origin[0] - reference->offset_x, origin[1] - reference->offset_y, rw, rh};
        bComputeActiveChannel(reference, referenceMask, &w, &channel);
    }
    // Releases whatever is held at the moment of the call. The lambda refers to tmpl and tmask by
    // reference, so once buildReferencePyramid has taken them over and cleared them, nothing is
    // freed twice.
    auto fail = [&](StepFailure f) -> TrackRegion* {
        if (tmpl) gan_image_free(tmpl);
        if (tmask) gan_image_free(tmask);
        freeRegion(region);
        if (f.fresh) TRACE_NEW(kTrackRegionName, f.code);
        else TRACE_ADD(kTrackRegionName, f.code);
        return nullptr;
    };
    region->referenceOrigin[0] = origin[0];
    region->referenceOrigin[1] = origin[1];
    region->regionWidth = rw;
    region->regionHeight = rh;
    if (sourceImage != track->referenceImage) {
        // A separate source image is not used on the library's road.
        return fail({GAN_ERROR_NOT_IMPLEMENTED, true});
    }
    // These fields are unsigned, so a negative origin is cut at zero: -5 becomes 0. The signed
    // value is kept in sourceOrigin, and the frame changes use that one.
    region->sourceOriginPixels[0] = uint32_t(std::max(0, origin[0]));
    region->sourceOriginPixels[1] = uint32_t(std::max(0, origin[1]));
    region->sourceOrigin[0] = origin[0];
    region->sourceOrigin[1] = origin[1];

    const SearchWindow sw = searchWindow(prm, origin, rw, rh);
    region->windowOrigin[0] = sw.ox;
    region->windowOrigin[1] = sw.oy;
    Gan_Image* window = nullptr;
    Gan_Image* wmask = nullptr;
    StepFailure failure;
    if (!fillSearchWindow(track, region, targetMask, channel, sw, &window, &wmask, &failure)) return fail(failure);
    if (!homographyToLocalFrame(track, region, prm->trackingModel)) {
        // Up to this point the window and its mask belong to this function. From the next call on,
        // buildWindowPyramid either hands them to the region or frees them, so its failure needs
        // no release here.
        if (window != windowBuffer) gan_image_free(window);
        if (wmask) gan_image_free(wmask);
        return fail({});
    }
    if (!buildWindowPyramid(track, region, prm->smoothingLevel, window, wmask, callbacks)) return fail({});
    if (sameImages) region->referencePyramid = region->windowPyramid;
    else if (!buildReferencePyramid(track, region, prm->smoothingLevel, &tmpl, &tmask, callbacks)) return fail({});
    // The source shares the reference pyramid, which freeRegion recognises by the equal pointers.
    region->sourcePyramid = region->referencePyramid;
    if (!gan_list_insert_first(track->regions, region)) return fail({});
    return region;
}

// Copies the homography as it stands at the moment. After pTrackRegion that is the start value in
// the region's local frame; a run of bTrackRegionOptimise that reaches its end turns it into the
// result in the calibrated frame. Null arguments leave out untouched.
void vTrackRegionGetHomography(const TrackRegion* region, Gan_Matrix33* out)
{
    if (region && out) *out = region->homography;
}

// Releases the track, its constraint lists and its regions. Images, work image and lent buffers
// belong to the host and remain. Region pointers handed out by pTrackRegion are invalid
// afterwards.
void vTrackFree(Track* track)
{
    if (!track) return;
    gan_list_free(track->angleConstraints, std::free);
    // Each constraint point holds a separately allocated array, which has to go before the list
    // frees the points themselves.
    if (track->constraintPoints)
        for (Gan_List_Node* n = track->constraintPoints->head; n; n = n->next)
            std::free(static_cast<ConstraintPoint*>(n->data)->regions);
    gan_list_free(track->constraintPoints, std::free);
    if (track->regions)
        for (Gan_List_Node* n = track->regions->head; n; n = n->next) freeRegion(static_cast<TrackRegion*>(n->data));
    // The region records were released in the loop above, as they need freeRegion rather than a
    // plain free. The list is therefore given no function for its data.
    gan_list_free(track->regions, nullptr);
    std::free(track);
}

// ---------------------------------------------------------------------------------------------
// Track run

namespace {

struct RunContext {
    Track* track;
    QuillonCallbackStruct* callbacks;
    TrackProgress* progress;
    // The amount of progress one region's search is worth; gridSearch divides it among its poses.
    double regionStep;
};

typedef Gan_Image* (*CorrelateFunction)(QuillonCallbackStruct*, Gan_Image*, Gan_Image*, Gan_Image*, Gan_Image*,
                                        Gan_Image*, double, double, TrackProgress*);

CorrelateFunction correlateFunction(QuillonCallbackStruct* cb)
{
    // A host may supply its own correlation through the callbacks. It is stored under another type
    // and cast, so it must have exactly the signature of CorrelateFunction; the compiler cannot
    // check this.
    if (cb && cb->correlate) return reinterpret_cast<CorrelateFunction>(cb->correlate);
    return pgiTrackImageCorrelate2D_q;
}

// Correlates template (with mask) against level m of the window; the surface or null.
Gan_Image* correlate(RunContext& ctx, TrackRegion* region, Gan_Image* work, Gan_Image* templ, Gan_Image* tmask,
                     int m, double step)
{
    Gan_Image* maskArg = tmask;
    if (region->useChamfer && tmask) {
        // The chamfer map of the template mask is written to the work image and takes the mask's
        // place as argument. The work image must therefore stay untouched until the correlation
        // has returned. Without a template mask there is nothing to map, and null is passed on.
        if (!bImageChamferMap(tmask, work, GAN_TRUE, 12, nullptr)) return nullptr;
        maskArg = work;
    }
    return correlateFunction(ctx.callbacks)(ctx.callbacks, templ, maskArg, region->windowPyramid[m].img,
                                            region->windowPyramid[m].mask, region->correlationBuffer,
                                            region->gradientThreshold, step, ctx.progress);
}

// The correlation may return the region's lent buffer or a new image; just the latter is freed.
// Peak values have to be read out before this call.
void releaseSurface(TrackRegion* region, Gan_Image* surface)
{
    if (surface && surface != region->correlationBuffer) gan_image_free(surface);
}

// Visibility of a region that starts from a motion estimate.
bool checkVisibility(TrackRegion* region, double zhTarget)
{
    // Carries the window's mask back through the homography and counts how much of the region it
    // covers. The return value reports whether the test could be run; a region found out of view
    // is still true and is marked in its status.
    const Gan_Image* srcMask = region->sourcePyramid[0].mask;
    Gan_Image* winMask = region->windowPyramid[0].mask;
    // A missing mask on either side means there is no limit to test against, so the region counts
    // as visible.
    if (!winMask || !srcMask) return true;
    Gan_Image* warped = gan_image_copy_s(srcMask);
    if (!warped) return false;
    gan_image_fill_zero(warped);
    warped->offset_x = warped->offset_y = 0;
    Gan_Camera cam;
    linearIdentityCamera(&cam);
    const Gan_Matrix33 Hp = pixelHomography(region->homography, region->camera.zh, zhTarget);
    Gan_Image* ones = gan_image_copy_s(warped);
    if (!ones) {
        gan_image_free(warped);
        return false;
    }
    // The warp takes this image as the validity mask of its output, so it starts fully set and the
    // warp clears what falls outside the window.
    for (unsigned r = 0; r < ones->height; ++r) gan_image_bit_fill_row(ones, r, 0, ones->width, GAN_TRUE);
    ProjectiveWarpOptions options;
    vProjectiveWarpOptionsInit(&options);
    const Gan_Bool ok = bImageProjectiveWarp(warped, ones, &cam, winMask, nullptr, &cam, &Hp, &options, warped, ones,
                                             nullptr, nullptr, 1);
    if (!ok) {
        gan_image_free(warped);
        gan_image_free(ones);
        return false;
    }
    // A pixel is kept if it holds a set bit of the warped mask, was validly warped, and belongs to
    // the region itself.
    gan_image_bit_and_q(warped, ones, warped);
    gan_image_bit_and_q(warped, srcMask, warped);
    const unsigned long kept = gan_image_get_pixel_count(warped, nullptr);
    const unsigned long all = gan_image_get_pixel_count(srcMask, nullptr);
    gan_image_free(warped);
    gan_image_free(ones);
    // With a limit of 0.5 and 1000 region pixels, 500 kept pixels are enough and 499 are not.
    if (double(kept) < region->minPeakWeight * double(all)) region->status = TRACK_REGION_NOT_VISIBLE;
    return true;
}

// Slides the unturned reference over the window at level m and moves the start homography to the
// best position. A missing peak is not a failure: it returns true with the status set to no peak
// and the homography unchanged.
bool translationSearch(RunContext& ctx, TrackRegion* region, Gan_Image* work, int m)
{
    Gan_Image* surface = correlate(ctx, region, work, region->referencePyramid[m].img, region->referencePyramid[m].mask,
                                   m, ctx.regionStep);
    if (!surface) return false;
    // A surface from a cancelled correlation may be incomplete, so it is dropped without looking
    // for a peak.
    if (vexa::cancelRequested(ctx.callbacks)) {
        releaseSurface(region, surface);
        return true;
    }
    int row = 0, col = 0;
    // Starting below zero lets a peak of any allowed score be found, while the test for a score
    // above zero afterwards covers both a missing peak and one that failed the sharpness test.
    double score = -1.0;
    if (!bGetBestCorrScore(surface, &row, &col, &score, region->minPeakWeight, region->minPeakScore,
                           region->peakSharpness)) {
        releaseSurface(region, surface);
        return false;
    }
    releaseSurface(region, surface);
    if (score > 0.0) {
        // Surface positions are scaled back to level 0, and the motion margin is taken off,
        // because zero motion lies that far into the window. With m = 2, column 6 and a motion
        // limit of 20, dx is 24 - 20 = 4.
        const double dx = double(col << m) - double(region->maxMotionX);
        const double dy = double(row << m) - double(region->maxMotionY);
        const double zh = ctx.track->targetCamera.zh;
        region->peakOffset[0] = dx;
        region->peakOffset[1] = dy;
        // Local homographies measure in units of zh, so the pixel shift is divided by it.
        // Multiplying from the left applies the shift after the start homography, on the target
        // side.
        const Gan_Matrix33 T = translation(dx / zh, dy / zh);
        region->homography = gan_mat33_rmultm33_s(&T, &region->homography);
        region->peakScore = score;
    } else {
        region->status = TRACK_REGION_NO_PEAK;
    }
    return true;
}

// Tries each combination of zoom and rotation: the reference is warped into a template, correlated
// at level m, and the strongest peak over all poses is kept. The start homography is replaced by
// the winner, not combined with it. E and G are the numbers of steps to either side of zero.
bool gridSearch(RunContext& ctx, TrackRegion* region, Gan_Image* work, int m, int u, int E, double rotStep, int G,
                double zoomStep)
{
    const Gan_Image* ref = region->referencePyramid[u].img;
    Gan_Image* refMask = region->referencePyramid[u].mask;
    // Removing the motion margin from the window leaves the box that searchWindow made large
    // enough for the turned and zoomed region. The template gets that size, scaled to level u.
    const int tw = (int(region->windowPyramid[0].img->width) - 2 * int(region->maxMotionX)) >> u;
    const int th = (int(region->windowPyramid[0].img->height) - 2 * int(region->maxMotionY)) >> u;
    if (tw <= 0 || th <= 0) return false;
    Gan_Image* templ = reshape(region->templateBuffer, ref->format, ref->type, unsigned(th), unsigned(tw));
    Gan_Image* tmask = gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, unsigned(th), unsigned(tw));
    if (!templ || !tmask) {
        if (templ && templ != region->templateBuffer) gan_image_free(templ);
        if (tmask) gan_image_free(tmask);
        return false;
    }
    templ->offset_x = templ->offset_y = 0;
    // The status is pessimistic until a peak has been found, so leaving the loops without one
    // marks the region as failed.
    region->status = TRACK_REGION_FAILED;
    // Shares the region's progress among the poses: G = 2 and E = 3 give 5 times 7 = 35 parts.
    const double step = ctx.regionStep / double((2 * G + 1) * (2 * E + 1));
    Gan_Camera cam;
    linearIdentityCamera(&cam);
    double best = -1.0;
    Gan_Matrix33 bestS = gan_mat33_ident_s();
    int bestRow = 0, bestCol = 0;
    const double rw = ref->width, rh = ref->height;
    bool ok = true;
    for (int i = -G; i <= G && ok; ++i) {
        if (vexa::cancelRequested(ctx.callbacks)) break;
        // Steps to either side are reciprocal, so that enlarging and shrinking are treated alike.
        // With a step of 0.05, i = 2 gives 1.1 and i = -2 gives 1 / 1.1, about 0.909.
        double k = 1.0 + std::abs(i) * zoomStep;
        if (i < 0) k = 1.0 / k;
        for (int j = -E; j <= E && ok; ++j) {
            if (vexa::cancelRequested(ctx.callbacks)) break;
            const double theta = j * rotStep, c = std::cos(theta), s = std::sin(theta);
            // S maps template pixels to reference pixels. The translation is chosen so that the
            // template's centre (tw / 2, th / 2) lands on the reference's centre (rw / 2, rh / 2),
            // whatever the angle and zoom.
            const Gan_Matrix33 S = gan_mat33_fill_s(k * c, -k * s, rw / 2 - k * (c * tw / 2 - s * th / 2), k * s, k * c,
                                                    rh / 2 - k * (s * tw / 2 + c * th / 2), 0, 0, 1);
            // The warp writes to both images, so the template is cleared and its mask fully set
            // again for each pose; otherwise the previous pose would show through.
            gan_image_fill_zero(templ);
            for (unsigned r = 0; r < tmask->height; ++r) gan_image_bit_fill_row(tmask, r, 0, tmask->width, GAN_TRUE);
            ProjectiveWarpOptions options;
            vProjectiveWarpOptionsInit(&options);
            if (!bImageProjectiveWarp(templ, tmask, &cam, const_cast<Gan_Image*>(ref), refMask, &cam, &S, &options,
                                      templ, tmask, nullptr, nullptr, 1)) {
                ok = false;
                break;
            }
            Gan_Image* useT = templ;
            Gan_Image* useM = tmask;
            Gan_ImagePyramid* pyr = nullptr;
            if (m > 0) {
                // The warp was made one level finer than the correlation, so the template is
                // halved once with the same masked mean as the region's pyramids. Entry 1 then
                // matches level m of the window.
                if (!gan_image_pyramid_build(templ, tmask, 2, GAN_PYRAMID_MASKED_MEAN, 4, &pyr, nullptr, nullptr)) {
                    ok = false;
                    break;
                }
                // Level 0 of this small pyramid is the template and mask of the loop. Clearing the
                // flags keeps them alive when the pyramid is freed, since the next pose reuses
                // them.
                pyr[0].img_alloc = pyr[0].mask_alloc = GAN_FALSE;
                useT = pyr[1].img;
                useM = pyr[1].mask;
            }
            Gan_Image* surface = correlate(ctx, region, work, useT, useM, m, step);
            if (pyr) gan_image_pyramid_free(pyr, 2);
            if (!surface) {
                ok = false;
                break;
            }
            if (vexa::cancelRequested(ctx.callbacks)) {
                releaseSurface(region, surface);
                break;
            }
            // The best score is carried from pose to pose as the value to beat, so
            // bGetBestCorrScore raises it just for a stronger peak. Row and column count only
            // then, as they can also be written for a peak that the sharpness test refused.
            const double before = best;
            int row = 0, col = 0;
            if (!bGetBestCorrScore(surface, &row, &col, &best, region->minPeakWeight, region->minPeakScore,
                                   region->peakSharpness)) {
                releaseSurface(region, surface);
                ok = false;
                break;
            }
            releaseSurface(region, surface);
            if (best > before) {
                bestS = S;
                bestRow = row;
                bestCol = col;
            }
        }
    }
    if (templ != region->templateBuffer) gan_image_free(templ);
    gan_image_free(tmask);
    if (!ok) return false;
    if (best > 0.0) {
        Gan_Matrix33 H;
        // S leads from template to reference, whereas the region needs the way from reference to
        // target, hence the inverse.
        if (!gan_mat33_invert_q(&bestS, &H)) return false;
        const double zh = ctx.track->targetCamera.zh;
        // The shift is known at level u and the peak at level m; both are scaled to level 0 before
        // they are added, and the sum is divided by zh. With u = 1, m = 2, a shift of 3, column 5
        // and zh = 1, the result is 6 + 20 = 26. The upper left block is free of units and stays
        // the same at all levels.
        H.xz = (H.xz * double(1 << u) + double(bestCol << m)) / zh;
        H.yz = (H.yz * double(1 << u) + double(bestRow << m)) / zh;
        region->homography = H;
        region->peakOffset[0] = double(bestCol << m);
        region->peakOffset[1] = double(bestRow << m);
        region->peakScore = best;
        region->status = TRACK_REGION_OK;
    }
    return true;
}

// Takes the result from the local frame to the calibrated one: first the origins, then the
// cameras, the reverse of homographyToLocalFrame. Running it twice on the same region would apply
// the frame change twice.
bool convertBack(Track* track, TrackRegion* region)
{
    Gan_SquMatrix* info = region->information.size ? &region->information : nullptr;
    if (!bTrackApplyOffsetsToHomography(&region->homography, info, region->trackingModel, region->windowOrigin,
                                        region->sourceOrigin, 0, track->targetCamera.zh, region->camera.zh) ||
        !bTrackApplyCalibToHomography(&region->homography, info, region->trackingModel, &track->targetCamera,
                                      &region->camera, 0)) {
        TRACE_ADD("pTrackOptimise", GAN_ERROR_FAILURE);
        return false;
    }
    if (region->trackingModel == TRACK_MODEL_PROJECTIVE) {
        // A projective matrix has no meaningful overall scale, and bCorrectHomography leaves it
        // alone, so it is scaled to a Frobenius norm of 1 to make results comparable. An all-zero
        // matrix cannot be scaled and is an error.
        const double n = gan_mat33_Fnorm_s(&region->homography);
        if (n == 0.0) {
            TRACE_NEW("pTrackOptimise", GAN_ERROR_DIVISION_BY_ZERO);
            return false;
        }
        gan_mat33_scale_q(&region->homography, 1.0 / n, &region->homography);
    }
    // The camera-rotation fit rotates rays of focal length zh; with a camera of another focal length
    // its calibrated homography is not orthogonal, and projecting it onto the rotations would move
    // the region away from where the fit put it.
    if (region->trackingModel == TRACK_MODEL_CAMERA_ROTATION) return true;
    if (!bCorrectHomography(region->trackingModel, &region->homography, nullptr)) {
        TRACE_ADD("bTrackOptimise", GAN_ERROR_FAILURE);
        return false;
    }
    return true;
}

}  // namespace

// Runs the track in three stages: a coarse correlation search for each region, a joint refinement
// of the regions with bTrackHomogOptimise, and the return to the calibrated frame. Regions must
// have been prepared by pTrackRegion, whose local frame the first two stages work in. Success does
// not mean that each region was found; that is told by its status.
Gan_Bool bTrackRegionOptimise(Track* track, int iterations, QuillonCallbackStruct* callbacks, double startDamping,
                              double dampingFactor)
{
    static const char kName[] = "bTrackRegionOptimise";
    if (!track) {
        TRACE_NEW(kName, GAN_ERROR_ILLEGAL_ARGUMENT);
        return GAN_FALSE;
    }
    const int N = gan_list_get_size(track->regions);
    double A = 0.0;
    for (Gan_List_Node* n = track->regions->head; n; n = n->next) {
        const TrackRegion* r = static_cast<const TrackRegion*>(n->data);
        // A search range of -1 marks a region that starts from a motion estimate and is not
        // searched, so its motion limits do not count towards the search effort.
        if (r->searchRange != -1) A = std::max(A, double(r->maxMotionX) * double(r->maxMotionY));
    }
    TrackProgress progress;
    progress.total = N * 0.3 * std::sqrt(A);
    // Finer levels count more, by a factor of 3 a level. With 3 levels, 10 iterations and the
    // finest level 0, the parts are about 0.67, 2 and 6. A negative iteration count adds nothing.
    for (int l = track->levels - 1; l >= track->finestLevel; --l)
        progress.total += 0.6 / std::pow(3.0, l) * std::max(0, iterations);
    progress.done = progress.total * track->progressStart;
    RunContext ctx{track, callbacks, callbacks ? &progress : nullptr, track->progressWeight * 0.3 * std::sqrt(A)};
    auto advance = [&](double amount) {
        if (callbacks) vTrackProgressAdd(&progress, callbacks->progress, callbacks->reporter, amount);
    };
    // An error in one region ends the run for all: the statuses are overwritten so that none keeps
    // a good one from before the error.
    auto failRun = [&]() -> Gan_Bool {
        TRACE_ADD(kName, GAN_ERROR_FAILURE);
        TRACE_ADD("bTrackOptimise", GAN_ERROR_FAILURE);
        for (Gan_List_Node* n = track->regions->head; n; n = n->next)
            static_cast<TrackRegion*>(n->data)->status = TRACK_REGION_FAILED;
        return GAN_FALSE;
    };
    for (Gan_List_Node* n = track->regions->head; n; n = n->next) {
        TrackRegion* region = static_cast<TrackRegion*>(n->data);
        // The scratch image may start at size 0 by 0, as the chamfer step gives it its size. One
        // made here lasts for a single region and is freed after it, while the track's own is
        // reused.
        Gan_Image* work = track->workImage ? track->workImage : gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_USHORT, 0, 0);
        if (!work) return failRun();
        bool ok = true;
        if (region->searchRange == -1) {
            if (region->status == TRACK_REGION_OK) ok = checkVisibility(region, track->targetCamera.zh);
            if (N <= 5) advance(ctx.regionStep);
        } else if (region->status == TRACK_REGION_OK) {
            const Gan_Image* ref0 = region->referencePyramid[0].img;
            // S is the side of a square with the region's area. The loop below goes to a coarser
            // level while the search range is smaller than the side at that level. A 128 by 128
            // region with range 20 and 4 levels compares 64, 32 and 16, and ends at m = 2.
            const unsigned long S = (unsigned long)std::sqrt(double(ref0->width) * double(ref0->height));
            int m = 0;
            for (int k = 1; k < track->levels && (unsigned long)region->searchRange < (S >> k); ++k) ++m;
            // Templates for the grid search are warped one level finer than the correlation level,
            // then halved, which keeps more detail than warping the coarse image. At the finest
            // level there is nothing finer, so u equals m.
            const int u = m > 0 ? m - 1 : 0;
            const Gan_Image* refU = region->referencePyramid[u].img;
            const double d = 0.5 * std::sqrt(double(refU->width) * refU->width + double(refU->height) * refU->height);
            int E = 0, G = 0;
            double rotStep = 0.0, zoomStep = 0.0;
            if (region->maxRotationAngle != 0.0 && d != 0.0 && region->rotationStep > 0.0) {
                // A corner at distance d from the centre moves about d times the angle, so this
                // spaces the poses rotationStep pixels apart at the corners. With d = 50, a limit
                // of 0.2 and a step of 2, E is 5 and the angle step 0.04. Dividing the limit by E
                // makes the outermost pose reach it exactly.
                E = int(d * region->maxRotationAngle / region->rotationStep + 0.5);
                rotStep = E ? region->maxRotationAngle / E : 0.0;
            }
            if (region->maxZoom != 0.0) {
                // Zoom is sampled at steps of about 2 percent, fitted so that the last step meets
                // the limit: 0.1 gives 5 steps of 0.02. A limit below 0.01 rounds to no steps, and
                // the zoom is then not searched.
                G = int(region->maxZoom / 0.02 + 0.5);
                zoomStep = G ? region->maxZoom / G : 0.0;
            }
            if (E == 0 && G == 0) ok = translationSearch(ctx, region, work, m);
            else ok = gridSearch(ctx, region, work, m, u, E, rotStep, G, zoomStep);
            // The search can produce a homography that its model does not allow, such as a turned
            // one for a pure translation. It is brought back into the model's shape before the
            // refinement reads its parameters.
            if (ok && !vexa::cancelRequested(callbacks) &&
                !bCorrectHomography(region->trackingModel, &region->homography, nullptr))
                ok = false;
        }
        if (work != track->workImage) gan_image_free(work);
        if (!ok) return failRun();
        if (N > 5) advance(ctx.regionStep);
        // Cancelling is not an error: the run returns GAN_TRUE, with the homographies still in
        // their local frames. A caller that can cancel has to check for that before it reads them.
        if (vexa::cancelRequested(callbacks)) return GAN_TRUE;
    }
    // The joint refinement needs at least one region with a usable start; without one it is
    // skipped and the run goes straight to the conversion.
    bool anyOk = false;
    for (Gan_List_Node* n = track->regions->head; n; n = n->next)
        anyOk = anyOk || static_cast<TrackRegion*>(n->data)->status == TRACK_REGION_OK;
    if (anyOk) {
        if (!bTrackHomogOptimise(track, iterations, callbacks, callbacks ? &progress : nullptr, startDamping,
                                 dampingFactor)) {
            TRACE_ADD("bTrackOptimise", GAN_ERROR_FAILURE);
            return GAN_FALSE;
        }
        if (vexa::cancelRequested(callbacks)) return GAN_TRUE;
    }
    // Every region goes back to the calibrated frame, also when none could be tracked, so that a
    // caller never reads a local-frame homography as a result.
    for (Gan_List_Node* n = track->regions->head; n; n = n->next)
        if (!convertBack(track, static_cast<TrackRegion*>(n->data))) return GAN_FALSE;
    return GAN_TRUE;
}

// Runs n jobs and reports whether all succeeded, on the pool if that pays and otherwise in a plain
// loop. Jobs may run at the same time and in any order, so they must not write to shared data, and
// their arguments have to stay valid until this returns. Zero jobs are a success.
Gan_Bool bTrackRunJobs(QuillonCallbackStruct* callbacks, int n, Gan_Bool (*fn)(void*), void* const* args)
{
    static const char kName[] = "bTrackRunJobs";
    // One job, or one thread to run them on: a hand-off would cost a thread's wake-up and gain nothing.
    if (!callbacks || !callbacks->createThread || n == 1 || vexa::threadCount(callbacks) == 1) {
        // Run in turn, the jobs stop at the first failure, so later ones may not have run at all.
        // Callers should treat the output of a failed batch as unusable.
        for (int i = 0; i < n; ++i)
            if (!fn(args[i])) {
                TRACE_ADD(kName, GAN_ERROR_FAILURE);
                return GAN_FALSE;
            }
        return GAN_TRUE;
    }
    // The pool runs jobs shorter than a hand-off on this thread too.
    const int outcome = n > 0 ? iThreadedWorkerPoolRunBatch(fn, args, unsigned(n), callbacks, 0)
                              : THREADED_WORKER_BATCH_DONE;
    // The two outcomes are registered with different texts, so that a trace tells threads that
    // could not be started from jobs that ran and failed.
    if (outcome == THREADED_WORKER_BATCH_START_FAILED) {
        gan_err_register(kName, GAN_ERROR_FAILURE, kFile, __LINE__, "Failed to start one or more thread workers");
        return GAN_FALSE;
    }
    if (outcome == THREADED_WORKER_BATCH_JOB_FAILED) {
        gan_err_register(kName, GAN_ERROR_FAILURE, kFile, __LINE__, "Failed to complete one or more thread workers");
        return GAN_FALSE;
    }
    return GAN_TRUE;
}
