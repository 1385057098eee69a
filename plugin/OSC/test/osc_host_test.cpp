// On-screen controls through the reference host: parts from its selection pass, events as a person
// makes them, and the rendered overlay.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <filesystem>

#include "fxhost/Host.h"
#include "fxhost/Output.h"

namespace {

template <class Fn>
Fn* diagnostic(const char* symbol) {
    void* handle = dlopen(OSC_TEST_MODULE, RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return nullptr;
    auto* fn = reinterpret_cast<Fn*>(dlsym(handle, symbol));
    dlclose(handle);  // the host still holds the module
    return fn;
}

struct Canvas {
    std::vector<std::uint8_t> rgba;  // rows bottom first
    int w, h;
    const std::uint8_t* at(int x, int y) const { return &rgba[(static_cast<size_t>(y) * w + x) * 4]; }
    // Pixels of a rectangle with every colour component above 200 (white text).
    int whiteIn(int x0, int y0, int x1, int y1) const {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) n += at(x, y)[0] > 200 && at(x, y)[1] > 200 && at(x, y)[2] > 200;
        return n;
    }
};

class OSCHost : public ::testing::Test {
protected:
    void SetUp() override {
        fnd::Error error;
        ASSERT_TRUE(host_.loadBundle(OSC_TEST_BUNDLE, &error)) << error.description();
        effect_ = host_.instantiate("Canvas", &error);
        ASSERT_TRUE(effect_) << error.description();
        ASSERT_TRUE(effect_->hasOnScreenControls());
    }
    Canvas draw(std::int32_t activePart = 0) {
        return {effect_->drawOSC(0, activePart), host_.canvasWidth, host_.canvasHeight};
    }
    void click(double x, double y) {
        effect_->mouseDown(x, y, 0, 0);
        effect_->mouseUp(x, y, 0, 0);
    }
    fxhost::Host host_;
    std::shared_ptr<fxhost::EffectInstance> effect_;
};

TEST_F(OSCHost, ItemsArePickedByTheirPartsAndDrawnInTheRenderingPass) {
    host_.backingScale = 2;
    EXPECT_EQ(effect_->hitTest(50, 50, 0), 5);
    EXPECT_EQ(effect_->hitTest(10, 10, 0), 0);
    const Canvas c = draw();
    EXPECT_EQ(c.at(50, 50)[1], 204);
    EXPECT_EQ(c.at(50, 50)[3], 255);
    EXPECT_EQ(c.at(10, 10)[3], 0);
    EXPECT_EQ(draw(5).at(50, 50)[0], 255) << "the active part is drawn as such";
    EXPECT_EQ(diagnostic<double()>("OSCTestBackScale")(), 2);
    EXPECT_EQ(diagnostic<double()>("OSCTestViewWidth")(), host_.canvasWidth);
    // Outside any call there is no current object to open a context menu in.
    EXPECT_EQ(diagnostic<int()>("OSCTestMenuWithoutOSC")(), 0);
    EXPECT_EQ(diagnostic<int(const char*)>("OSCTestLogged")("no current osc in place"), 1);
}

TEST_F(OSCHost, ContextMenuOpensHighlightsValidatesAndPerformsItsItemsAction) {
    auto lastAction = diagnostic<long()>("OSCTestLastAction");
    ASSERT_TRUE(lastAction);
    click(50, 50);
    // Items stack down from the first at the top: parts 203, 202, 201 from y = 104 down to 50.
    EXPECT_EQ(effect_->hitTest(60, 95, 0), 203);
    EXPECT_EQ(effect_->hitTest(60, 77, 0), 202);
    EXPECT_EQ(effect_->hitTest(60, 59, 0), 201);
    EXPECT_EQ(effect_->hitTest(30, 45, 0), 0);
    EXPECT_EQ(effect_->hitTest(55, 55, 0), 201) << "the menu lies over the launcher";

    EXPECT_TRUE(effect_->mouseMoved(60, 95, 0, 0).forceUpdate);
    const Canvas lit = draw();
    const std::uint8_t* bg = lit.at(52, 88);
    EXPECT_GT(bg[2], 150);
    EXPECT_LT(bg[0], 90) << "the highlighted item has the highlight background";
    const std::uint8_t* plain = lit.at(52, 70);
    EXPECT_LT(plain[2], 60) << "the others stay dark";
    EXPECT_GT(lit.whiteIn(50, 86, 110, 104), 10) << "the title of the first item";
    EXPECT_EQ(lit.whiteIn(50, 68, 110, 86), 0) << "the disabled item's title is grey";
    EXPECT_GT(lit.whiteIn(50, 50, 110, 68), 10);
    {
        auto bitmap = std::make_shared<FxBitmap>(lit.w, lit.h, 8);
        std::memcpy(bitmap->data(), lit.rgba.data(), lit.rgba.size());
        const std::filesystem::path dir = OSC_ARTEFACTS;
        std::filesystem::create_directories(dir);
        fnd::Error error;
        ASSERT_TRUE(fxhost::writePNG(*bitmap, (dir / "context-menu.png").string(), &error)) << error.description();
    }
    EXPECT_TRUE(effect_->mouseMoved(200, 200, 0, 0).forceUpdate) << "leaving the menu ends the highlight";
    EXPECT_LT(draw().at(52, 88)[2], 60);

    // A release on the disabled item does nothing and closes the menu.
    click(60, 77);
    EXPECT_EQ(lastAction(), 0);
    EXPECT_EQ(effect_->hitTest(60, 77, 0), 0);
    // Reopened, a press on one item dragged onto another performs the one released on.
    click(50, 50);
    effect_->mouseDown(60, 95, 0, 0);
    effect_->mouseDragged(60, 60, 0, 0);
    effect_->mouseUp(60, 60, 0, 0);
    EXPECT_EQ(lastAction(), 3);
    EXPECT_EQ(effect_->hitTest(60, 95, 0), 0) << "the menu closed after its action";
    // A click outside an open menu closes it without an action.
    click(50, 50);
    click(300, 300);
    EXPECT_EQ(effect_->hitTest(60, 95, 0), 0);
    EXPECT_EQ(lastAction(), 3);
}

}  // namespace
