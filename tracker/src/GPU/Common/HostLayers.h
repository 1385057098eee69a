// What the host application hands the matte utilities when it asks for mattes of its layers: OpenGL
// textures, the garbage mattes its renderer makes, the renderer and the per-layer matte caches. The
// library only calls these; the host implements the interfaces.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <QSize>

#include <gandalf/gan_image.h>

#include "GPU/KeyedImage.h"
#include "common/GanImagePtr.h"
#include "parameters/Parameter.h"
#include "support/Hash.h"

namespace GPU {
class CL_Host_Matte;
}

namespace ZR {

// A 2-D OpenGL texture of the host.
class Texture {
public:
    virtual ~Texture() = default;
    // The OpenGL texture name.
    virtual uint32_t name() const = 0;
    // Fills a grey-level 8-bit image of the texture's size with the texture's pixels; false when the
    // pixels could not be read, leaving the image's contents undefined.
    virtual bool readInto(Gan_Image& image) const = 0;
    // Width, then height.
    virtual QSize size() const = 0;
    // The OpenGL internal format enumerant.
    virtual uint32_t internalFormat() const = 0;
};
using TexturePtr = std::shared_ptr<Texture>;

// A rendered matte of a layer: a texture when the renderer drew on the graphics card, and a host image
// that is made on first request only (a texture-backed matte may never need one).
class GarbageMatte {
public:
    using ImageProducer = std::function<Vnt::GanImageCPtr()>;

    GarbageMatte(TexturePtr texture, ImageProducer producer);

    const TexturePtr& texture() const { return m_texture; }
    // The producer runs once; a producer that throws runs again on the next request.
    Vnt::GanImageCPtr image();

private:
    TexturePtr m_texture;
    ImageProducer m_producer;
    std::mutex m_mutex;
    bool m_produced = false;
    Vnt::GanImageCPtr m_image;
};
using GarbageMattePtr = std::shared_ptr<GarbageMatte>;

}  // namespace ZR

namespace GPU {

class IMatteRenderer {
public:
    virtual ~IMatteRenderer() = default;
    // The layer's matte over the window at the context, or none.
    virtual ZR::GarbageMattePtr render(const ZR::ILayer* layer, Prm::Context::cref context, int quality, int bits,
                                       const Gan_ImageWindow& window, bool binary) = 0;
};

}  // namespace GPU

// The mattes kept for one layer, with the digest of what each was made from.
class IMatteCache {
public:
    virtual ~IMatteCache() = default;

    std::set<GarbageMatteKey> keys;
    std::map<GarbageMatteKey, Vnt::HashSHA1> digests;

    virtual void store(const GarbageMatteKey& key, const GPU::CL_Host_Matte& matte) = 0;
    virtual void fetch(const GarbageMatteKey& key, GPU::CL_Host_Matte& matte) = 0;
};

class IMatteCaches {
public:
    using Ptr = std::shared_ptr<IMatteCaches>;
    virtual ~IMatteCaches() = default;
    // The layer's cache, or null when the layer's mattes are not cached.
    virtual IMatteCache* cacheFor(const ZR::ILayer* layer) = 0;
};
