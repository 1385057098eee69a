// Feature selection and the feature lists: sampling steps and aligned windows, the threshold search
// against a host count, dense sampling, compaction against std::copy_if on both paths, transforms and
// bounding windows.
#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "gpu_env.h"

namespace {

using GPU::CLBuffer;
using GPU::CLBuffer2D;
using GPU::Tracker;
using Modes = GPU::CLBufferModes;

// The tests below write the pyramid and feature lists straight into this object and read them back
// through later calls, so the calls have to return the same one. What a test leaves there is still
// present for the next.
Tracker& tracker()
{
    return gputest::tracker();
}

// Returns the whole buffer, its length taken from the buffer itself. T must have the size of the
// device element, since the byte count comes from the buffer and not from T; cl_float3 fits
// because it takes up four floats, like the device type.
template <typename T>
std::vector<T> read(const GPU::CLBufferBase& b)
{
    std::vector<T> out(b.count());
    EXPECT_EQ(clEnqueueReadBuffer(tracker().context->queue(), b.mem(), CL_TRUE, 0, b.byteSize(), out.data(), 0, nullptr,
                                  nullptr),
              CL_SUCCESS);
    return out;
}

// The vector is laid out row by row and has to hold exactly rows * cols values of the device
// type's size.
template <typename T>
std::shared_ptr<CLBuffer2D> buffer2D(const std::vector<T>& v, size_t rows, size_t cols, int type)
{
    auto b = std::make_shared<CLBuffer2D>(rows, cols, type, Modes::ReadWrite, tracker().context.get());
    EXPECT_EQ(b->write(v.data(), v.size() * sizeof(T)), CL_SUCCESS);
    return b;
}

// Checks the two pure helpers behind the sampling, without touching the device.
TEST(TrackerFeatures, StepsAndAlignedWindows)
{
    const auto steps = [](unsigned levels) {
        std::vector<unsigned> s;
        for (unsigned i = 0; i < levels; ++i) s.push_back(Tracker::samplingStep(i, levels, Tracker::DenseFeatures));
        return s;
    };
    // For dense features the expected steps equal the smaller of 3 and the number of levels left,
    // counting the current one: with four levels 3, 3, 2, 1. The last level is sampled at each
    // pixel.
    EXPECT_EQ(steps(3), (std::vector<unsigned>{3, 2, 1}));
    EXPECT_EQ(steps(4), (std::vector<unsigned>{3, 3, 2, 1}));
    EXPECT_EQ(steps(1), (std::vector<unsigned>{1}));
    EXPECT_EQ(Tracker::samplingStep(0, 4, Tracker::ThresholdedFeatures), 2u);
    // Each size is rounded up to a multiple of the step and the growth is split between both
    // sides: width 10 becomes 12, so the start moves from 100 to 99. Height 9 already fits, so row
    // 50 stays.
    const Gan_ImageWindow a = Tracker::alignedWindow({100, 50, 10, 9}, 640, 480, 3);
    EXPECT_EQ((std::vector<int>{a.c0, a.r0, a.width, a.height}), (std::vector<int>{99, 50, 12, 9}));
    // Grown at the frame's edge, the window moves back inside.
    const Gan_ImageWindow edge = Tracker::alignedWindow({0, 0, 10, 10}, 40, 40, 3);
    EXPECT_EQ(edge.c0, 0);
    EXPECT_EQ(edge.width, 12);
    // A window wholly outside the 40 x 40 frame comes back empty, which callers can recognise by
    // its zero width.
    const Gan_ImageWindow none = Tracker::alignedWindow({50, 50, 10, 10}, 40, 40, 3);
    EXPECT_EQ(none.width, 0);
}

// One synthetic pyramid level with repeatable content. Smoothed values lie between 0 and 1, so
// they cannot be confused with the -1 that marks a dropped candidate.
struct Level {
    int w = 48, h = 36;
    std::vector<uint32_t> grad;
    std::vector<float> smooth;
    std::vector<unsigned char> mask;
    Level()
    {
        std::mt19937 rng(21);
        grad.resize(size_t(w * h));
        smooth.resize(size_t(w * h));
        mask.resize(size_t(w * h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const size_t i = size_t(y * w + x);
                // Gradients start at 1, so a threshold of 0 lets each masked pixel through.
                grad[i] = 1 + rng() % 1000;
                smooth[i] = float(rng() % 256) / 255.0f;
                // The region covers columns 6 to 39 and rows 5 to 29, which is 34 * 25 = 850
                // pixels.
                mask[i] = x > 5 && y > 4 && x < 40 && y < 30 ? 1 : 0;
            }
    }
};

// Recomputes the selection on the host from the returned threshold and compares it candidate by
// candidate, then checks that the kept share is near the one asked for.
TEST(TrackerFeatures, ThresholdSelectionKeepsTheAskedFraction)
{
    const Level l;
    auto grad = buffer2D(l.grad, size_t(l.h), size_t(l.w), GPU::CL_TYPE_UINT);
    auto smooth = buffer2D(l.smooth, size_t(l.h), size_t(l.w), GPU::CL_TYPE_FLOAT);
    auto mask = std::make_shared<GPU::CLBuffer2DMask>(size_t(l.h), size_t(l.w), tracker().context.get());
    ASSERT_EQ(mask->write(l.mask.data(), l.mask.size()), CL_SUCCESS);
    const Gan_ImageWindow w{4, 3, 40, 30};
    const size_t n = size_t(w.width * w.height);
    // Selection writes one entry per window pixel, chosen or not, so both lists need room for all
    // 1200.
    CLBuffer positions(n, GPU::CL_TYPE_FLOAT2, Modes::ReadWrite, tracker().context.get());
    CLBuffer values(n, GPU::CL_TYPE_FLOAT, Modes::ReadWrite, tracker().context.get());
    size_t region = 0;
    for (int y = w.r0; y < w.r0 + w.height; ++y)
        for (int x = w.c0; x < w.c0 + w.width; ++x) region += l.mask[size_t(y * l.w + x)] ? 1 : 0;
    for (double target : {1.0, 0.5, 0.2}) {
        const unsigned k =
            tracker().selectFeaturesXYVFromSmooth(grad.get(), smooth.get(), mask.get(), w, target, 0.0, &positions, &values, nullptr);
        const auto v = read<float>(values);
        const auto p = read<cl_float2>(positions);
        size_t kept = 0, expected = 0;
        for (int y = w.r0; y < w.r0 + w.height; ++y)
            for (int x = w.c0; x < w.c0 + w.width; ++x) {
                // The level is indexed by its full width, the candidate lists by the window's.
                // Pixel (6, 5) is level index 5 * 48 + 6 = 246 and candidate 2 * 40 + 2 = 82.
                const size_t i = size_t(y * l.w + x), id = size_t((y - w.r0) * w.width + (x - w.c0));
                const bool chosen = l.mask[i] && l.grad[i] >= k;
                expected += chosen;
                if (chosen) {
                    EXPECT_EQ(p[id].s[0], float(x));
                    EXPECT_EQ(v[id], l.smooth[i]);
                    ++kept;
                } else {
                    EXPECT_EQ(v[id], -1.0f);
                }
            }
        EXPECT_EQ(kept, expected);
        if (target == 1.0) {
            EXPECT_EQ(k, 0u);  // ends after the first run
            EXPECT_EQ(kept, region);
        } else {
            // Only whole thresholds are possible and several pixels may share a gradient, so the
            // share is met within 0.03, about 25 of the 850 pixels.
            EXPECT_NEAR(double(kept) / double(region), target, 0.03) << "target " << target;
        }
    }
    // A window without region pixels: every candidate a dummy, no division by a zero count.
    tracker().selectFeaturesXYVFromSmooth(grad.get(), smooth.get(), mask.get(), {41, 31, 5, 4}, 0.5, 0.8, &positions,
                                          &values, nullptr);
    const auto v = read<float>(values);
    // The window has 20 pixels, so just the first 20 entries belong to this run; those after them
    // are left from the earlier one.
    EXPECT_TRUE(std::all_of(v.begin(), v.begin() + 20, [](float x) { return x == -1.0f; }));
}

// Extracts features from a one-level pyramid in both dense modes, checks each against the level,
// then compacts the lists.
TEST(TrackerFeatures, DenseSamplingAndCompaction)
{
    const Level l;
    Tracker& t = tracker();
    // Extraction reads the level count, smoothed images, masks and windows from the tracker, so
    // all four are filled in before the first call.
    t.levels = 1;
    t.smoothedReferences = {buffer2D(l.smooth, size_t(l.h), size_t(l.w), GPU::CL_TYPE_FLOAT)};
    auto mask = std::make_shared<GPU::CLBuffer2DMask>(size_t(l.h), size_t(l.w), t.context.get());
    ASSERT_EQ(mask->write(l.mask.data(), l.mask.size()), CL_SUCCESS);
    t.referenceMasks = {mask};
    t.levelWindows = {{4, 3, 40, 30}};
    for (int mode : {0, 1}) {
        // Each pass extracts anew, which replaces the lists that the previous pass had compacted.
        t.extractFeaturesPyramid(Tracker::FeatureSelectionMode(mode), nullptr);
        ASSERT_EQ(t.featureValues.size(), 1u);
        const auto v = read<float>(*t.featureValues[0]);
        const auto p = read<cl_float2>(*t.featurePositions[0]);
        const size_t valid = size_t(std::count_if(v.begin(), v.end(), [](float x) { return x > -1.0f; }));
        // One level: every region pixel; mode 1 pads to a multiple of 4 with repeats.
        if (mode == 0) {
            // A single level has step 1, so none of the 850 region pixels is skipped.
            EXPECT_EQ(valid, size_t(34 * 25));
        } else {
            EXPECT_EQ(v.size() % 4, 0u);
        }
        for (size_t i = 0; i < v.size(); ++i) {
            if (v[i] <= -1.0f) continue;
            const size_t at = size_t(p[i].s[1]) * size_t(l.w) + size_t(p[i].s[0]);
            EXPECT_EQ(v[i], l.smooth[at]);
            EXPECT_TRUE(l.mask[at]);
        }
        // Compaction keeps the valid candidates in order.
        std::vector<float> want;
        std::copy_if(v.begin(), v.end(), std::back_inserter(want), [](float x) { return x > -1.0f; });
        t.reduceValidFeatures();
        EXPECT_EQ(read<float>(*t.featureValues[0]), want);
        // Compaction also provides a buffer for transformed positions, sized to the shortened list
        // so that the two match entry for entry.
        ASSERT_TRUE(t.transformedPositions[0]);
        EXPECT_EQ(t.transformedPositions[0]->count(), want.size());
    }
    EXPECT_THROW(t.extractFeaturesPyramid(Tracker::FeatureSelectionMode(7), nullptr), GPU::Exception);
}

// Runs compaction on lists of several lengths beside a second level without a valid entry, and
// compares order and content with a host loop.
TEST(TrackerFeatures, CompactionOnBothPathsAgainstCopyIf)
{
    Tracker& t = tracker();
    std::mt19937 rng(5);
    for (size_t n : {1u, 255u, 1000u, 5000u}) {  // the last is beyond one work group: the host path
        std::vector<float> values(n);
        std::vector<cl_float2> positions(n);
        for (size_t i = 0; i < n; ++i) {
            // About a third of the entries are invalid. The -0.99 values sit just above the limit
            // and have to survive, which fixes the comparison as strictly greater than -1.
            values[i] = rng() % 3 == 0 ? -1.0f : (rng() % 5 == 0 ? -0.99f : float(rng() % 100));
            // The x coordinate carries the original index, so a value paired with the wrong
            // position, or a changed order, shows up below.
            positions[i] = {{float(i), float(2 * i)}};
        }
        auto v = std::make_shared<CLBuffer>(n, GPU::CL_TYPE_FLOAT, Modes::ReadWrite, t.context.get());
        auto p = std::make_shared<CLBuffer>(n, GPU::CL_TYPE_FLOAT2, Modes::ReadWrite, t.context.get());
        ASSERT_EQ(v->write(values.data(), n * 4), CL_SUCCESS);
        ASSERT_EQ(p->write(positions.data(), n * 8), CL_SUCCESS);
        auto dead = std::make_shared<CLBuffer>(3, GPU::CL_TYPE_FLOAT, Modes::ReadWrite, t.context.get());
        const float minusOnes[3] = {-1, -1, -1};
        ASSERT_EQ(dead->write(minusOnes, 12), CL_SUCCESS);
        t.featureValues = {v, dead};
        t.featurePositions = {p, std::make_shared<CLBuffer>(3, GPU::CL_TYPE_FLOAT2, Modes::ReadWrite, t.context.get())};
        t.reduceValidFeatures();
        std::vector<float> want;
        std::vector<float> wantX;
        for (size_t i = 0; i < n; ++i)
            if (values[i] > -1.0f) {
                want.push_back(values[i]);
                wantX.push_back(float(i));
            }
        // With a single candidate the list may turn out empty; its buffer is then released instead
        // of being kept with length zero.
        if (want.empty()) {
            EXPECT_FALSE(t.featureValues[0]);
        } else {
            EXPECT_EQ(read<float>(*t.featureValues[0]), want) << n;
            const auto got = read<cl_float2>(*t.featurePositions[0]);
            for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].s[0], wantX[i]);
        }
        EXPECT_FALSE(t.featureValues[1]);  // all -1: every list of the level is gone
        EXPECT_FALSE(t.featurePositions[1]);
        EXPECT_FALSE(t.transformedPositions[1]);
    }
}

