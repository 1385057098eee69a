// One-channel mattes on the device: made from host image windows, combined on the overlap of their
// windows, inverted, dilated, copied, filled, counted, bounded and read back. Every operation has
// finished on the device when it returns.
#pragma once

#include <cstdint>
#include <memory>

#include <QSize>
#include <QString>

#include <gandalf/gan_image.h>

#include "GPU/CLBuffer.h"
#include "GPU/Common/BufferUtils.h"
#include "GPU/Common/HostLayers.h"
#include "GPU/Common/UtilsBase.h"
#include "GPU/Program.h"
#include "common/GanImagePtr.h"

namespace GPU {

// A windowed device buffer: width x height elements, row-major without gaps. Copies share the buffer.
class CL_Host_Matte {
public:
    Gan_ImageWindow window{0, 0, 0, 0};
    CLBufferPtr buffer;
    Vnt::GanImageCPtr host;
    int32_t tag = -1;
};

class IMatteUtils {
public:
    virtual ~IMatteUtils() = default;
    // The window of image as an 8-bit grey matte; the window must lie inside the image.
    virtual CL_Host_Matte extract(const Gan_Image& image, const Gan_ImageWindow& window) = 0;
    virtual Vnt::GanImageCPtr download(const CL_Host_Matte& matte) = 0;
    // A := A - B (floor 0), max(A, B), min(A, B) on the windows' overlap; AND also clears A outside B.
    virtual void subtract(CL_Host_Matte& a, const CL_Host_Matte& b) = 0;
    virtual void logicalOR(CL_Host_Matte& a, const CL_Host_Matte& b) = 0;
    virtual void logicalAND(CL_Host_Matte& a, const CL_Host_Matte& b) = 0;
    virtual void logicalNOT(CL_Host_Matte& matte) = 0;
    // passes 3x3 dilations to 0 or 255; the matte ends with a new buffer.
    virtual void dilate(CL_Host_Matte& matte, int passes) = 0;
    // The source's bytes where its window overlaps the destination's.
    virtual void copy(const CL_Host_Matte& source, CL_Host_Matte& destination) = 0;
    virtual CL_Host_Matte copy(const CL_Host_Matte& source) = 0;
    virtual void clear(CL_Host_Matte& matte) = 0;
    virtual void fill(CL_Host_Matte& matte, unsigned char value) = 0;
    virtual CL_Host_Matte create(const QSize& size) = 0;
    // An uninitialised buffer.
    virtual CL_Host_Matte create(const Gan_ImageWindow& window) = 0;
    virtual int64_t nonZeroCount(const CL_Host_Matte& matte) = 0;
    // The bounding box of the non-zero pixels in image coordinates; width and height 0 when there are
    // none.
    virtual Gan_ImageWindow activeSubwindow(const CL_Host_Matte& matte) = 0;

    // The texture's first channel as a matte of its size (tag 0): copied on the device when the context
    // shares objects with OpenGL, else read back through a host image.
    virtual CL_Host_Matte fromTexture(const ZR::TexturePtr& texture) = 0;
    // The layer's matte over the window, with the mattes of the layers in front of it cut out when
    // withOccluders is set. Results are kept in the layer's cache, when caches are given and have one
    // for the layer, and reused while the digest of what they were made from is unchanged. Without a
    // rendered matte the result has the window and no buffer.
    virtual CL_Host_Matte renderBinary(const ZR::ILayer* layer, Prm::Context::cref context, bool withOccluders,
                                       const Gan_ImageWindow& window, IMatteRenderer& renderer,
                                       IMatteCaches::Ptr caches) = 0;
    // Cuts the mattes of the layers in front of layer (rendered over window) out of matte.
    virtual void subtractOccluders(const ZR::ILayer* layer, CL_Host_Matte& matte, Prm::Context::cref context,
                                   const Gan_ImageWindow& window, IMatteRenderer& renderer,
                                   IMatteCaches::Ptr caches) = 0;
};

class MatteUtils : public IMatteUtils, public UtilsBase {
public:
    // folder: the shared kernel folder; bands: host-side copies run in that many bands.
    MatteUtils(GPUContextPtr context, const QString& folder, std::shared_ptr<IBufferUtils> bufferUtils, int bands);
    ~MatteUtils() override;

    CL_Host_Matte extract(const Gan_Image& image, const Gan_ImageWindow& window) override;
    Vnt::GanImageCPtr download(const CL_Host_Matte& matte) override;
    void subtract(CL_Host_Matte& a, const CL_Host_Matte& b) override;
    void logicalOR(CL_Host_Matte& a, const CL_Host_Matte& b) override;
    void logicalAND(CL_Host_Matte& a, const CL_Host_Matte& b) override;
    void logicalNOT(CL_Host_Matte& matte) override;
    void dilate(CL_Host_Matte& matte, int passes) override;
    void copy(const CL_Host_Matte& source, CL_Host_Matte& destination) override;
    CL_Host_Matte copy(const CL_Host_Matte& source) override;
    void clear(CL_Host_Matte& matte) override;
    void fill(CL_Host_Matte& matte, unsigned char value) override;
    CL_Host_Matte create(const QSize& size) override;
    CL_Host_Matte create(const Gan_ImageWindow& window) override;
    int64_t nonZeroCount(const CL_Host_Matte& matte) override;
    Gan_ImageWindow activeSubwindow(const CL_Host_Matte& matte) override;
    CL_Host_Matte fromTexture(const ZR::TexturePtr& texture) override;
    CL_Host_Matte renderBinary(const ZR::ILayer* layer, Prm::Context::cref context, bool withOccluders,
                               const Gan_ImageWindow& window, IMatteRenderer& renderer,
                               IMatteCaches::Ptr caches) override;
    void subtractOccluders(const ZR::ILayer* layer, CL_Host_Matte& matte, Prm::Context::cref context,
                           const Gan_ImageWindow& window, IMatteRenderer& renderer, IMatteCaches::Ptr caches) override;

    CLProgramPtr program;
    int bands;
    std::shared_ptr<IBufferUtils> bufferUtils;

private:
    void logicalOp(CL_Host_Matte& a, const CL_Host_Matte& b, int operation);
};

// Throws an operation error unless the matte has a buffer of the element type (any type for -1) holding
// at least its window's pixels, so no kernel indexes past the buffer.
void checkMatte(const CL_Host_Matte& matte, int type, const QString& function, int line);
inline void checkByteMatte(const CL_Host_Matte& matte, const QString& function, int line)
{
    checkMatte(matte, CL_TYPE_UCHAR, function, line);
}
// Width times height; 0 for a window with no pixels.
uint64_t windowPixels(const Gan_ImageWindow& window);

// Whether a texture is read back through a host image rather than copied on the device: always on a
// processor device and without OpenGL sharing, whose extension the device must offer.
bool textureThroughHost(const Context& context);
// The texture as a matte of its size on the chosen path.
CL_Host_Matte textureToMatte(CLProgramPtr& program, GPUContextPtr& context, const ZR::TexturePtr& texture,
                             bool throughHost);
// Channels a shared texture of this internal format copies per pixel: 1 for GL_INTENSITY8, 4 for
// GL_RGBA8; "Unsupported texture format" (status -30) for any other.
int sharedTextureChannels(uint32_t internalFormat);
// The first byte of each of count RGBA pixels of source into destination.
void convertRGBA2RED(CLProgramPtr& program, GPUContextPtr& context, CLBufferPtr source, CLBufferPtr destination,
                     int count);

}  // namespace GPU
