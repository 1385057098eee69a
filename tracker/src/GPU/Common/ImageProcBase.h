// The base of the device image processing: the down-resolution driver, which picks per call between
// the processor path and a device convolution, and the format helpers of the device code.
#pragma once

#include <QPoint>

#include <gandalf/gan_image.h>
#include <gandalf/gan_matrix.h>

namespace GPU {

class CL_Host_Matte;

class IImageProc {
public:
    virtual ~IImageProc() = default;
    // src down-resolved to height x width by method 0 (halving), 1 (Gaussian) or 2 (windowed sinc), into
    // dst or a new image when dst is null; null on failure, with the reason on the Gandalf error trace.
    virtual Gan_Image* downResImage(const Gan_Image* src, unsigned height, unsigned width, int method, Gan_Image* dst,
                                    float sigma) = 0;
    virtual void convolve2D(CL_Host_Matte& src, CL_Host_Matte& dest, CL_Host_Matte& mask,
                            const Gan_ImageWindow& fill) = 0;
    virtual void convolveGaussian2D(CL_Host_Matte& src, CL_Host_Matte& dest, const Gan_ImageWindow& fill, int size,
                                    float sigma) = 0;
    virtual void scale(CL_Host_Matte& src, CL_Host_Matte& dest, const Gan_ImageWindow& fill, float factor) = 0;
    // dest := src convolved with mask (maskSize.x() columns, maskSize.y() rows) at every factor-th pixel.
    virtual void downresAndConvolve2D(const Gan_Image* src, Gan_Image* dest, QPoint factor, QPoint maskSize,
                                      Gan_Matrix_f* mask) = 0;
};

class ImageProcBase : public IImageProc {
public:
    Gan_Image* downResImage(const Gan_Image* src, unsigned height, unsigned width, int method, Gan_Image* dst,
                            float sigma) override;

    // Channels per pixel of Gandalf formats 0 to 5; 0 for any other.
    static int channelCount(int format);
    // CL_TYPE_FLOAT for float pixels, CL_TYPE_USHORT for unsigned 16-bit, CL_TYPE_UCHAR otherwise.
    static int clTypeOf(int pixelType);

private:
    bool deviceGaussian(const Gan_Image* src, Gan_Image* dst, float sigma);
    bool deviceSinc(const Gan_Image* src, Gan_Image* dst, float sigma);
};

}  // namespace GPU
