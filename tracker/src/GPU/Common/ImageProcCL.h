// The device image processing: down-resolution of host images by integer factors with a 2-D mask, and
// convolution, Gaussian smoothing and scaling of mattes over a fill window. Convolutions renormalise by
// the weights that fall inside the source, so borders keep their level.
#pragma once

#include <vector>

#include <QString>

#include "GPU/Common/ImageProcBase.h"
#include "GPU/Common/MatteUtils.h"
#include "GPU/Common/UtilsBase.h"
#include "GPU/Program.h"

namespace GPU {

class ImageProcCL : public ImageProcBase, public UtilsBase {
public:
    ImageProcCL(GPUContextPtr context, const QString& folder);

    // The fill window must lie inside dest's window (and, for scale, inside src's); mattes are one
    // channel of a byte, 16-bit or float type.
    void convolve2D(CL_Host_Matte& src, CL_Host_Matte& dest, CL_Host_Matte& mask, const Gan_ImageWindow& fill) override;
    void convolveGaussian2D(CL_Host_Matte& src, CL_Host_Matte& dest, const Gan_ImageWindow& fill, int size,
                            float sigma) override;
    void scale(CL_Host_Matte& src, CL_Host_Matte& dest, const Gan_ImageWindow& fill, float factor) override;
    // src and dest packed, of one format and pixel type; the mask's weight of column dx and row dy is
    // element dy * maskSize.x() + dx of its data block.
    void downresAndConvolve2D(const Gan_Image* src, Gan_Image* dest, QPoint factor, QPoint maskSize,
                              Gan_Matrix_f* mask) override;

    // The per-axis weights of a size-tap Gaussian (the middle pair 1 for even sizes), unnormalised.
    static std::vector<float> gaussianTaps(int size, float sigma);

    CLProgramPtr program;
};

}  // namespace GPU
