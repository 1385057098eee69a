// Pixel-match observations on a camera-rotation motion state: the projective match with analytic
// Jacobians against the state's three angles, one at a time and batched.
#pragma once

#include "sumo/sumo.h"

// Observation functions (the optimiser's signature), grey and colour: h is the projective pixel
// match's; dh/dx is its per-sample row against the homography's nine entries chained with the
// derivative of the state's homography with respect to its angles, taken once per call.
Gan_Bool bPixelMatchCamRotH(Sumo*, Sumo_Workspace*, Sumo_StateVector**, int, Sumo_Vector*, Gan_Vector*, Gan_Matrix**,
                            Gan_Matrix*);
Gan_Bool bPixelMatchCamRotRGBH(Sumo*, Sumo_Workspace*, Sumo_StateVector**, int, Sumo_Vector*, Gan_Vector*,
                               Gan_Matrix**, Gan_Matrix*);

// The batched form of the two functions above (the same values and Jacobians, bit for bit); null
// for any other function.
Sumo_BatchFunc pPixelMatchCamRotBatchFunction(Sumo_ObsFunc fn);
