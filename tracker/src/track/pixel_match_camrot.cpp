// Camera-rotation pixel matches. The match itself is the projective kind's, whose per-sample rows
// give dh/dH for the nine entries of the homography; the homography's derivative with respect to
// the three angles is taken once per call at the state's value and the rows chained with it, so a
// run of blocks costs one projective evaluation instead of one per perturbed angle. Grey rows are
// chained inside the sampling kernel, colour ones here after it.
#include "track/pixel_match_camrot.h"

#include <cstring>
#include <new>
#include <vector>

#include "common/core_common.h"
#include "track/homog_track.h"
#include "track/row_kernels.h"

static const char* const kFile = "track/pixel_match_camrot";

namespace {

constexpr unsigned kEntries = 9, kEntryStride = 10, kAngles = 3;
constexpr unsigned kIllumStride = 2;

// Per-thread rows of dh/dH and, for the one-at-a-time form, the row-major rows it turns into
// matrices; grown to the largest call and reused.
struct Scratch {
    std::vector<double> entries, angles, h, illum;
};

Scratch& scratch()
{
    thread_local Scratch s;
    return s;
}

bool grow(std::vector<double>& v, size_t n)
{
    try {
        if (v.size() < n) v.resize(n);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

typedef double Angles4 __attribute__((vector_size(32)));

// out (stride `stride`, its entries past the angles zeroed) = rows (stride kEntryStride) times dH,
// for r rows; each sum over the nine entries in order. The three angles' sums (and a spare lane)
// go side by side in one vector; each lane's mul and add stay separate, so every copy rounds alike.
VEXA_ROW_BODY void chainRowsBody(const double* dH, const double* rows, size_t r, double* out, unsigned stride)
{
    Angles4 d[kEntries];
    for (unsigned j = 0; j < kEntries; ++j) d[j] = Angles4{dH[3 * j], dH[3 * j + 1], dH[3 * j + 2], 0.0};
    for (size_t k = 0; k < r; ++k) {
        const double* a = rows + k * kEntryStride;
        Angles4 s{};
        for (unsigned j = 0; j < kEntries; ++j) s += a[j] * d[j];
        double* o = out + k * stride;
        for (unsigned c = 0; c < kAngles; ++c) o[c] = s[c];
        for (unsigned c = kAngles; c < stride; ++c) o[c] = 0.0;
    }
}

VEXA_ROW_KERNEL(chainRows, chainRowsBody)

// Values and rows of n blocks that project(rows, chain) evaluates through
// bPixelMatchProjectiveRows (see Sumo_BatchRows; jm may be null, its stride at least the three
// angles; plan: the run's kept streams, or null). False when the state is no camera rotation or
// cannot be read, or the rows do not fit.
template <typename Project>
bool evaluate(Sumo_StateVector* const* states, int count, unsigned n, bool colour, const unsigned* offset, double* h,
              double* jm, unsigned jmStride, double* ji, unsigned jiStride, Sumo_BatchPlan* plan, Project project,
              bool passStates = false)
{
    if (!states || count < 1 || !states[0] || states[0]->x.type != SUMO_HOMOG33_ROTATION) return false;
    if (jm && jmStride < kAngles) return false;
    double dH[kEntries * kAngles];
    if (jm && !bSumoHomog33RotationJacobian(states[0], dH)) return false;
    if (!colour || !jm) {
        // The sampling kernel chains each row as it writes it (the same sums as chainRows).
        Sumo_BatchRows rows{offset, h, {jm, ji}, {jmStride, jiStride}, plan, passStates ? states : nullptr, count};
        return project(&rows, jm ? dH : nullptr) != GAN_FALSE;
    }
    const size_t total = offset[n];
    std::vector<double>& entries = scratch().entries;
    if (!grow(entries, total * kEntryStride)) return false;
    Sumo_BatchRows rows{offset, h, {entries.data(), ji}, {kEntryStride, jiStride}, plan, passStates ? states : nullptr,
                        count};
    if (!project(&rows, nullptr)) return false;
    chainRows(dH, entries.data(), total, jm, jmStride);
    return true;
}

// The run's own records go to the sampling kernel as they are (their states are obs[0]'s, or the
// ones the optimiser passes with the rows).
template <bool colour>
Gan_Bool batchCamRot(Sumo* sumo, Sumo_Obs* const* obs, unsigned count, Sumo_BatchRows* rows)
{
    if (count == 0 || !rows || !obs[0]) return GAN_FALSE;
    const auto project = [&](Sumo_BatchRows* r, const double* chain) {
        return bPixelMatchProjectiveRows(sumo, obs, count, colour ? GAN_TRUE : GAN_FALSE, r, chain);
    };
    const bool passed = rows->states != nullptr;
    Sumo_StateVector* const* states = passed ? rows->states : obs[0]->states;
    const int stateCount = passed ? rows->stateCount : obs[0]->count;
    return evaluate(states, stateCount, count, colour, rows->offset, rows->h, rows->J[0], rows->stride[0], rows->J[1],
                    rows->stride[1], rows->plan, project, passed)
               ? GAN_TRUE
               : GAN_FALSE;
}

// Row-major rows (stride `stride`) into the column-major r x c matrix M.
bool toMatrix(const double* rows, unsigned stride, size_t r, unsigned c, Gan_Matrix* M)
{
    if (!gan_mat_set_dims(M, r, c)) return false;
    for (unsigned q = 0; q < c; ++q)
        for (size_t k = 0; k < r; ++k) M->data[q * r + k] = rows[k * stride + q];
    return true;
}

template <bool colour>
Gan_Bool evalCamRot(const char* name, Sumo* sumo, Sumo_StateVector** states, int count, Sumo_Vector* z,
                    Gan_Vector* out, Gan_Matrix** J)
{
    const PixelBlock* blk = z ? static_cast<const PixelBlock*>(z->user_data) : nullptr;
    if (!blk || !states || count < 1 || !states[0] || !sumo || !sumo->user_data) {
        VEXA_TRACE_NEW(name, GAN_ERROR_ILLEGAL_ARGUMENT, kFile);
        return GAN_FALSE;
    }
    if (states[0]->x.type != SUMO_HOMOG33_ROTATION) {
        VEXA_TRACE_NEW(name, GAN_ERROR_INCOMPATIBLE, kFile);
        return GAN_FALSE;
    }
    const unsigned n = unsigned(blk->sampleCount * (colour ? 3 : 1));
    const unsigned offset[2] = {0, n};
    Gan_Matrix* Jm = J && J[0] ? J[0] : nullptr;
    Gan_Matrix* Ji = J && count > 1 && states[1] && J[1] ? J[1] : nullptr;
    Scratch& s = scratch();
    if ((out && !gan_vec_set_size(out, n)) || (!out && !grow(s.h, n)) || (Jm && !grow(s.angles, size_t(n) * kAngles)) ||
        (Ji && !grow(s.illum, size_t(n) * kIllumStride))) {
        VEXA_TRACE_ADD(name, GAN_ERROR_FAILURE, kFile);
        return GAN_FALSE;
    }
    const Sumo_Vector* zs[1] = {z};
    const auto project = [&](Sumo_BatchRows* r, const double* chain) {
        return bPixelMatchProjectiveRows(sumo, states, count, zs, 1, colour ? GAN_TRUE : GAN_FALSE, r, chain);
    };
    if (!evaluate(states, count, 1, colour, offset, out ? out->data : s.h.data(), Jm ? s.angles.data() : nullptr,
                  kAngles, Ji ? s.illum.data() : nullptr, kIllumStride, nullptr, project) ||
        (Jm && !toMatrix(s.angles.data(), kAngles, n, kAngles, Jm)) ||
        (Ji && !toMatrix(s.illum.data(), kIllumStride, n, 2, Ji))) {
        VEXA_TRACE_ADD(name, GAN_ERROR_FAILURE, kFile);
        return GAN_FALSE;
    }
    return GAN_TRUE;
}

}  // namespace

Gan_Bool bPixelMatchCamRotH(Sumo* sumo, Sumo_Workspace*, Sumo_StateVector** states, int count, Sumo_Vector* z,
                            Gan_Vector* out, Gan_Matrix** J, Gan_Matrix*)
{
    return evalCamRot<false>("bPixelMatchCamRotH", sumo, states, count, z, out, J);
}

Gan_Bool bPixelMatchCamRotRGBH(Sumo* sumo, Sumo_Workspace*, Sumo_StateVector** states, int count, Sumo_Vector* z,
                               Gan_Vector* out, Gan_Matrix** J, Gan_Matrix*)
{
    return evalCamRot<true>("bPixelMatchCamRotRGBH", sumo, states, count, z, out, J);
}

Sumo_BatchFunc pPixelMatchCamRotBatchFunction(Sumo_ObsFunc fn)
{
    if (fn == bPixelMatchCamRotH) return batchCamRot<false>;
    if (fn == bPixelMatchCamRotRGBH) return batchCamRot<true>;
    return nullptr;
}
