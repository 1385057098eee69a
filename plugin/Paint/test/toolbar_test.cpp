// The tool palette driven by clicks on its buttons: the radio group and the single-frame switch, the
// tool-changed notice, Heal's size limit on the live brush (given back afterwards), and new strokes'
// effects as copies of the tool prototypes with a copy of the current brush.
#include "appkit/AppKitScript.h"
#include "appkit/NSWindow.h"
#include "foundation/notification.h"
#include "paint/DBXBrushKinds.h"
#include "paint/DBXBrushManager.h"
#include "paint/DBXToolbar.h"
#include "paint_fixture.h"

namespace {

// Clicks are sent to real buttons in a key window, so each test runs the palette's own action
// path. The brush under test is the shared manager's live brush, not a copy, so tool limits show
// up in it directly and outlast a single test unless they are undone.
class ToolbarTest : public painttest::EditorTest {
protected:
    void SetUp() override {
        painttest::EditorTest::SetUp();
        toolbar = ComQuenlarFxDBXToolbar::initWithController(&controller);
        ASSERT_NE(toolbar, nullptr);
        window = std::make_shared<NSWindow>(NSMakeRect(0, 0, 440, 40), NSWindowStyleMaskTitled);
        window->contentView()->addSubview(toolbar->toolsContainerView()->shared());
        window->makeKeyAndOrderFront();
        // The handler captures this, so the token has to be removed before the fixture is
        // destroyed.
        token = fnd::NotificationCenter::defaultCenter().addObserverForName(
            kDBXToolChangedNotification, nullptr, [this](const fnd::Notification& n) {
                notices.push_back({n["oldTool"].unsignedIntegerValue(), n["newTool"].unsignedIntegerValue()});
            });
        brush = std::dynamic_pointer_cast<ComQuenlarFxDBXRadialGradientBrush>(ComQuenlarFxDBXBrushManager::sharedBrushManager().brush());
        ASSERT_NE(brush, nullptr);
    }
    // The observer goes first, so whatever the reset to Select posts is not recorded. Leaving Heal
    // is what lifts its size limit, so a test that ends there does not pass a limited shared brush
    // to the next one.
    void TearDown() override {
        fnd::NotificationCenter::defaultCenter().removeObserverToken(token);
        toolbar->setCurrentTool(kDBXToolSelect);
        appkit::script::reset();
        PaintTest::TearDown();
    }
    // The click is only queued until run() delivers it; expectations belong after this returns.
    void choose(std::uint64_t tool) {
        appkit::script::click(toolbar->_buttonForTool(tool), {10, 10});
        appkit::script::run();
    }
    std::shared_ptr<ComQuenlarFxDBXToolbar> toolbar;
    std::shared_ptr<NSWindow> window;
    fnd::ObserverToken token = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> notices;
    DBXRadialGradientBrushPtr brush;
};

// Four clicks give three notices: the switch posts none, and the second click on Blur posts Blur
// to Blur instead of being swallowed or turning the button off.
TEST_F(ToolbarTest, ToolsFormOneRadioGroupBesideTheSingleFrameSwitch) {
    choose(kDBXToolSingleFrameSwitch);
    EXPECT_TRUE(toolbar->singleFrameMode());
    choose(kDBXToolColor);
    choose(kDBXToolBlur);
    choose(kDBXToolBlur);
    EXPECT_EQ(toolbar->currentTool(), kDBXToolBlur);
    EXPECT_EQ(toolbar->_buttonForTool(kDBXToolBlur)->state(), NSControlStateValueOn);
    EXPECT_EQ(toolbar->_buttonForTool(kDBXToolColor)->state(), NSControlStateValueOff);
    EXPECT_TRUE(toolbar->singleFrameMode());
    EXPECT_EQ(toolbar->_buttonForTool(kDBXToolSingleFrameSwitch)->state(), NSControlStateValueOn);
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_EQ(notices[2], (std::pair<std::uint64_t, std::uint64_t>{kDBXToolBlur, kDBXToolBlur}));
    EXPECT_EQ(ComQuenlarFxDBXToolbar::titleForTool(kDBXToolShrinkExpand), std::optional<std::string>("Shrink / Expand"));
    EXPECT_FALSE(ComQuenlarFxDBXToolbar::titleForTool(kDBXToolSingleFrameSwitch));
}

TEST_F(ToolbarTest, HealLimitsTheLiveBrushAndGivesItsSizeBack) {
    // 60 lies above Heal's limit of 20, so entering Heal has to clamp it and leaving has to bring
    // 60 back.
    brush->setSize(60);
    choose(kDBXToolHeal);
    EXPECT_EQ(brush->maxSize(), 20);
    EXPECT_EQ(brush->size(), 20);
    choose(kDBXToolColor);
    EXPECT_EQ(brush->maxSize(), 100);
    EXPECT_EQ(brush->size(), 60);  // the user's size, not the Heal limit
    // A size the user chose while healing stays.
    choose(kDBXToolHeal);
    // 12 is below the limit and replaces the size held on entry; leaving Heal must not put 60 over
    // it.
    brush->setSize(12);
    choose(kDBXToolSelect);
    EXPECT_EQ(brush->size(), 12);
}

TEST_F(ToolbarTest, NewStrokesCopyThePrototypeAndTheCurrentBrush) {
    for (std::uint64_t t : {std::uint64_t(kDBXToolSelect), std::uint64_t(kDBXToolPan), std::uint64_t(kDBXToolSingleFrameSwitch)})
        EXPECT_EQ(toolbar->getNewNodeForTool(t), nullptr) << t;
    // The cast is unchecked and relies on Color's prototype being a color effect. The pointer is
    // the toolbar's own prototype, so the blue set next is what a new node should copy.
    auto proto = std::static_pointer_cast<ComQuenlarFxDBXColorEffect>(toolbar->defaultForTool(kDBXToolColor));
    proto->brushColor = NSColor::blueColor();
    brush->setSize(33);
    auto node = std::dynamic_pointer_cast<ComQuenlarFxDBXColorEffect>(toolbar->getNewNodeForTool(kDBXToolColor));
    ASSERT_NE(node, nullptr);
    EXPECT_NE(node, proto);
    // A new node belongs to no parent until the caller appends it.
    EXPECT_EQ(node->ownerObject(), nullptr);
    EXPECT_TRUE(node->brushColor->isEqual(*NSColor::blueColor()));
    auto b = std::dynamic_pointer_cast<ComQuenlarFxDBXRadialGradientBrush>(node->brush());
    ASSERT_NE(b, nullptr);
    // Pointers are compared, not contents: a stroke sharing the live brush would change whenever
    // the user resized it.
    EXPECT_NE(b, brush);
    EXPECT_EQ(b->size(), 33);
    // The brush copy goes to the new node only; the prototype stays without one.
    EXPECT_EQ(proto->brush(), nullptr);
    // The blue was written into the prototype itself and would otherwise carry over into later
    // copies.
    proto->brushColor = NSColor::redColor();
}

}  // namespace
