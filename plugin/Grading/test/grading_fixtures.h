// A small adjustment with a known transform, and an owner that records what reaches it.
#pragma once

#include <functional>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/undo.h"
#include "grading/CGRGroupEffect.h"

// Multiplies red, green and blue by "gain"; reports mask mode when "mask" is set.
class TestGainEffect : public ComQuenlarFxCGREffect {
public:
    CGR_DECLARE_CLASS(TestGainEffect, "ComQuenlarFxCGREffect", "NSObject")
    static std::shared_ptr<TestGainEffect> make(const std::string& title, double gain, bool mask = false);
    double gain = 1.0;
    bool mask = false;

    CGRColorTransformerPtr createColorTransformerWithOptions(const fnd::Dictionary& options) const override;
    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;

protected:
    bool getProperty(const std::string& key, fnd::Value& out) const override;
    bool setProperty(const std::string& key, const fnd::Value& value) override;
    CGREffectPtr newInstance() const override { return std::make_shared<TestGainEffect>(); }
    void copyInto(ComQuenlarFxCGREffect& target) const override;
};

// Registers TestGainEffect for archives (once).
void registerTestClasses();

struct RecordingController : ComQuenlarFxCGREffectController {
    int rowUpdates = 0, layoutChanges = 0;
    void updateRowsForEffects(const std::vector<CGREffectPtr>&) override { ++rowUpdates; }
    void effectsLayoutChanged() override { ++layoutChanges; }
};

// Stands where the grading parameter controller owns a stack's root.
struct RecordingOwner : ComQuenlarFxCGREffectOwner {
    struct Report {
        ComQuenlarFxCGREffect* effect;
        std::string key;
        fnd::Value newValue, oldValue;
    };
    fnd::UndoManager undo;
    RecordingController windowController;
    std::vector<Report> reports;
    bool provideUndo = true;

    ComQuenlarFxCGREffectController* controller() override { return &windowController; }
    void effectChanged(ComQuenlarFxCGREffect& e, const std::string& key, const fnd::Value& n,
                       const fnd::Value& o) override {
        reports.push_back({&e, key, n, o});
    }
    fnd::UndoManager* undoManagerForEffect(ComQuenlarFxCGREffect&) override { return provideUndo ? &undo : nullptr; }
    std::optional<std::string> stackForEffect(ComQuenlarFxCGREffect&) override { return "spatialOverall"; }
    // The source picture's colour at an input-image point; none when unset.
    std::function<std::optional<CGRColorObject>(CGRPoint)> sourceAt;
    std::optional<CGRColorObject> getSourceColorAtImageLocation(CGRPoint p, bool) override {
        return sourceAt ? sourceAt(p) : std::nullopt;
    }
    std::optional<CGRColorObject> getProcessedColorForEffect(ComQuenlarFxCGREffect&, const CGRColorObject& in) override {
        CGRColorObject c = in;
        if (!c.components.empty()) c.components[0] += 0.1f;  // the owner's stack before this root adds 0.1 red
        return c;
    }
};

// One colour through an adjustment (with its mix).
inline CGRColor graded(const ComQuenlarFxCGREffect& e, CGRColor c) {
    e.transformCGRColor(&c, CGRColorRange{0, 1});
    return c;
}

// Adjustments owned by Owner, with one undo group per user step.
template <class Owner = RecordingOwner>
class OwnedAdjustmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        registerTestClasses();
        owner.undo.setGroupsByEvent(false);
    }
    template <class F>
    void step(F&& f) {
        owner.undo.beginUndoGrouping();
        f();
        owner.undo.endUndoGrouping();
    }
    Owner owner;
};
