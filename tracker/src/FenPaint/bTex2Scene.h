// Homography carrying four texture points onto four scene points.
#pragma once

#include "common/core_common.h"

// K carries (0,0), (1,0), (0,1), (1,1) to the four points (up to scale each).
Gan_Bool bComputeCanonicalTransformation(const Gan_Vector3 points[4], Gan_Matrix33* K);

// H with H * texture[i] a positive multiple of scene[i] (the scene points optionally
// back-projected through camera and multiplied by M^-1 first).
Gan_Bool bTex2Scene(const Gan_Vector3 scene[4], const Gan_Vector3 texture[4], const Gan_Matrix33* M,
                    const Gan_Camera* camera, Gan_Matrix33* H, Gan_Bool wideField);
Gan_Bool bTex2SceneCamera(const Gan_Vector3 scene[4], const Gan_Vector3 texture[4], const Gan_Matrix33* M,
                          const Gan_Camera* camera, Gan_Matrix33* H);
