// The canvas event record of the grading controls: made from window-system events, printed, and its
// points read whole while another thread writes them.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "appkit/NSEvent.h"
#include "misc/Log.h"
#include "osc/CGRController.h"

namespace {

TEST(OSCEventRecord, FromWindowEventsAndPrinted) {
    EXPECT_EQ(ComQuenlarFxOSCEvent().description(), "type: 0, 0, (0.000000/0.000000)");
    // A null window event gives a null record and a log line instead of an empty record.
    EXPECT_FALSE(ComQuenlarFxOSCEvent::eventWithNSEvent(nullptr));
    EXPECT_TRUE(dorvix::recentLogContains("event = nil"));

    auto key = NSEvent::keyEventWithType(NSEventType(10), {3, 4}, NSEventModifierFlags(0x20000), 1, 0, nullptr, "a",
                                         "a", false, 51);
    auto k = ComQuenlarFxOSCEvent::eventWithNSEvent(key.get());
    ASSERT_TRUE(k);
    EXPECT_EQ(k->eventType, 10);
    EXPECT_EQ(k->keyCode, 51);
    EXPECT_EQ(k->modifierFlags, 0x20000u);
    // Locations stay empty: only the canvas item knows them.
    EXPECT_EQ(k->locationInCanvas(), (NSPoint{0, 0}));

    auto mouse = NSEvent::mouseEventWithType(NSEventType(1), {3, 4}, NSEventModifierFlags(0x100000), 1, 0, nullptr,
                                             0, 1, 1);
    auto m = ComQuenlarFxOSCEvent::eventWithNSEvent(mouse.get());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->eventType, 1);
    // Mouse events carry no key, so the record keeps 0 here.
    EXPECT_EQ(m->keyCode, 0);
    m->setLocationInInputImage({12.5, -3});
    // The flags are printed in decimal, 0x100000 being 1048576, and the point is the one in the
    // input image, with six decimals.
    EXPECT_EQ(m->description(), "type: 1, 1048576, (12.500000/-3.000000)");
    const ComQuenlarFxOSCEvent copy = *m;
    EXPECT_EQ(copy.locationInInputImage(), (NSPoint{12.5, -3}));
}

// The writer stores only points with equal coordinates, so a pair such as (41, 42) can only be
// half of one write and half of another. The initial (0, 0) also counts as whole, so it does not
// matter which thread starts first.
TEST(OSCEventRecord, PointsAreReadWhole) {
    ComQuenlarFxOSCEvent e;
    // Both threads use this flag, so it is atomic; a plain bool would be a data race.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) e.setLocationInInputImage({double(i), double(i)});
    });
    int mixed = 0;
    for (int i = 0; i < 200000; ++i) {
        const NSPoint p = e.locationInInputImage();
        if (p.x != p.y) ++mixed;
    }
    stop = true;
    // The writer refers to locals of this test, and destroying a thread that is still joinable
    // ends the program, so it is joined before the scope closes.
    writer.join();
    EXPECT_EQ(mixed, 0);
}

}  // namespace
