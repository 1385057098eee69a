// Keys that let the GPU path recognise data already on the device: a keyed image pairs an image handle
// with a SHA-1 of the image record's identity (not its pixels), and the garbage-matte key orders the
// cache of rendered mattes.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include <QVector>

#include <gandalf/gan_camera.h>

#include "common/GanImagePtr.h"
#include "parameters/Parameter.h"
#include "parameters/ZR_BaseClipInfo.h"
#include "support/Hash.h"

namespace MVT {

struct KeyedImage {
    // The key is fed with the image record's address and its geometry: two handles of one record agree
    // while the record keeps its shape; the pixels do not enter, so the caller keeps an image's pixels
    // unchanged for as long as it hands out the same record as the same frame.
    explicit KeyedImage(const Vnt::GanImageCPtr& image);
    KeyedImage(const Vnt::GanImageCPtr& image, const Vnt::HashSHA1& key);

    Vnt::HashSHA1 key;
    Vnt::GanImageCPtr image;
};

// The per-frame bundle of the GPU road; its creator fills everything after the keyed image.
struct ImageTrackingData {
    explicit ImageTrackingData(const Vnt::GanImageCPtr& frame) : image(frame) {}

    KeyedImage image;
    Vnt::GanImageCPtr mask;
    int window[5] = {-1, 0, 0, -1, -1};
    Gan_Camera camera{};
};
using ImageTrackingDataPtr = std::shared_ptr<ImageTrackingData>;

}  // namespace MVT

namespace ZR {

// A layer of the host's composition, as far as the matte key and the layer mattes need one. Nothing in
// the library implements it; hosts do.
class ILayer {
public:
    virtual ~ILayer() = default;
    // The layer's primary source's clip description, or null when it has none.
    virtual const ZR_BaseClipInfo* primarySourceClipInfo() const = 0;
    // The clip description of the source for an index, or null.
    virtual const ZR_BaseClipInfo* sourceClipInfo(int index) const = 0;
    // A digest of the layer's content at the context.
    virtual Vnt::HashSHA1 digestAt(const Prm::Context& context) const = 0;
    // The layers that decide occlusion, front first: those before this layer cover it; when this layer
    // is not listed, all of them do.
    virtual QVector<const ILayer*> occluders() const = 0;
    virtual bool takesPartAt(const Prm::Context& context) const = 0;
    virtual bool isExcludedFromOcclusion() const = 0;
    virtual int32_t identity() const = 0;
};

}  // namespace ZR

class GarbageMatteKey {
public:
    // Throws ZR_OperationFailed for proxy scale 3, after storing the fields.
    GarbageMatteKey(const ZR::ILayer& layer, const Prm::Context& context, int discriminator, int flags);

    // The frame size of the layer's source (the primary one, else the one for index 1); (-1, -1) without.
    static std::pair<int, int> frameSize(const ZR::ILayer& layer);

    // Discriminator, the context's time, view and proxy scale, width, height, then flags & 5 (unsigned).
    // A time that is not a number orders after every number and equal to another not-a-number, so the
    // order stays strict and weak.
    bool operator<(const GarbageMatteKey& other) const;

    const Prm::Context& context() const { return m_context; }
    int discriminator() const { return m_discriminator; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    int flags() const { return m_flags; }

private:
    Prm::Context m_context;
    int m_discriminator;
    int m_width = -1;
    int m_height = -1;
    int m_flags;
};
