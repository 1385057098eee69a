// Layer mattes with the layers in front cut out and a per-layer cache validated by a digest. Layers,
// renderer and caches are small doubles of the host's objects; the matte arithmetic is checked against
// OpenCV's saturating subtract on the windows' overlap.
#include <map>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "GPU/Common/MatteUtils.h"
#include "gl_texture.h"
#include "gpu_env.h"

namespace {

using GPU::CL_Host_Matte;

GPU::IMatteUtils& utils()
{
    return *gputest::backend().matteUtils();
}

cv::Mat download(const CL_Host_Matte& matte)
{
    Vnt::GanImageCPtr image = utils().download(matte);
    return cv::Mat(int(image->height), int(image->width), CV_8U, image->pix_data_ptr, image->stride).clone();
}

cv::Mat randomMatte(unsigned seed, int rows = 40, int cols = 60)
{
    cv::Mat m(rows, cols, CV_8U);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

cv::Rect rectOf(const Gan_ImageWindow& w)
{
    return {w.c0, w.r0, w.width, w.height};
}

bool same(const cv::Mat& a, const cv::Mat& b)
{
    return a.size() == b.size() && cv::countNonZero(a != b) == 0;
}

struct Layer : ZR::ILayer {
    explicit Layer(int32_t id) : id(id), content(id) {}
    const ZR_BaseClipInfo* primarySourceClipInfo() const override { return nullptr; }
    const ZR_BaseClipInfo* sourceClipInfo(int) const override { return nullptr; }
    Vnt::HashSHA1 digestAt(const Prm::Context& context) const override
    {
        Vnt::HashSHA1 digest;
        digest.addData(&content, sizeof content);
        digest.addData(&context.time, sizeof context.time);
        // A host may hand out a digest whose result it has already read.
        if (finalised) digest.result();
        return digest;
    }
    QVector<const ZR::ILayer*> occluders() const override { return list; }
    bool takesPartAt(const Prm::Context&) const override { return takesPart; }
    bool isExcludedFromOcclusion() const override { return excluded; }
    int32_t identity() const override { return id; }

    int32_t id;
    int content;
    bool takesPart = true, excluded = false, finalised = false;
    QVector<const ZR::ILayer*> list;
};

// Renders the window of each layer's full-frame matte; a layer without a frame renders nothing.
struct Renderer : GPU::IMatteRenderer {
    enum Kind { Image, Texture, Blank };

    ZR::GarbageMattePtr render(const ZR::ILayer* layer, Prm::Context::cref, int quality, int bits,
                               const Gan_ImageWindow& window, bool binary) override
    {
        ++renders[layer];
        EXPECT_EQ(quality, 1);
        EXPECT_EQ(bits, 8);
        EXPECT_TRUE(binary);
        const auto frame = frames.find(layer);
        if (frame == frames.end()) return nullptr;
        const cv::Mat crop = frame->second(rectOf(window) + (layer == resized ? cv::Size(1, 0) : cv::Size())).clone();
        if (kind == Blank) return std::make_shared<ZR::GarbageMatte>(nullptr, [this] {
            ++produced;
            return Vnt::GanImageCPtr();
        });
        if (kind == Texture)
            return std::make_shared<ZR::GarbageMatte>(
                std::make_shared<gputest::GLTexture>(crop.cols, crop.rows, GL_INTENSITY8, GL_LUMINANCE,
                                                     GL_UNSIGNED_BYTE, crop.data),
                nullptr);
        return std::make_shared<ZR::GarbageMatte>(nullptr, [this, crop] {
            ++produced;
            const size_t stride = size_t(crop.cols) + padding;
            Gan_Image* image = gan_image_form_gen(nullptr, format, GAN_UCHAR, unsigned(crop.rows), unsigned(crop.cols),
                                                  stride * (format == GAN_GREY_LEVEL_IMAGE ? 1 : 3), GAN_TRUE);
            for (int r = 0; r < crop.rows; ++r)
                std::memcpy(static_cast<unsigned char*>(image->pix_data_ptr) + size_t(r) * image->stride, crop.ptr(r),
                            size_t(crop.cols));
            return Vnt::GanImageCPtr(image);
        });
    }

    std::map<const ZR::ILayer*, cv::Mat> frames;
    std::map<const ZR::ILayer*, int> renders;
    Kind kind = Image;
    size_t padding = 0;
    Gan_ImageFormat format = GAN_GREY_LEVEL_IMAGE;
    const ZR::ILayer* resized = nullptr;  // renders one column wider than asked
    int produced = 0;
};

struct Cache : IMatteCache {
    void store(const GarbageMatteKey& key, const CL_Host_Matte& matte) override
    {
        keys.insert(key);
        kept.erase(key);
        kept.emplace(key, matte);
        ++stores;
    }
    void fetch(const GarbageMatteKey& key, CL_Host_Matte& matte) override
    {
        matte = kept.at(key);
        ++fetches;
    }
    std::map<GarbageMatteKey, CL_Host_Matte> kept;
    int stores = 0, fetches = 0;
};

struct Caches : IMatteCaches {
    IMatteCache* cacheFor(const ZR::ILayer* layer) override
    {
        const auto it = caches.find(layer);
        return it == caches.end() ? nullptr : &it->second;
    }
    std::map<const ZR::ILayer*, Cache> caches;
};

class LayerMattes : public ::testing::Test {
protected:
    LayerMattes()
    {
        context.proxyScale = Prm::ProxyScale::Enum(0);
        caches = std::make_shared<Caches>();
    }
    Cache& cacheOf(const Layer& layer) { return caches->caches[&layer]; }
    CL_Host_Matte render(const Layer& layer, bool occluders, const Gan_ImageWindow& window)
    {
        return utils().renderBinary(&layer, context, occluders, window, renderer, caches);
    }

    Prm::Context context;
    Renderer renderer;
    std::shared_ptr<Caches> caches;
    const Gan_ImageWindow window{5, 7, 30, 20};
};

TEST_F(LayerMattes, TheCacheIsUsedWhileTheDigestHolds)
{
    Layer layer(1);
    const cv::Mat frame = randomMatte(1);
    renderer.frames[&layer] = frame;

    // Without caches every call renders.
    for (int i = 0; i < 2; ++i) {
        const CL_Host_Matte m = utils().renderBinary(&layer, context, false, window, renderer, {});
        EXPECT_EQ(m.tag, -1);
        EXPECT_EQ(rectOf(m.window), rectOf(window));
        EXPECT_TRUE(same(download(m), frame(rectOf(window))));
    }
    EXPECT_EQ(renderer.renders[&layer], 2);
    // Caches without one for this layer: still rendered every time, nothing stored.
    render(layer, false, window);
    EXPECT_EQ(renderer.renders[&layer], 3);

    Cache& cache = cacheOf(layer);
    struct Step {
        const char* what;
        Gan_ImageWindow window;
        int content;
        double time;
        bool renders;
    } steps[] = {
        {"first", window, 1, 0.0, true},
        {"same again", window, 1, 0.0, false},
        {"window moved", {6, 7, 30, 20}, 1, 0.0, true},
        {"window resized", {6, 7, 31, 20}, 1, 0.0, true},
        {"resized again", {6, 7, 31, 20}, 1, 0.0, false},
        {"content changed", {6, 7, 31, 20}, 2, 0.0, true},
        {"other time", {6, 7, 31, 20}, 2, 1.0, true},
        {"back to the first time", {6, 7, 31, 20}, 2, 0.0, false},
    };
    for (const Step& s : steps) {
        const int before = renderer.renders[&layer], stores = cache.stores;
        layer.content = s.content;
        context.time = s.time;
        const CL_Host_Matte m = render(layer, false, s.window);
        EXPECT_EQ(renderer.renders[&layer] - before, s.renders ? 1 : 0) << s.what;
        EXPECT_EQ(cache.stores - stores, s.renders ? 1 : 0) << s.what;
        EXPECT_TRUE(same(download(m), frame(rectOf(s.window)))) << s.what;
    }
    // One key per context: the window lives in the digest, which the last render replaced.
    EXPECT_EQ(cache.keys.size(), 2u);
    EXPECT_EQ(cache.digests.size(), 2u);
    EXPECT_EQ(cache.fetches, 3);

    // A layer digest whose result was already read still tells windows apart.
    layer.finalised = true;
    const int before = renderer.renders[&layer];
    render(layer, false, window);
    render(layer, false, {0, 0, 30, 20});
    render(layer, false, {0, 0, 30, 20});
    EXPECT_EQ(renderer.renders[&layer] - before, 2);
}

TEST_F(LayerMattes, LayersInFrontAreCutOutOfACopy)
{
    // List order is front to back: a, excluded, absent, blank lie in front of the layer, behind after it.
    Layer a(10), excluded(11), absent(12), blank(13), layer(14), behind(15), other(16);
    const QVector<const ZR::ILayer*> list{&a, &excluded, &absent, nullptr, &blank, &layer, &behind};
    for (Layer* l : {&a, &excluded, &absent, &blank, &layer, &behind, &other}) {
        l->list = list;
        if (l != &blank) renderer.frames[l] = randomMatte(unsigned(l->id));
    }
    excluded.excluded = true;
    absent.takesPart = false;
    cv::Mat want;
    cv::subtract(renderer.frames[&layer], renderer.frames[&a], want);
    const cv::Rect r = rectOf(window);

    const CL_Host_Matte cut = render(layer, true, window);
    EXPECT_TRUE(same(download(cut), want(r)));
    EXPECT_EQ(renderer.renders[&excluded] + renderer.renders[&absent] + renderer.renders[&behind], 0);
    EXPECT_EQ(renderer.renders[&blank], 1);

    // Cached: the single-layer matte stays untouched beside the one with occluders.
    Cache& cache = cacheOf(layer);
    cacheOf(a);
    const CL_Host_Matte cached = render(layer, true, window);
    EXPECT_EQ(cache.stores, 2);  // flags 0 and 6
    EXPECT_TRUE(same(download(cached), want(r)));
    EXPECT_TRUE(same(download(render(layer, false, window)), renderer.frames[&layer](r)));
    EXPECT_EQ(renderer.renders[&layer], 2);
    render(layer, true, window);
    EXPECT_EQ(renderer.renders[&layer], 2);
    EXPECT_EQ(renderer.renders[&a], 2);

    // A change in front invalidates the matte with occluders but not the layer's own.
    a.content = 99;
    renderer.frames[&a] = randomMatte(99);
    cv::subtract(renderer.frames[&layer], renderer.frames[&a], want);
    EXPECT_TRUE(same(download(render(layer, true, window)), want(r)));
    EXPECT_EQ(renderer.renders[&layer], 2);
    EXPECT_EQ(renderer.renders[&a], 3);

    // Taking part in occlusion decides the matte as much as the digests do.
    excluded.excluded = false;
    cv::subtract(want, renderer.frames[&excluded], want);
    EXPECT_TRUE(same(download(render(layer, true, window)), want(r)));

    // Two layers of equal content: which of them lies in front still decides.
    Layer twin1(20), twin2(21);
    twin1.content = twin2.content = 5;
    renderer.frames[&twin1] = randomMatte(20);
    renderer.frames[&twin2] = randomMatte(21);
    twin1.list = twin2.list = {&twin1, &twin2};
    cacheOf(twin2);
    EXPECT_TRUE(same(download(render(twin2, true, window)),
                     cv::Mat(renderer.frames[&twin2] - renderer.frames[&twin1])(r)));
    twin2.list = {&twin2, &twin1};
    EXPECT_TRUE(same(download(render(twin2, true, window)), renderer.frames[&twin2](r)));

    // A layer missing from its list is covered by all of it; the first in its list by none.
    other.list = {&a, &behind};
    cv::Mat all = renderer.frames[&other] - renderer.frames[&a] - renderer.frames[&behind];
    EXPECT_TRUE(same(download(render(other, true, window)), all(r)));
    other.list = {&other, &a};
    EXPECT_TRUE(same(download(render(other, true, window)), renderer.frames[&other](r)));
}

TEST_F(LayerMattes, SubtractOccludersWorksOnTheOverlapOfTheWindows)
{
    Layer front(1), layer(2);
    layer.list = {&front, &layer};
    renderer.frames[&front] = randomMatte(3);
    const cv::Mat mine = randomMatte(4, 12, 16);
    struct Case {
        const char* what;
        cv::Point origin;  // of the matte; the occluder is rendered over the fixture's window
    } cases[] = {
        {"inside", {10, 10}}, {"across the left edge", {0, 12}}, {"across a corner", {30, 22}},
        {"touching only", {35, 27}}, {"apart", {50, 30}},
    };
    for (const Case& c : cases) {
        Gan_Image* image = gan_image_form_data(nullptr, GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, unsigned(mine.rows),
                                               unsigned(mine.cols), mine.step, mine.data, mine.step * mine.rows);
        CL_Host_Matte matte = utils().extract(*image, {0, 0, mine.cols, mine.rows});
        gan_image_free(image);
        matte.window.c0 = c.origin.x;
        matte.window.r0 = c.origin.y;
        utils().subtractOccluders(&layer, matte, context, window, renderer, {});

        cv::Mat want = mine.clone();
        const cv::Rect self(c.origin, mine.size()), overlap = self & rectOf(window);
        if (!overlap.empty()) {
            cv::Mat part = want(overlap - c.origin);
            cv::subtract(part, renderer.frames[&front](overlap), part);
        }
        EXPECT_TRUE(same(download(matte), want)) << c.what;
    }
}

TEST_F(LayerMattes, TextureAndEmptyGarbageMattes)
{
    Layer layer(1);
    renderer.frames[&layer] = randomMatte(5);
    const cv::Mat want = renderer.frames[&layer](rectOf(window));
    Cache& cache = cacheOf(layer);
    {
        gputest::GLScope gl;
        ASSERT_TRUE(gl.ok()) << gl.error();
        renderer.kind = Renderer::Texture;
        const CL_Host_Matte m = render(layer, false, window);
        EXPECT_EQ(m.tag, -1);
        EXPECT_EQ(rectOf(m.window), rectOf(window));
        EXPECT_TRUE(same(download(m), want));
        EXPECT_EQ(renderer.produced, 0);  // the host image was never asked for
        EXPECT_EQ(cache.stores, 1);
    }

    // A garbage matte with neither texture nor image, or none at all: the window and no buffer, not kept.
    Layer nothing(2);
    cacheOf(nothing);
    renderer.kind = Renderer::Blank;
    for (const Layer* l : {&layer, &nothing}) {
        layer.content++;
        const CL_Host_Matte m = render(*l, true, window);
        EXPECT_FALSE(m.buffer);
        EXPECT_EQ(rectOf(m.window), rectOf(window));
        EXPECT_TRUE(cacheOf(*l).digests.size() <= 1u);
    }
    EXPECT_EQ(renderer.produced, 1);
    EXPECT_EQ(cache.stores, 1);
    EXPECT_EQ(cacheOf(nothing).stores, 0);

    // Padded rows upload unsheared.
    renderer.kind = Renderer::Image;
    renderer.padding = 5;
    EXPECT_TRUE(same(download(render(layer, false, window)), want));
}

TEST_F(LayerMattes, FailuresStoreNothing)
{
    Layer front(1), layer(2);
    layer.list = {&front, &layer};
    renderer.frames[&front] = randomMatte(1);
    renderer.frames[&layer] = randomMatte(2);
    Cache& cache = cacheOf(layer);

    // A context the key refuses: nothing rendered.
    Prm::Context bad = context;
    bad.proxyScale = Prm::ProxyScale::Enum(3);
    try {
        utils().renderBinary(&layer, bad, false, window, renderer, caches);
        FAIL();
    } catch (const ZR_OperationFailed& e) {
        EXPECT_STREQ(e.what(), "GarbageMatteKey: invalid proxy scale");
    }
    EXPECT_EQ(renderer.renders[&layer], 0);
    EXPECT_THROW(utils().renderBinary(nullptr, context, false, window, renderer, caches), GPU::Exception);

    // The upload of the host image fails.
    auto& calls = GPU::testing::bufferCalls();
    const auto original = calls.writeBuffer;
    calls.writeBuffer = [](cl_command_queue, cl_mem, cl_bool, size_t, size_t, const void*, cl_uint, const cl_event*,
                           cl_event*) -> cl_int { return CL_INVALID_MEM_OBJECT; };
    try {
        render(layer, false, window);
        calls.writeBuffer = original;
        FAIL();
    } catch (const GPU::CLException& e) {
        calls.writeBuffer = original;
        EXPECT_EQ(e.status(), CL_INVALID_MEM_OBJECT);
        EXPECT_EQ(e.detail(), "Failed to write buffer object");
        EXPECT_TRUE(e.function().endsWith("::(anonymous class)::operator()() const"));
    }
    EXPECT_EQ(cache.stores, 0);
    EXPECT_TRUE(cache.digests.empty());

    // A rendered matte of another size than the window, or not of grey bytes, would be read sheared.
    renderer.resized = &front;
    EXPECT_THROW(render(front, false, window), GPU::Exception);
    // ... and a failing occluder leaves only the layer's own matte stored.
    EXPECT_THROW(render(layer, true, window), GPU::Exception);
    EXPECT_EQ(cache.stores, 1);
    EXPECT_EQ(cache.keys.size(), 1u);
    renderer.resized = nullptr;
    renderer.format = GAN_RGB_COLOUR_IMAGE;
    layer.content++;
    EXPECT_THROW(render(layer, false, window), GPU::Exception);
    EXPECT_EQ(cache.stores, 1);
}

}  // namespace
