// The counted image handle, also under concurrent copies.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <gandalf/gan_err.h>
#include <gandalf/gan_image.h>

#include "common/GanImagePtr.h"

namespace {

// Checks that handles sharing one Gan_Image keep their count in the image's own ref_count and
// release it once. The first test follows that count through copy, conversion to const, move and
// reset, and checks which hooks run. The second has four threads copy one root handle at once,
// then expects the count back at one and a single release.
struct ImageDeleter {
    void operator()(Gan_Image* i) const { gan_image_free(i); }
};
using Owned = std::unique_ptr<Gan_Image, ImageDeleter>;

TEST(ImageHandle, CountsHooksAndReleases)
{
    Gan_Image* image = gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 2, 2);
    ASSERT_EQ(image->ref_count, 0);
    std::vector<std::pair<int64_t, int64_t>> transitions;
    int releasedBy = 0;
    {
        // The hook only notes that it ran and frees nothing, so the image can still be read after
        // the block and adopted again below.
        Vnt::GanImagePtr first(image, [&](Gan_Image*) { releasedBy = 1; });
        first.setCountChanged([&](int64_t a, int64_t b) { transitions.emplace_back(a, b); });
        {
            Vnt::GanImagePtr copy(first);
            EXPECT_EQ(image->ref_count, 2);
            Vnt::GanImageCPtr constCopy(copy);  // mutable to const
            EXPECT_EQ(image->ref_count, 3);
        }
        // The count went 1, 2, 3, 2, 1, but the steps to and from 3 are not reported.
        EXPECT_EQ(transitions, (std::vector<std::pair<int64_t, int64_t>>{{1, 2}, {2, 1}}));
        Vnt::GanImagePtr second(image, [&](Gan_Image*) { releasedBy = 2; });
        // A move hands the reference on without adding one: first and moved make 2.
        Vnt::GanImagePtr moved(std::move(second));
        EXPECT_EQ(image->ref_count, 2);
        first.reset();
        EXPECT_EQ(releasedBy, 0);
    }
    EXPECT_EQ(releasedBy, 2);  // the handle destroyed last decides
    EXPECT_EQ(image->ref_count, 0);

    // Without a release hook, the record's own free entry frees the image (checked by the leak checker).
    { Vnt::GanImagePtr adopted(image); }

    std::vector<Vnt::GanImageCPtr> empties(17);
    auto copies = empties;
    EXPECT_FALSE(copies[16]);
}

TEST(ImageHandle, CopiesOnManyThreadsKeepTheCount)
{
    Gan_Image* image = gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 1, 1);
    std::atomic<int> released{0};
    {
        Vnt::GanImagePtr root(image, [&](Gan_Image* i) {
            ++released;
            gan_image_free(i);
        });
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 1000; ++i) {
                    Vnt::GanImagePtr copy(root);
                    Vnt::GanImageCPtr c(copy);
                }
            });
        // The threads use root by reference, so they must end before it is checked and destroyed.
        for (auto& t : threads) t.join();
        EXPECT_EQ(root.useCount(), 1);
    }
    EXPECT_EQ(released.load(), 1);
}

}  // namespace
