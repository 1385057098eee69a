// Device RGBA images: made from Gandalf images (one, a list, or one image array), read back, converted
// to and from RGBA mattes (four floats per pixel), and worked on per pixel: clearing, alpha in and out,
// alpha-weighted accumulation and one step of an alpha-aware pyramid.
#pragma once

#include <memory>

#include <CL/cl.h>
#include <QSize>
#include <QString>
#include <QVector>

#include "GPU/Common/MatteUtils.h"
#include "GPU/Common/UtilsBase.h"
#include "GPU/Program.h"
#include "common/GanImagePtr.h"

namespace GPU {

// Owns one OpenCL image or image array.
class CLImage {
public:
    using Ptr = std::shared_ptr<CLImage>;
    explicit CLImage(cl_mem mem = nullptr) : m_mem(mem) {}
    ~CLImage();
    CLImage(const CLImage&) = delete;
    CLImage& operator=(const CLImage&) = delete;
    cl_mem mem() const { return m_mem; }

private:
    cl_mem m_mem;
};
using CLImagePtr = CLImage::Ptr;

class CL_Host_Image {
public:
    CLImagePtr image;
    Vnt::GanImageCPtr host;
};

class IImageUtils {
public:
    virtual ~IImageUtils() = default;
    // CL_RGBA in 8-bit, 16-bit or float channels by the image's pixel type; toFloat forces float.
    virtual CL_Host_Image createImage(Vnt::GanImageCPtr image, bool toFloat) = 0;
    // An uninitialised CL_RGBA / CL_FLOAT image.
    virtual CL_Host_Image createImage(const QSize& size) = 0;
    // A CL_TYPE_FLOAT4 matte of the size at window (0, 0).
    virtual CL_Host_Matte createMatte(const QSize& size) = 0;
    virtual CL_Host_Matte convert(const CL_Host_Image& image) = 0;
    virtual CL_Host_Image convert(const CL_Host_Matte& matte) = 0;
    virtual QVector<CL_Host_Image> createImages(const QVector<Vnt::GanImageCPtr>& images) = 0;
    virtual void zero(CL_Host_Image& image) = 0;
    virtual void copy(const CL_Host_Matte& src, CL_Host_Matte& dest) = 0;
    // One read-only float array from packed float RGBA images of one size; empty for no images.
    virtual CL_Host_Image createImageArray(const QVector<Vnt::GanImageCPtr>& images) = 0;
    // A packed RGBA image of the device image's channel type.
    virtual Vnt::GanImageCPtr download(const CL_Host_Image& image) = 0;
    // A packed float RGBA image of an RGBA matte.
    virtual Vnt::GanImageCPtr download(const CL_Host_Matte& matte) = 0;
    // Alpha from a byte matte of the image's size (1 - alpha when inverted).
    virtual void setAlpha(CL_Host_Image& image, const CL_Host_Matte& alpha, bool invert) = 0;
    virtual void setAlpha(CL_Host_Matte& image, const CL_Host_Matte& alpha, bool invert) = 0;
    virtual void getAlpha(const CL_Host_Image& image, CL_Host_Matte& alpha) = 0;
    virtual void getAlpha(const CL_Host_Matte& image, CL_Host_Matte& alpha) = 0;
    // dest := dest * dest.a + src * src.a, its alpha src.a + dest.a.
    virtual void blend(CL_Host_Image& dest, const CL_Host_Image& src) = 0;
    virtual void blend(CL_Host_Matte& dest, const CL_Host_Matte& src) = 0;
    // Halving and doubling that ignore the colour of transparent pixels.
    virtual void downsampleAlpha(const CL_Host_Matte& src, CL_Host_Matte& dest) = 0;
    virtual void upsampleAlpha(const CL_Host_Matte& src, CL_Host_Matte& dest) = 0;
};

class ImageUtils : public IImageUtils, public UtilsBase {
public:
    ImageUtils(GPUContextPtr context, const QString& folder, unsigned bands);
    ~ImageUtils() override;

    CL_Host_Image createImage(Vnt::GanImageCPtr image, bool toFloat) override;
    CL_Host_Image createImage(const QSize& size) override;
    CL_Host_Matte createMatte(const QSize& size) override;
    CL_Host_Matte convert(const CL_Host_Image& image) override;
    CL_Host_Image convert(const CL_Host_Matte& matte) override;
    QVector<CL_Host_Image> createImages(const QVector<Vnt::GanImageCPtr>& images) override;
    void zero(CL_Host_Image& image) override;
    void copy(const CL_Host_Matte& src, CL_Host_Matte& dest) override;
    CL_Host_Image createImageArray(const QVector<Vnt::GanImageCPtr>& images) override;
    Vnt::GanImageCPtr download(const CL_Host_Image& image) override;
    Vnt::GanImageCPtr download(const CL_Host_Matte& matte) override;
    void setAlpha(CL_Host_Image& image, const CL_Host_Matte& alpha, bool invert) override;
    void setAlpha(CL_Host_Matte& image, const CL_Host_Matte& alpha, bool invert) override;
    void getAlpha(const CL_Host_Image& image, CL_Host_Matte& alpha) override;
    void getAlpha(const CL_Host_Matte& image, CL_Host_Matte& alpha) override;
    void blend(CL_Host_Image& dest, const CL_Host_Image& src) override;
    void blend(CL_Host_Matte& dest, const CL_Host_Matte& src) override;
    void downsampleAlpha(const CL_Host_Matte& src, CL_Host_Matte& dest) override;
    void upsampleAlpha(const CL_Host_Matte& src, CL_Host_Matte& dest) override;

    // Width and height of a device image; throws when the query fails.
    static QSize imageSize(const CL_Host_Image& image);

    CLProgramPtr program;
    unsigned bands;

private:
    CL_Host_Image create(cl_channel_order order, cl_channel_type type, size_t width, size_t height, void* pixels);
};

}  // namespace GPU
