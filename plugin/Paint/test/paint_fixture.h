// A document host with a 25 fps clip (sample n at n/25 s) and an undo manager grouped by hand, on
// the run loop's manual clock.
#pragma once

#include <gtest/gtest.h>

#include <cmath>

#include "appkit/AppKitScript.h"
#include "foundation/run_loop.h"
#include "misc/Log.h"
#include "paint/DBXArchiver.h"
#include "paint/DBXBrushKinds.h"
#include "paint/DBXContainer.h"
#include "paint/DBXTransport.h"
#include "paint/DBXUtils.h"
#include "testsupport/TempDir.h"

namespace painttest {

// The process's own home and preferences folders, so tests never read or write the user's preferences
// and tests running side by side never share a preferences file.
inline void usePrivateHome() {
    static const dorvixtest::TempDir home("paint-home");
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local-share").c_str(), 1);
    ComQuenlarFxDBXUserDefaults::resetForTesting();
}

inline CMTime atSample(std::int64_t n) { return CMTimeMake(n, 25); }

// A 25 fps clip of one mid grey frame, as the editor's viewer fetches it.
class GreyClip : public ComQuenlarFxDBXVideoSourceApi {
public:
    GreyClip(int width, int height, CMTime now = kCMTimeZero) : w_(width), h_(height), now_(now) {}
    CMTimeRange timeRange() override { return CMTimeRangeMake(kCMTimeZero, CMTimeMake(50, 25)); }
    CMTime frameDuration() override { return CMTimeMake(1, 25); }
    CMTimeScale timeScale() override { return 25; }
    CMTime nextTime(CMTime t) override { return CMTimeAdd(t, CMTimeMake(1, 25)); }
    CMTime prevTime(CMTime t) override { return CMTimeSubtract(t, CMTimeMake(1, 25)); }
    std::string timeCodeForTime(CMTime) override { return "00:00:00:00"; }
    CMTime currentTime() override { return now_; }
    CIImageRef imageAtTime(CMTime, const fnd::Dictionary&) override {
        return CIImage::imageWithColor(CIColor(0.6, 0.6, 0.6, 1))->imageByCroppingToRect(CGRectMake(0, 0, w_, h_));
    }
    CGColorSpaceRef colorSpace() override { return space; }
    CGColorSpaceRef space;

private:
    int w_, h_;
    CMTime now_;
};

class TestHost : public ComQuenlarFxDBXDocumentHost {
public:
    std::int64_t sampleNumberAtTime(CMTime t) override {
        const double s = CMTimeGetSeconds(t);
        return std::isfinite(s) && s >= 0 ? std::int64_t(std::floor(s * 25 + 1e-9)) : -1;
    }
    CMTime timeAtSampleNumber(std::int64_t n) override { return atSample(n); }
    double spatialScale() override { return scale; }
    fnd::UndoManager* undoManager() override { return &undo; }
    fnd::UndoManager undo;
    double scale = 2.0;
};

class TestController : public ComQuenlarFxDBXNodeControllerApi {
public:
    void setNeedsRender(bool) override { ++renders; }
    void setDirty() override { ++dirty; }
    CMTime currentViewerTime() override { return now; }
    void viewerGotoTime(CMTime t) override { now = t; ++gotos; }
    int renders = 0, dirty = 0, gotos = 0;
    CMTime now = kCMTimeZero;
};

// An effect whose render adds a count and whose mask chain appends its title, to follow the chains.
class TraceEffect : public ComQuenlarFxDBXEffect {
public:
    DBX_DECLARE_CLASS(TraceEffect, "ComQuenlarFxDBXEffect", "ComQuenlarFxDBXContainer", "ComQuenlarFxDBXOutlineItem",
                      "ComQuenlarFxDBXNode", "NSObject")
    static std::shared_ptr<TraceEffect> make(const std::string& title) {
        return ComQuenlarFxDBXContainer::initWithTitle<TraceEffect>(&title);
    }
    CIImageRef _renderOutput(const CIImageRef& image, CMTime, ComQuenlarFxDBXRenderContext*,
                             const fnd::Dictionary&) override {
        ++rendered;
        return image;
    }
    CIImageRef renderMask(const CIImageRef& mask, const CIImageRef& input, CMTime, ComQuenlarFxDBXRenderContext*) override {
        masked.push_back(title());
        return CIImage::imageWithColor(CIColor(1, 1, 1, 1))->imageByCroppingToRect(input->extent());
    }
    int rendered = 0;
    static inline std::vector<std::string> masked;
};

class PaintTest : public ::testing::Test {
protected:
    void SetUp() override {
        paintDocumentClasses();
        fnd::RunLoop::main().makeCurrentThreadMain();
        fnd::RunLoop::main().useManualClock(100.0);
        host.undo.setGroupsByEvent(false);
        const std::string t = "Root";
        root = ComQuenlarFxDBXContainer::initWithTitle<ComQuenlarFxDBXRoot>(&t);
        root->setParamController(&host);
        root->setController(&controller);
        dorvix::clearRecentLogLines();
    }
    void TearDown() override {
        fnd::RunLoop::main().advance(1.0);
        fnd::RunLoop::main().useRealClock();
    }
    // One undo group, as the editor makes one per user action.
    template <class F>
    void step(F&& f) {
        host.undo.beginUndoGrouping();
        f();
        host.undo.endUndoGrouping();
    }
    DBXLayerPtr addLayer(const std::string& title) {
        auto l = ComQuenlarFxDBXContainer::initWithTitle<ComQuenlarFxDBXLayer>(&title);
        DBXNodeArray one{l};
        step([&] { root->appendChildren(&one); });
        return l;
    }

    TestHost host;
    TestController controller;
    DBXRootPtr root;
};

// The editor's windows read the user's preferences and brushes and draw through the AppKit script.
class EditorTest : public PaintTest {
protected:
    void SetUp() override {
        usePrivateHome();
        PaintTest::SetUp();
        registerBrushDocumentClasses();
        appkit::script::reset();
    }
};

}  // namespace painttest
