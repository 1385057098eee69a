// An adjustment owned by Owner, its panel in a window, driven by queued events.
#pragma once

#include <memory>

#include "appkit/AppKit.h"
#include "grading_fixtures.h"
#include "scripted_ui.h"

// Puts an adjustment's parameter view into a titled window so that a test can drive it with queued
// input. SetUp gives the effect its owner before asking for the view, and settle runs what a test
// has queued.
template <class Effect, class Owner = RecordingOwner>
class AdjustmentPanelTest : public OwnedAdjustmentTest<Owner> {
protected:
    // A control-surface event for a section, with the event's own fields.
    static fnd::Dictionary surface(const char* type, int section, fnd::Dictionary extra) {
        fnd::Dictionary d{{"iohidDeviceClassName", "ComQuenlarFxTangentRippleIOHIDDevice"},
                          {"eventType", type},
                          {"sectionNo", section}};
        // Extra fields are copied last, so one with the same key replaces a default such as
        // sectionNo.
        for (auto& [k, v] : extra) d[k] = v;
        return d;
    }
    gradingtest::ScriptedUI ui;
    void SetUp() override {
        OwnedAdjustmentTest<Owner>::SetUp();
        this->owner.undo.setGroupsByEvent(true);
        effect = Effect::init();
        effect->setOwner(&this->owner);
        window = std::make_shared<NSWindow>(NSMakeRect(0, 0, 560, 190), NSWindowStyleMaskTitled);
        panel = effect->parameterView().template objectAs<NSView>();
        // A fatal failure here ends SetUp and GoogleTest then skips the test body, so tests can
        // use panel without checking it.
        ASSERT_TRUE(panel);
        window->contentView()->addSubview(panel);
        window->makeKeyAndOrderFront();
    }
    static void settle() {
        gradingtest::ScriptedUI::settle();
        fnd::RunLoop::main().runOnce();
    }
    std::shared_ptr<Effect> effect;
    std::shared_ptr<NSWindow> window;
    std::shared_ptr<NSView> panel;
};
