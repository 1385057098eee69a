// Reductions, prefix sums, gathers and row sums on the device against the standard algorithms.
#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "GPU/Common/BufferUtils.h"
#include "GPU/Exception.h"
#include "gpu_env.h"

namespace {

using GPU::CLBuffer;
using Modes = GPU::CLBufferModes;

// Sizes on both sides of 256, the smallest possible ones, 1000 as a multiple of neither 64 nor
// 256, and 100000, which takes the scan below through more than one block pass.
const size_t kSizes[] = {1, 2, 255, 256, 257, 1000, 100000};

// T must have the size of one element of the given type; nothing here compares the two.
template <typename T>
std::unique_ptr<CLBuffer> upload(const std::vector<T>& values, int type)
{
    auto b = std::make_unique<CLBuffer>(values.size(), type, Modes::ReadWrite, gputest::context().get());
    b->setHostData(values.data());
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_EQ(b->writeToDevice(), CL_SUCCESS);
    return b;
}

// Reads count * sizeof(T) bytes, so T has to match what the buffer holds on the device, which for
// a reduced byte buffer is int.
template <typename T>
std::vector<T> download(CLBuffer& b, size_t count)
{
    std::vector<T> out(count);
    EXPECT_EQ(b.read(out.data(), count * sizeof(T)), CL_SUCCESS);
    return out;
}

// T is the type of the result, not of the elements: byte buffers are reduced with T = int. The
// result must be a buffer of exactly one element.
template <typename T>
T reduced(CLBuffer& b, int op)
{
    auto r = gputest::bufferUtils().reduce(&b, op);
    EXPECT_NE(r, nullptr);
    EXPECT_EQ(r->count(), 1u);
    return download<T>(*r, 1)[0];
}

// The fixed seed repeats the same data on each run, so a failing size can be run again. Integers
// include both ends of the range, reals exclude the high one.
template <typename T>
std::vector<T> randomValues(size_t n, unsigned seed, T low, T high)
{
    std::mt19937 rng(seed);
    std::vector<T> v(n);
    for (auto& x : v) {
        // Chosen at compile time, since the real distribution is not defined for integer types.
        // The integer branch draws an int and narrows it, because the standard distribution does
        // not cover unsigned char.
        if constexpr (std::is_floating_point_v<T>)
            x = std::uniform_real_distribution<T>(low, high)(rng);
        else
            x = T(std::uniform_int_distribution<int>(int(low), int(high))(rng));
    }
    return v;
}

TEST(Reductions, MinimumMaximumAndSumOfEveryType)
{
    for (size_t n : kSizes) {
        SCOPED_TRACE(n);
        const auto ints = randomValues<int>(n, unsigned(n), -1000, 1000);
        auto ib = upload(ints, GPU::CL_TYPE_INT);
        const auto [imin, imax] = std::minmax_element(ints.begin(), ints.end());
        EXPECT_EQ(reduced<int>(*ib, GPU::CL_REDUCE_MIN), *imin);
        EXPECT_EQ(reduced<int>(*ib, GPU::CL_REDUCE_MAX), *imax);
        // At most 100000 * 1000 = 1e8 in magnitude, which fits an int.
        EXPECT_EQ(reduced<int>(*ib, GPU::CL_REDUCE_SUM), std::accumulate(ints.begin(), ints.end(), 0));

        // Small integers in floats and doubles sum exactly in any order.
        std::vector<float> floats(ints.begin(), ints.end());
        auto fb = upload(floats, GPU::CL_TYPE_FLOAT);
        EXPECT_EQ(reduced<float>(*fb, GPU::CL_REDUCE_MIN), float(*imin));
        EXPECT_EQ(reduced<float>(*fb, GPU::CL_REDUCE_MAX), float(*imax));
        EXPECT_EQ(reduced<float>(*fb, GPU::CL_REDUCE_SUM), std::accumulate(floats.begin(), floats.end(), 0.0f));
        // The minimum and maximum are elements of the input and compare exactly. The sum rounds
        // differently with the order of the additions, hence the tolerance.
        const auto reals = randomValues<double>(n, unsigned(n) + 1, -1.0, 1.0);
        auto db = upload(reals, GPU::CL_TYPE_DOUBLE);
        const auto [dmin, dmax] = std::minmax_element(reals.begin(), reals.end());
        EXPECT_EQ(reduced<double>(*db, GPU::CL_REDUCE_MIN), *dmin);
        EXPECT_EQ(reduced<double>(*db, GPU::CL_REDUCE_MAX), *dmax);
        EXPECT_NEAR(reduced<double>(*db, GPU::CL_REDUCE_SUM), std::accumulate(reals.begin(), reals.end(), 0.0), 1e-9);

        // Byte sums come back as ints, so 100000 bytes of 255 do not wrap.
        const auto bytes = randomValues<unsigned char>(n, unsigned(n) + 2, 0, 255);
        auto ub = upload(bytes, GPU::CL_TYPE_UCHAR);
        const auto [umin, umax] = std::minmax_element(bytes.begin(), bytes.end());
        EXPECT_EQ(reduced<int>(*ub, GPU::CL_REDUCE_SUM), std::accumulate(bytes.begin(), bytes.end(), 0));
        // The extremes of a byte buffer are ints as well, so reading them back as unsigned char
        // would not match the result's type.
        EXPECT_EQ(reduced<int>(*ub, GPU::CL_REDUCE_MIN), *umin);
        EXPECT_EQ(reduced<int>(*ub, GPU::CL_REDUCE_MAX), *umax);

        // Vector types reduce per component.
        std::vector<cl_int2> pairs(n);
        // The second component is negated so that the two minima come from different elements: -3
        // and 5 give (-3, 3) and (5, -5), whose minimum is (-3, -5). Picking one whole pair would
        // fail.
        for (size_t i = 0; i < n; ++i) pairs[i] = {{ints[i], -ints[i]}};
        auto pb = upload(pairs, GPU::CL_TYPE_INT2);
        const cl_int2 pmin = reduced<cl_int2>(*pb, GPU::CL_REDUCE_MIN);
        EXPECT_EQ(pmin.s[0], *imin);
        EXPECT_EQ(pmin.s[1], -*imax);
        std::vector<cl_float2> fpairs(n);
        // Doubling is exact in a float, so the second maximum can be compared for equality.
        for (size_t i = 0; i < n; ++i) fpairs[i] = {{floats[i], 2 * floats[i]}};
        auto f2b = upload(fpairs, GPU::CL_TYPE_FLOAT2);
        const cl_float2 fmax = reduced<cl_float2>(*f2b, GPU::CL_REDUCE_MAX);
        EXPECT_EQ(fmax.s[0], float(*imax));
        EXPECT_EQ(fmax.s[1], 2.0f * float(*imax));
    }
}

TEST(Reductions, CountNonZero)
{
    for (size_t n : kSizes) {
        // Values from 0 to 3 make about a quarter of the bytes zero, so both outcomes occur often.
        auto bytes = randomValues<unsigned char>(n, unsigned(n) + 3, 0, 3);
        auto b = upload(bytes, GPU::CL_TYPE_UCHAR);
        EXPECT_EQ(gputest::bufferUtils().countNonZero(b.get()),
                  std::count_if(bytes.begin(), bytes.end(), [](unsigned char c) { return c != 0; }))
            << n;
    }
    auto zeros = upload(std::vector<unsigned char>(1000, 0), GPU::CL_TYPE_UCHAR);
    EXPECT_EQ(gputest::bufferUtils().countNonZero(zeros.get()), 0);
    // Elements are counted, not added up: 1000 bytes of 255 give 1000.
    auto full = upload(std::vector<unsigned char>(1000, 255), GPU::CL_TYPE_UCHAR);
    EXPECT_EQ(gputest::bufferUtils().countNonZero(full.get()), 1000);
}

// The inclusive prefix sum by the two scan kernels: blocks of L first, then spans of L^2, L^3 ...
void inclusiveScan(CLBuffer& a, size_t local)
{
    auto& utils = gputest::bufferUtils();
    const auto partial = utils.kernel("cumulativeSumPartial", GPU::CL_TYPE_INT);
    const auto block = utils.kernel("cumulativeSumPartialBlock", GPU::CL_TYPE_INT);
    // kernel() gives null for a name it does not know. ASSERT leaves only this helper, so the
    // calling test goes on and fails at its comparison.
    ASSERT_TRUE(partial && block);
    const cl_command_queue queue = gputest::context()->queue();
    const cl_mem mem = a.mem();
    const int size = int(a.count());
    const cl_mem none = nullptr;
    // The global size is rounded up to whole groups: 257 elements with groups of 64 give 320. The
    // extra items lie past the end, which is why the element count is passed as well.
    size_t global = local * ((a.count() + local - 1) / local);
    clSetKernelArg(partial->kernel(), 0, sizeof mem, &mem);
    clSetKernelArg(partial->kernel(), 1, sizeof size, &size);
    // A size with a null pointer reserves local memory, here one int per work item of the group.
    clSetKernelArg(partial->kernel(), 2, local * sizeof(int), nullptr);
    // This argument can take a buffer for the last sum, as PartialScanWritesTheLastSum shows. Null
    // means that it is not wanted.
    clSetKernelArg(partial->kernel(), 3, sizeof none, &none);
    ASSERT_EQ(clEnqueueNDRangeKernel(queue, partial->kernel(), 1, nullptr, &global, &local, 0, nullptr, nullptr),
              CL_SUCCESS);
    // On entry each run of span elements is summed on its own, and a pass joins local such runs
    // into one. With 100000 elements and groups of 64 the spans are 64 and 4096, and 262144 ends
    // the loop. Up to 64 elements need no pass at all.
    for (size_t span = local; span < a.count(); span *= local) {
        const int blockSize = int(span);
        // One group per joined run, rounded up: 100000 elements at span 64 make runs of 4096, so
        // 25 groups and 1600 items. At span 4096 a single group is enough.
        const size_t groups = (a.count() + span * local - 1) / (span * local);
        global = groups * local;
        clSetKernelArg(block->kernel(), 0, sizeof mem, &mem);
        clSetKernelArg(block->kernel(), 1, sizeof size, &size);
        clSetKernelArg(block->kernel(), 2, sizeof blockSize, &blockSize);
        clSetKernelArg(block->kernel(), 3, sizeof none, &none);
        // No events link the passes, so each relies on the queue running them in the order they
        // were enqueued.
        ASSERT_EQ(clEnqueueNDRangeKernel(queue, block->kernel(), 1, nullptr, &global, &local, 0, nullptr, nullptr),
                  CL_SUCCESS);
    }
    ASSERT_EQ(clFinish(queue), CL_SUCCESS);
}

TEST(PrefixSums, ScanAndGatherEqualInclusiveScanAndCopyIf)
{
    for (size_t n : kSizes) {
        SCOPED_TRACE(n);
        // Values of both signs make the sums rise and fall, and leave some elements out of the
        // compaction below.
        const auto values = randomValues<int>(n, unsigned(n) + 4, -50, 50);
        std::vector<int> flags(n);
        std::transform(values.begin(), values.end(), flags.begin(), [](int v) { return v > 0 ? 1 : 0; });

        auto sums = upload(values, GPU::CL_TYPE_INT);
        inclusiveScan(*sums, 64);
        std::vector<int> expected(n);
        std::inclusive_scan(values.begin(), values.end(), expected.begin());
        EXPECT_EQ(download<int>(*sums, n), expected);

        // Stream compaction: the scan of the flags places each kept element, the gather collects them.
        auto positions = upload(flags, GPU::CL_TYPE_INT);
        inclusiveScan(*positions, 64);
        const auto scanned = download<int>(*positions, n);
        std::vector<int> indices;
        // An element was kept where the scan rises: flags 0 1 1 0 scan to 0 1 2 2, which gives the
        // indices 1 and 2. The first element is compared with 0.
        for (size_t i = 0; i < n; ++i)
            if (scanned[i] != (i ? scanned[i - 1] : 0)) indices.push_back(int(i));
        std::vector<float> floats(values.begin(), values.end()), kept;
        std::copy_if(floats.begin(), floats.end(), std::back_inserter(kept), [](float v) { return v > 0; });
        ASSERT_EQ(indices.size(), kept.size());
        // A small input may have no positive value, and OpenCL does not create buffers of size
        // zero.
        if (kept.empty()) continue;
        auto index = upload(indices, GPU::CL_TYPE_INT);
        auto source = upload(floats, GPU::CL_TYPE_FLOAT);
        CLBuffer out(kept.size(), GPU::CL_TYPE_FLOAT, Modes::ReadWrite, gputest::context().get());
        const auto gather = gputest::bufferUtils().kernel("reduceBuffer", GPU::CL_TYPE_FLOAT);
        // The order of the kernel's arguments: indices, source, destination.
        const cl_mem args[] = {index->mem(), source->mem(), out.mem()};
        for (cl_uint i = 0; i < 3; ++i) clSetKernelArg(gather->kernel(), i, sizeof(cl_mem), &args[i]);
        // One work item per kept element; the group size is left to the runtime.
        const size_t global = kept.size();
        ASSERT_EQ(clEnqueueNDRangeKernel(gputest::context()->queue(), gather->kernel(), 1, nullptr, &global, nullptr, 0,
                                         nullptr, nullptr),
                  CL_SUCCESS);
        EXPECT_EQ(download<float>(out, kept.size()), kept);
    }
}

// Groups of 4 over 5 elements are summed separately, so the second group starts again at 5. The
// last sum is therefore that 5 and not the total of 15, which only the block passes would produce.
TEST(PrefixSums, PartialScanWritesTheLastSum)
{
    auto a = upload(std::vector<int>{1, 2, 3, 4, 5}, GPU::CL_TYPE_INT);
    CLBuffer last(1, GPU::CL_TYPE_INT, Modes::ReadWrite, gputest::context().get());
    const auto k = gputest::bufferUtils().kernel("cumulativeSumPartial", GPU::CL_TYPE_INT);
    const cl_mem mem = a->mem(), lastMem = last.mem();
    const int size = 5;
    clSetKernelArg(k->kernel(), 0, sizeof mem, &mem);
    clSetKernelArg(k->kernel(), 1, sizeof size, &size);
    clSetKernelArg(k->kernel(), 2, 4 * sizeof(int), nullptr);
    clSetKernelArg(k->kernel(), 3, sizeof lastMem, &lastMem);
    // Five elements rounded up to two groups of 4, so three work items lie past the end.
    const size_t local = 4, global = 8;
    ASSERT_EQ(clEnqueueNDRangeKernel(gputest::context()->queue(), k->kernel(), 1, nullptr, &global, &local, 0, nullptr,
                                     nullptr),
              CL_SUCCESS);
    EXPECT_EQ(download<int>(*a, 5), (std::vector<int>{1, 3, 6, 10, 5}));
    EXPECT_EQ(download<int>(last, 1)[0], 5);
}

TEST(RowSums, EveryRowSummedWhateverItsLength)
{
    auto& utils = gputest::bufferUtils();
    GPU::Context* ctx = gputest::context().get();
    // A few columns, a single column, rows far longer than a work group is likely to be, and rows
    // just over 256.
    const std::pair<size_t, size_t> shapes[] = {{3, 5}, {2, 1}, {4, 10000}, {7, 257}};
    for (const auto& [rows, columns] : shapes) {
        // Whole numbers up to 9 in magnitude: even 10000 of them stay within 90000, which a float
        // holds exactly, so the sums can be compared for equality in any order of addition.
        const auto values = randomValues<int>(rows * columns, unsigned(rows * columns), -9, 9);
        GPU::CLBuffer2D src(rows, columns, GPU::CL_TYPE_FLOAT, Modes::ReadWrite, ctx);
        std::vector<float> floats(values.begin(), values.end());
        src.setHostData(floats.data());
        ASSERT_EQ(src.writeToDevice(), CL_SUCCESS);
        CLBuffer dst(rows, GPU::CL_TYPE_FLOAT, Modes::ReadWrite, ctx);
        utils.sumBuffer2DRow(&src, &dst);
        const auto sums = download<float>(dst, rows);
        // Rows lie one after another in the host data, so row r covers the elements from r *
        // columns up to (r + 1) * columns.
        for (size_t r = 0; r < rows; ++r)
            EXPECT_EQ(sums[r], std::accumulate(floats.begin() + long(r * columns), floats.begin() + long((r + 1) * columns), 0.0f))
                << rows << "x" << columns << " row " << r;
    }

    // These buffers are never filled, as each call below has to throw before it gives a result.
    GPU::CLBuffer2D floats(3, 5, GPU::CL_TYPE_FLOAT, Modes::ReadWrite, ctx);
    CLBuffer ints(3, GPU::CL_TYPE_INT, Modes::ReadWrite, ctx), tooShort(2, GPU::CL_TYPE_FLOAT, Modes::ReadWrite, ctx);
    GPU::CLBuffer2D pairs(3, 5, GPU::CL_TYPE_INT2, Modes::ReadWrite, ctx);
    CLBuffer pairSums(3, GPU::CL_TYPE_INT2, Modes::ReadWrite, ctx);
    // Each entry breaks one rule only. The two pair buffers have the same type and so pass the
    // compatibility check to reach the unsupported-type error, and the short destination has the
    // right type.
    const struct {
        GPU::CLBuffer2D* src;
        CLBuffer* dst;
        const char* detail;
    } errors[] = {
        {&floats, &ints, "Buffer types are not compatible"},
        {&pairs, &pairSums, "Unsupported buffer type"},
        {&floats, &tooShort, "Destination buffer is too small"},
    };
    for (const auto& e : errors) {
        try {
            utils.sumBuffer2DRow(e.src, e.dst);
            ADD_FAILURE() << e.detail;
        } catch (const GPU::Exception& x) {
            EXPECT_STREQ(x.what(), "Calculation error");
            EXPECT_EQ(x.detail().toStdString(), e.detail);
            EXPECT_EQ(x.type(), GPU::TrackingError);
        }
    }
    // An unknown kernel name gives null and does not throw, so callers have to check the pointer.
    EXPECT_EQ(utils.kernel("noSuchKernel", GPU::CL_TYPE_FLOAT), nullptr);
}

}  // namespace
