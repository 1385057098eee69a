// Pixel-match observations for the optimiser-level tests of the pixel match.
#pragma once

#include <vector>

#include "track/homog_track.h"

// An illumination state (gain 1.05, offset -0.02) on a sub-branch of the motion state; null when
// it cannot be made.
inline Sumo_StateVector* illuminationState(Sumo* sumo, Sumo_StateVector* motion, QuillonCallbackStruct* callbacks)
{
    Sumo_Branch* branch = pSumoBranchNewFromState(sumo, motion);
    Sumo_StateVector* s = branch ? pSumoStateVectorNew(sumo, branch, 2, nullptr, callbacks) : nullptr;
    if (!s || !gan_vec_set_size(&s->x.values, 2)) return nullptr;
    s->x.values.data[0] = 1.05;
    s->x.values.data[1] = -0.02;
    return bSumoStateVectorInit(sumo, s, nullptr) ? s : nullptr;
}

// An observation of the measurement z on states[0..count), information `info` on each row and its
// samples in blk; robustly weighted (variance factor a, threshold t) when a is not zero.
inline Sumo_Obs* pixelObservation(Sumo* sumo, const std::vector<double>& z, double info, Sumo_ObsFunc fn,
                                  Sumo_StateVector** states, int count, PixelBlock* blk, double a = 0.0,
                                  double t = 0.0)
{
    Gan_Vector zv{};
    Gan_SquMatrix N{};
    gan_vec_form_gen(&zv, z.size(), nullptr, 0);
    gan_symmat_form_gen(&N, z.size(), nullptr, 0);
    gan_squmat_fill_zero_q(&N, GAN_SYMMETRIC_MATRIX, z.size());
    for (size_t k = 0; k < z.size(); ++k) {
        zv.data[k] = z[k];
        gan_squmat_set_el(&N, k, k, info);
    }
    Sumo_Obs* o = a != 0.0 ? pSumoObsHRobust(sumo, &zv, &N, fn, nullptr, states, a, t, count)
                           : pSumoObsH(sumo, &zv, &N, fn, nullptr, states, count);
    gan_vec_free(&zv);
    gan_squmat_free(&N);
    if (o) o->z.user_data = blk;
    return o;
}
