// Mattes from the host's OpenGL textures and rendered layers. OpenGL sharing needs cl_khr_gl_sharing or
// cl_APPLE_gl_sharing, which processor devices lack; they read textures back through a host image.
#include <algorithm>
#include <cstring>
#include <vector>

#include <GL/gl.h>

#include "GPU/Common/KernelCall.h"
#include "GPU/Common/MatteUtils.h"

namespace ZR {

GarbageMatte::GarbageMatte(TexturePtr texture, ImageProducer producer)
    : m_texture(std::move(texture)), m_producer(std::move(producer))
{
}

// Runs the producer once and keeps its result, even a null one, for later calls. The lock makes a
// second thread wait for the first one's image instead of producing its own. Without a producer
// the stored image is returned as it stands.
Vnt::GanImageCPtr GarbageMatte::image()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_produced) {
        if (m_producer) m_image = m_producer();
        // Set after the producer returns: if it throws, the flag stays false and the next call
        // tries again.
        m_produced = true;
    }
    return m_image;
}

}  // namespace ZR

namespace GPU {

namespace {

const QString kShared = QStringLiteral(
    "GPU::CLBufferPtr GLTex2CLBuf(GPU::CLProgramPtr &, GPU::GPUContextPtr &, GPU::CLBufferPtr &, const "
    "ZR::TexturePtr &)");
const QString kThroughHost =
    QStringLiteral("GPU::CLBufferPtr GL2CLImageThroughHost(GPU::CLBufferPtr &, const ZR::TexturePtr &)");
const QString kConvert = QStringLiteral(
    "void convertRGBA2RED(GPU::CLProgramPtr &, GPU::GPUContextPtr &, GPU::CLBufferPtr, GPU::CLBufferPtr, int)");
const QString kRenderUpload = QStringLiteral(
    "auto GPU::MatteUtils::renderBinary(const ZR::ILayer *, Prm::Context::cref, bool, const Gan_ImageWindow &, "
    "GPU::IMatteRenderer &, IMatteCaches::Ptr)::(anonymous class)::operator()() const");

constexpr uint32_t kIntensity8 = 0x804B;
constexpr uint32_t kRGBA8 = 0x8058;
// cache flags of a matte with the layers in front cut out
constexpr int kWithOccluders = 6;

CLBufferPtr byteBuffer(Context* context, uint64_t count)
{
    return std::make_shared<CLBuffer>(size_t(count), CL_TYPE_UCHAR, CLBufferModes::ReadWrite, context);
}

// The image's rows one after another into the buffer, so a padded row stride uploads unsheared.
cl_int writePackedRows(CLBuffer& buffer, const Gan_Image& image)
{
    // One byte per pixel makes the width the row length in bytes. With width 5, stride 8 and 3
    // rows, 15 bytes are packed, and row 2 moves from offset 16 to offset 10.
    const size_t row = image.width, bytes = row * image.height;
    if (bytes == 0) return CL_SUCCESS;
    if (image.stride == row) return buffer.write(image.pix_data_ptr, bytes);
    std::vector<unsigned char> packed(bytes);
    const auto* source = static_cast<const unsigned char*>(image.pix_data_ptr);
    for (size_t r = 0; r < image.height; ++r) std::memcpy(&packed[r * row], source + r * image.stride, row);
    return buffer.write(packed.data(), bytes);
}

// A stride below the width would make the row copy in writePackedRows run into the next row and
// past the last one, so it is refused along with other formats.
bool isByteMatte(const Gan_Image& image)
{
    return image.format == GAN_GREY_LEVEL_IMAGE && image.type == GAN_UCHAR && image.stride >= image.width;
}

// The texture's size; a negative side is refused.
QSize textureSize(const ZR::Texture& texture, const QString& function, int line)
{
    const QSize size = texture.size();
    if (size.width() < 0 || size.height() < 0)
        throw CLException(function, line, CL_INVALID_IMAGE_SIZE, GPU_TR("CLException", "Invalid texture size"),
                          QStringLiteral("Invalid texture size"));
    return size;
}

void throughHost(CLBuffer& matte, const ZR::Texture& texture, const QSize& size)
{
    const unsigned long w = unsigned(size.width()), h = unsigned(size.height());
    const size_t stride = gan_image_min_stride(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, w, 0);
    Gan_Image* image = gan_image_form_gen(nullptr, GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, h, w, stride, GAN_TRUE);
    if (!image)
        throw CLException(kThroughHost, __LINE__, CL_OUT_OF_HOST_MEMORY,
                          GPU_TR("Context", "Failed to allocate host buffer"),
                          QStringLiteral("Failed to allocate host buffer"));
    const Vnt::GanImagePtr held(image);
    // Pixels the texture could not deliver would reach the device as whatever the allocation held.
    if (!texture.readInto(*image))
        throw CLException(kThroughHost, __LINE__, CL_INVALID_GL_OBJECT, GPU_TR("CLException", "Failed to read texture"),
                          QStringLiteral("Failed to read texture"));
    const cl_int status = writePackedRows(matte, *image);
    if (status != CL_SUCCESS) throwOpenCLError({kThroughHost, __LINE__}, status, "Failed to write buffer object");
}

// Copies the texture to the matte on the device: directly when it has one byte per pixel,
// otherwise through an RGBA scratch buffer that convertRGBA2RED reduces to one byte.
void sharedCopy(CLProgramPtr& program, GPUContextPtr& context, CLBufferPtr& matte, const ZR::Texture& texture,
                const QSize& size)
{
    // Checked before the texture is wrapped or acquired, so an unsupported format throws with
    // nothing to hand back.
    const int channels = sharedTextureChannels(texture.internalFormat());
    CLBuffer_GL shared(CLBufferModes::ReadOnly, int(texture.name()), context.get());
    // Drawing into the texture must be complete before OpenCL takes it.
    glFinish();
    const size_t origin[3] = {0, 0, 0};
    const size_t region[3] = {size_t(size.width()), size_t(size.height()), 1};
    cl_int status = shared.acquire();
    if (status != CL_SUCCESS) throwOpenCLError({kShared, __LINE__}, status, "Failed to acquire OpenGL object");
    // The image copy writes whole pixels, so an RGBA texture needs four bytes for each. At 640 by
    // 480 the matte holds 307200 bytes and the scratch buffer 1228800.
    const CLBufferPtr target = channels == 1 ? matte : byteBuffer(context.get(), uint64_t(matte->count()) * 4);
    status = clEnqueueCopyImageToBuffer(context->queue(), shared.mem(), target->mem(), origin, region, 0, 0, nullptr,
                                        nullptr);
    if (status != CL_SUCCESS) throwOpenCLError({kShared, __LINE__}, status, "Failed to copy image object to buffer object");
    finishQueue(*context, {kShared, __LINE__});
    if (channels == 4) convertRGBA2RED(program, context, target, matte, int(matte->count()));
    // The destructor hands the texture back to OpenGL once the queue has finished.
}

// What a layer's matte is made from: the layer's digest, for a matte with occluders the digest of every
// listed layer with whether it takes part, is excluded and is the layer itself, and the window.
Vnt::HashSHA1 matteDigest(const ZR::ILayer& layer, Prm::Context::cref context, bool withOccluders,
                          const Gan_ImageWindow& window)
{
    // A fresh hash over the layer digest's result: a copy of a digest whose result was already taken
    // would keep that result whatever is added after.
    Vnt::HashSHA1 digest;
    const QByteArray own = layer.digestAt(context).result();
    digest.addData(own.constData(), own.size());
    if (withOccluders) {
        for (const ZR::ILayer* listed : layer.occluders()) {
            if (!listed) continue;
            const QString hex = Vnt::hashToHex(listed->digestAt(context));
            digest.addData(hex.utf16(), int64_t(hex.size()) * 2);
            // These bits decide what subtractOccluders does, so a change in one must change the
            // digest even when the layer's own digest stays the same. The bit for the layer itself
            // marks where the cutting stops; a listed layer that takes part and is the layer
            // itself gives 1 + 4 = 5.
            const uint8_t state = uint8_t((listed->takesPartAt(context) ? 1 : 0) |
                                          (listed->isExcludedFromOcclusion() ? 2 : 0) |
                                          (listed->identity() == layer.identity() ? 4 : 0));
            digest.addData(&state, 1);
        }
    }
    // The same layer rendered for another window has other pixels, so position and size both
    // count.
    const int32_t area[4] = {window.c0, window.r0, window.width, window.height};
    digest.addData(area, sizeof area);
    return digest;
}

bool hasPixels(const CL_Host_Matte& matte)
{
    return matte.buffer || matte.host;
}

void checkRenderedSize(unsigned long width, unsigned long height, const Gan_ImageWindow& window)
{
    // The buffer is read with the window's geometry: any other size would shear it or read past it.
    if (window.width < 0 || window.height < 0 || width != unsigned(window.width) || height != unsigned(window.height))
        throwInvalidInput({GPU_FUNCTION, __LINE__}, "MatteUtils", "The rendered matte does not match the window");
}

}  // namespace

// A processor device or a context not shared with OpenGL goes through the host whatever its
// extensions say. Otherwise one of the two sharing extensions is enough for the direct copy.
bool textureThroughHost(const Context& context)
{
    constexpr int kProcessorDevice = 1;
    if (context.deviceTypeRank() == kProcessorDevice || !context.isGLShared()) return true;
    return !context.hasExtension(QStringLiteral("cl_khr_gl_sharing")) &&
           !context.hasExtension(QStringLiteral("cl_APPLE_gl_sharing"));
}

// The channel count sets the size of the copy in sharedCopy. Another format throws, since its
// bytes per pixel would not fit the buffer made for it.
int sharedTextureChannels(uint32_t internalFormat)
{
    if (internalFormat == kIntensity8) return 1;
    if (internalFormat == kRGBA8) return 4;
    throw CLException(kShared, __LINE__, CL_INVALID_VALUE,
                      GPU_TR("CLException", "Unsupported texture format"), QStringLiteral("Unsupported texture format"));
}

// Runs one work item per pixel and waits for the result. For 100 pixels the source needs at least
// 400 bytes and the destination 100; a count of zero or less does nothing, even with null buffers.
void convertRGBA2RED(CLProgramPtr& program, GPUContextPtr& context, CLBufferPtr source, CLBufferPtr destination,
                     int count)
{
    const CallSite site{kConvert, __LINE__};
    if (count <= 0) return;
    if (!source || !destination || source->byteSize() < size_t(count) * 4 || destination->byteSize() < size_t(count))
        throwInvalidInput(site, "MatteUtils", "The buffers do not hold the pixels to convert");
    const cl_kernel k = kernelOf(program, "convertImageRGBA2RED", site);
    setBufferArg(k, 0, *source, site);
    setBufferArg(k, 1, *destination, site);
    const size_t global = size_t(count);
    enqueueKernel(*context, k, 1, &global, nullptr, site);
    finishQueue(*context, site);
}

CL_Host_Matte textureToMatte(CLProgramPtr& program, GPUContextPtr& context, const ZR::TexturePtr& texture,
                             bool throughHostImage)
{
    const QString& function = throughHostImage ? kThroughHost : kShared;
    if (!texture)
        throw CLException(function, __LINE__, CL_INVALID_GL_OBJECT, GPU_TR("CLException", "No texture"),
                          QStringLiteral("No texture"));
    // One size query: a texture resized between two would make the copy overrun the matte.
    const QSize size = textureSize(*texture, function, __LINE__);
    const uint64_t pixels = uint64_t(size.width()) * uint64_t(size.height());
    CLBufferPtr buffer = byteBuffer(context.get(), pixels);
    // With no pixels the copy is skipped, so the texture's format is not checked either.
    if (pixels) {
        if (throughHostImage)
            throughHost(*buffer, *texture, size);
        else
            sharedCopy(program, context, buffer, *texture, size);
    }
    CL_Host_Matte matte;
    matte.window = {0, 0, size.width(), size.height()};
    matte.buffer = std::move(buffer);
    matte.tag = 0;
    return matte;
}

CL_Host_Matte MatteUtils::fromTexture(const ZR::TexturePtr& texture)
{
    return textureToMatte(program, context, texture, textureThroughHost(*context));
}

// Looks for a cached matte first, then renders, then stores what it made. A matte with occluders
// is built by calling this method again without them and cutting the front layers out of a copy. A
// freshly made result keeps the requested window even when nothing was rendered, and then has no
// buffer.
CL_Host_Matte MatteUtils::renderBinary(const ZR::ILayer* layer, Prm::Context::cref ctx, bool withOccluders,
                                       const Gan_ImageWindow& window, IMatteRenderer& renderer,
                                       IMatteCaches::Ptr caches)
{
    if (!layer) throwInvalidInput({GPU_FUNCTION, __LINE__}, "MatteUtils", "No layer");
    CL_Host_Matte result;
    // The flags keep a layer's plain matte and its cut matte as separate entries, so making one
    // does not replace the other.
    const GarbageMatteKey key(*layer, ctx, 0, withOccluders ? kWithOccluders : 0);
    IMatteCache* cache = caches ? caches->cacheFor(layer) : nullptr;
    Vnt::HashSHA1 digest;
    if (cache) {
        digest = matteDigest(*layer, ctx, withOccluders, window);
        const auto kept = cache->digests.find(key);
        // The key must be held and its digest must match; a changed layer, occluder or window
        // falls through and is made again under the same key.
        if (cache->keys.count(key) && kept != cache->digests.end() && kept->second == digest) {
            cache->fetch(key, result);
            return result;
        }
    }

    if (withOccluders) {
        // The false ends the recursion after one step. The call uses and fills the same caches, so
        // the plain matte can be reused later.
        result = renderBinary(layer, ctx, false, window, renderer, caches);
        if (hasPixels(result)) {
            // Cut from a copy: the single-layer matte may be the one the cache holds.
            result = copy(result);
            subtractOccluders(layer, result, ctx, window, renderer, caches);
        }
    } else {
        result.window = window;
        const ZR::GarbageMattePtr rendered = renderer.render(layer, ctx, 1, 8, window, true);
        // A texture is preferred to a host image. With neither, the result has no buffer and is
        // not cached.
        if (rendered && rendered->texture()) {
            const CL_Host_Matte fromGL = fromTexture(rendered->texture());
            checkRenderedSize(unsigned(fromGL.window.width), unsigned(fromGL.window.height), window);
            // Taking just the buffer keeps the requested window's position; the matte from
            // fromTexture sits at (0, 0).
            result.buffer = fromGL.buffer;
        } else if (rendered) {
            const Vnt::GanImageCPtr image = rendered->image();
            if (image) {
                if (!isByteMatte(*image))
                    throwInvalidInput({GPU_FUNCTION, __LINE__}, "MatteUtils",
                                      "The rendered matte is not an 8-bit grey image");
                checkRenderedSize(image->width, image->height, window);
                result.buffer = withDeviceMemoryRetry(*context, 0, [&] {
                    CLBufferPtr buffer = byteBuffer(context.get(), uint64_t(image->height) * image->width);
                    const cl_int status = writePackedRows(*buffer, *image);
                    if (status != CL_SUCCESS) throwOpenCLError({kRenderUpload, __LINE__}, status, "Failed to write buffer object");
                    return buffer;
                });
            }
        }
    }

    if (cache && hasPixels(result)) {
        // Matte and digest are stored together, because the lookup above needs both. A layer
        // without pixels is not stored and is rendered again next time.
        cache->store(key, result);
        cache->digests[key] = digest;
    }
    return result;
}

// Subtracts the layers in front from the matte in place, so the caller must pass a matte it may
// change. With a list of A, B, the layer itself and C, A and B are cut and C is left out. If the
// layer is not in the list, all eligible entries are cut.
void MatteUtils::subtractOccluders(const ZR::ILayer* layer, CL_Host_Matte& matte, Prm::Context::cref ctx,
                                   const Gan_ImageWindow& window, IMatteRenderer& renderer, IMatteCaches::Ptr caches)
{
    if (!layer) throwInvalidInput({GPU_FUNCTION, __LINE__}, "MatteUtils", "No layer");
    for (const ZR::ILayer* front : layer->occluders()) {
        if (!front) continue;
        // Layers listed after the layer itself lie behind it.
        if (front->identity() == layer->identity()) break;
        if (!front->takesPartAt(ctx) || front->isExcludedFromOcclusion()) continue;
        // The front layer is rendered without its own occluders, so this call does not come back
        // into subtractOccluders, and its matte can come from the cache.
        const CL_Host_Matte occluder = renderBinary(front, ctx, false, window, renderer, caches);
        if (hasPixels(occluder)) subtract(matte, occluder);
    }
}

}  // namespace GPU