// Checks feature transforms with the identity and with a translation, then the windows that
// enclose feature lists.
TEST(TrackerFeatures, TransformsAndBoundingWindows)
{
    Tracker& t = tracker();
    const std::vector<cl_float2> xy = {{{10.5f, 20.0f}}, {{3, 4}}, {{30, 7.25f}}};
    auto p = std::make_shared<CLBuffer>(xy.size(), GPU::CL_TYPE_FLOAT2, Modes::ReadWrite, t.context.get());
    ASSERT_EQ(p->write(xy.data(), xy.size() * 8), CL_SUCCESS);
    CLBuffer transformed(3, GPU::CL_TYPE_FLOAT2, Modes::ReadWrite, t.context.get());
    CLBuffer homogeneous(3, GPU::CL_TYPE_FLOAT3, Modes::ReadWrite, t.context.get());
    GPU::BufferHomography h(1, t.context.get());
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    h.setMatrix(identity);
    t.transformFeatures(*p, QSize(41, 30), 2.0f, h, transformed, homogeneous);
    const auto tr = read<cl_float2>(transformed);
    const auto ho = read<cl_float3>(homogeneous);
    for (size_t i = 0; i < xy.size(); ++i) {
        EXPECT_FLOAT_EQ(tr[i].s[0], xy[i].s[0]);
        EXPECT_FLOAT_EQ(tr[i].s[1], xy[i].s[1]);
        // Homogeneous coordinates are measured from the image centre, taken as half the size in
        // whole numbers: 41 / 2 = 20 and 30 / 2 = 15. Feature (10.5, 20) becomes (-9.5, 5), with
        // the scale 2 as its third entry.
        EXPECT_FLOAT_EQ(ho[i].s[0], xy[i].s[0] - 20);
        EXPECT_FLOAT_EQ(ho[i].s[1], xy[i].s[1] - 15);
        EXPECT_FLOAT_EQ(ho[i].s[2], 2.0f);
    }
    // Translation entries act at the level's homogeneous scale: (2, -1) with zh 2 moves pixels by (4, -2).
    const float shift[9] = {1, 0, 2, 0, 1, -1, 0, 0, 1};
    h.setMatrix(shift);
    t.transformFeatures(*p, QSize(41, 30), 2.0f, h, transformed, homogeneous);
    // Feature (3, 4) is (-17, -11) from the centre; adding (4, -2) gives (-13, -13), and moving
    // back by (20, 15) gives (7, 2).
    EXPECT_FLOAT_EQ(read<cl_float2>(transformed)[1].s[0], 7.0f);
    EXPECT_FLOAT_EQ(read<cl_float2>(transformed)[1].s[1], 2.0f);

    const Gan_ImageWindow box = t.featureBoundingWindow(p);
    // Both ends are included: x from 3 to 30 is 28 columns, y from 4 to 20 is 17 rows.
    EXPECT_EQ((std::vector<int>{box.c0, box.r0, box.width, box.height}), (std::vector<int>{3, 4, 28, 17}));
    auto one = std::make_shared<CLBuffer>(1, GPU::CL_TYPE_FLOAT2, Modes::ReadWrite, t.context.get());
    ASSERT_EQ(one->write(xy.data(), 8), CL_SUCCESS);
    const Gan_ImageWindow single = t.featureBoundingWindow(one);
    // One feature still covers the pixels it is sampled from: never a zero height.
    EXPECT_EQ((std::vector<int>{single.c0, single.r0, single.width, single.height}), (std::vector<int>{10, 20, 2, 1}));
    // An empty list gives an empty window rather than failing.
    EXPECT_EQ(t.featureBoundingWindow(std::make_shared<CLBuffer>(0, GPU::CL_TYPE_FLOAT2, Modes::ReadWrite, t.context.get())).width, 0);
}

}  // namespace
