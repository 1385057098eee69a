// Uploads of homography and window lists into typed device buffers, in the kernels' layouts.
#pragma once

#include <QVector>

#include <gandalf/gan_image.h>
#include <gandalf/gan_mat33.h>

#include "GPU/CLBuffer.h"

namespace GPU {

using Matrix33Vec = QVector<Gan_Matrix33>;
using WindowVec = QVector<Gan_ImageWindow>;

namespace CL {
// One CL_Matrix33_f per homography, rows converted to float; throws when the write fails.
CLMat33Buf::Ptr clHomographyBuffer(const Matrix33Vec& homographies, Context* context);
CLMat33Buf::Ptr clHomographyBuffer(const Gan_Matrix33_f& homography, Context* context);
// first (when given) at index 0, then the windows in order; throws when the write fails.
CLWindowBuf::Ptr clWindowBuffer(const WindowVec& windows, const Gan_ImageWindow* first, Context* context);
CLWindowBuf::Ptr clWindowBuffer(const Gan_ImageWindow* first, Context* context);
}  // namespace CL

}  // namespace GPU
