#include "GPU/KeyedImage.h"

#include <cmath>
#include <cstdint>

#include "parameters/ZR_Exception.h"

namespace MVT {

namespace {

Vnt::HashSHA1 identityKey(const Gan_Image* image)
{
    Vnt::HashSHA1 key;
    key.addData(&image, sizeof image);
    if (image) {
        const uint64_t shape[] = {uint64_t(image->format), uint64_t(image->type), image->width, image->height,
                                  image->stride, uint64_t(reinterpret_cast<uintptr_t>(image->pix_data_ptr))};
        key.addData(shape, sizeof shape);
    }
    return key;
}

}  // namespace

KeyedImage::KeyedImage(const Vnt::GanImageCPtr& handle) : key(identityKey(handle.get())), image(handle) {}

KeyedImage::KeyedImage(const Vnt::GanImageCPtr& handle, const Vnt::HashSHA1& k) : key(k), image(handle) {}

}  // namespace MVT

GarbageMatteKey::GarbageMatteKey(const ZR::ILayer& layer, const Prm::Context& context, int discriminator, int flags)
    : m_context(context), m_discriminator(discriminator), m_flags(flags)
{
    const auto size = frameSize(layer);
    m_width = size.first;
    m_height = size.second;
    if (int(m_context.proxyScale) == 3)
        throw ZR_OperationFailed("GarbageMatteKey", __LINE__, "GarbageMatteKey: invalid proxy scale",
                                 "GarbageMatteKey: invalid proxy scale");
}

std::pair<int, int> GarbageMatteKey::frameSize(const ZR::ILayer& layer)
{
    const ZR_BaseClipInfo* info = layer.primarySourceClipInfo();
    if (!info) info = layer.sourceClipInfo(1);
    if (!info) return {-1, -1};
    return info->frameSize();
}

bool GarbageMatteKey::operator<(const GarbageMatteKey& o) const
{
    if (m_discriminator != o.m_discriminator) return m_discriminator < o.m_discriminator;
    const double a = m_context.time, b = o.m_context.time;
    const bool aNaN = std::isnan(a), bNaN = std::isnan(b);
    if (aNaN != bNaN) return bNaN;
    if (!aNaN && a != b) return a < b;
    if (m_context.view != o.m_context.view) return m_context.view < o.m_context.view;
    if (m_context.proxyScale != o.m_context.proxyScale) return int(m_context.proxyScale) < int(o.m_context.proxyScale);
    if (m_width != o.m_width) return m_width < o.m_width;
    if (m_height != o.m_height) return m_height < o.m_height;
    return (unsigned(m_flags) & 5u) < (unsigned(o.m_flags) & 5u);
}
