// The adjustment base: changes by key with undo and delayed reports, drags, copies; and groups.
#include <gtest/gtest.h>

#include <cmath>

#include "foundation/run_loop.h"
#include "grading_fixtures.h"
#include "grading_test_support.h"

using gradingtest::LogCapture;

namespace {

// Edits a root group of four gain adjustments, A to D with gains 1 to 4, and checks what reaches
// the owner above it. An edit to a child passes up through the root to the recording owner, which
// hands out the undo manager and keeps a list of reports. Reports after an undo arrive through the
// run loop, so the tests move a manual clock to decide when they land. Undo steps are opened and
// closed by hand, because grouping by event is off. Later tests cover copies, list edits of the
// group and colour transforms.
class GradingEffectTest : public ::testing::Test {
protected:
    void SetUp() override {
        registerTestClasses();
        fnd::RunLoop::main().makeCurrentThreadMain();
        // The clock moves when a test calls advance, so a delay of 0.1 s can be checked just
        // before and just after it runs out without sleeping.
        fnd::RunLoop::main().useManualClock(100.0);
        // With grouping by event on, edits made in one pass of the run loop would merge into one
        // undo step, and tests that undo two edits separately would fail.
        owner.undo.setGroupsByEvent(false);
        root = ComQuenlarFxCGRRootEffect::initWithTitle(&emptyTitle);
        root->setOwner(&owner);
        a = TestGainEffect::make("A", 1.0);
        b = TestGainEffect::make("B", 2.0);
        c = TestGainEffect::make("C", 3.0);
        d = TestGainEffect::make("D", 4.0);
        const std::vector<CGREffectPtr> list{a, b, c, d};
        // Filling the root here leaves neither a report nor an undo step: later tests count one
        // report and one step after their first edit.
        root->setEffects(&list);
    }
    void TearDown() override {
        // A delayed report may still be waiting. One second lets it run while the owner and the
        // root exist, since the members are destroyed after TearDown.
        fnd::RunLoop::main().advance(1.0);
        // The main run loop is shared by the whole process, so the manual clock must not leak into
        // the next test.
        fnd::RunLoop::main().useRealClock();
    }
    // One undo group around a set, as the grading window makes it.
    void setUndoable(ComQuenlarFxCGREffect& e, const fnd::Value& v, const std::string& key) {
        owner.undo.beginUndoGrouping();
        // The set has to happen between begin and end, so that the undo action it registers falls
        // into this group.
        e.setValueForKey(v, key);
        owner.undo.endUndoGrouping();
    }
    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (auto& e : root->effects()) out.push_back(e->title().value_or("?"));
        return out;
    }

    const std::string emptyTitle;
    // Declared before the root because members are destroyed in reverse order: the root holds the
    // bare address of this owner and must go first.
    RecordingOwner owner;
    std::shared_ptr<ComQuenlarFxCGRRootEffect> root;
    // The test holds the children as well as the root does, so a child can still be examined after
    // it leaves the group.
    std::shared_ptr<TestGainEffect> a, b, c, d;
};

}  // namespace

TEST_F(GradingEffectTest, CreationIsChecked) {
    LogCapture log;
    // Titles are passed by pointer, so a null title is distinct from an empty one. It gives a null
    // result and a log line, not an exception.
    EXPECT_FALSE(ComQuenlarFxCGREffect::initWithTitle(nullptr));
    EXPECT_TRUE(log.contains("'title = nil' in initWithTitle"));
    EXPECT_FALSE(ComQuenlarFxCGREffect::init());
    EXPECT_TRUE(log.contains("Not allowed"));
    const std::string t = "Grade";
    auto e = ComQuenlarFxCGREffect::initWithTitle(&t);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->enabled());
    EXPECT_FALSE(e->selected());
    EXPECT_EQ(e->mix(), 1.0);
    EXPECT_EQ(e->version(), 0);
    EXPECT_FALSE(e->colorSpace());
    // The undo manager comes from the owner, and a new adjustment has none.
    EXPECT_EQ(e->undoManager(), nullptr);
    // The base class has no transform of its own: it answers null and logs. TestGainEffect
    // overrides this method.
    EXPECT_FALSE(e->createColorTransformerWithOptions({}));
    EXPECT_TRUE(log.contains("overwrite"));
}

TEST_F(GradingEffectTest, SetByKeyRegistersUndoAndReportsUpTheChain) {
    setUndoable(*b, 0.5, "mix");
    EXPECT_EQ(b->mix(), 0.5);
    ASSERT_EQ(owner.reports.size(), 1u);
    // The report names the child that changed, not the root it passed through.
    EXPECT_EQ(owner.reports[0].effect, b.get());
    EXPECT_EQ(owner.reports[0].key, "mix");
    EXPECT_EQ(owner.reports[0].oldValue, fnd::Value(1.0));
    EXPECT_EQ(owner.windowController.rowUpdates, 1);  // "mix" redraws the row
    // The stack name is the owner's answer, fetched through the root.
    EXPECT_EQ(b->stack(), "spatialOverall");
    EXPECT_TRUE(owner.undo.canUndo());

    // Undo sets the old value at once and reports it 0.1 s later.
    owner.undo.undo();
    EXPECT_EQ(b->mix(), 1.0);
    EXPECT_EQ(owner.reports.size(), 1u);
    // The clock stands 0.05 s after the undo here and 0.11 s after it at the next advance, on
    // either side of the 0.1 s delay.
    fnd::RunLoop::main().advance(0.05);
    EXPECT_EQ(owner.reports.size(), 1u);
    fnd::RunLoop::main().advance(0.06);
    ASSERT_EQ(owner.reports.size(), 2u);
    EXPECT_EQ(owner.reports[1].newValue, fnd::Value(1.0));
    EXPECT_TRUE(owner.undo.canRedo());
    owner.undo.redo();
    EXPECT_EQ(b->mix(), 0.5);
}

// The edits are undone newest first: enabled, then mix. The second undo comes 0.05 s after the
// first, before the first report is due, and replaces it. Both values are restored all the same;
// what is lost is the report for enabled.
TEST_F(GradingEffectTest, TwoUndosWithinATenthReportOnlyTheSecond) {
    setUndoable(*c, 0.9, "mix");
    setUndoable(*c, false, "enabled");
    // Drops the two immediate reports of the edits, leaving the list to what the undos send.
    owner.reports.clear();
    owner.undo.undo();
    fnd::RunLoop::main().advance(0.05);
    owner.undo.undo();
    // Half a second passes the due times of both undos, 0.1 s and 0.15 s, so a surviving first
    // report would show up in the count.
    fnd::RunLoop::main().advance(0.5);
    ASSERT_EQ(owner.reports.size(), 1u);
    EXPECT_EQ(owner.reports[0].key, "mix");
    EXPECT_TRUE(c->enabled());
    EXPECT_EQ(c->mix(), 1.0);
}

TEST_F(GradingEffectTest, DragIsOneUndoStep) {
    // One group spans the whole drag, so whatever is registered between start and end forms a
    // single step.
    owner.undo.beginUndoGrouping();
    a->startTrackingParameter("mix");
    for (double m : {0.8, 0.6, 0.4}) a->setValueForKey(m, "mix");
    // Values set during the drag are still reported at once, one report for each of the three.
    EXPECT_EQ(owner.reports.size(), 3u);
    a->endTrackingParameter("mix");
    owner.undo.endUndoGrouping();
    // Undo registration must be on again once the drag ends, or later edits of A could not be
    // undone.
    EXPECT_TRUE(a->undoEnabled());
    EXPECT_EQ(a->mix(), 0.4);
    EXPECT_EQ(owner.undo.undoCount(), 1u);
    owner.undo.undo();
    EXPECT_EQ(a->mix(), 1.0);  // back to the value the drag started from
    EXPECT_FALSE(owner.undo.canUndo());
}

TEST_F(GradingEffectTest, KeysThatNameNoPropertyFail) {
    LogCapture log;
    owner.undo.beginUndoGrouping();
    EXPECT_THROW(a->setValueForKey(1.0, "noSuchKey"), fnd::Exception);
    EXPECT_THROW(a->setValueForKey(1.0, "version"), fnd::Exception);  // read-only
    // The key is right but text cannot become a number, so the type is checked before anything is
    // stored or reported.
    EXPECT_THROW(a->setValueForKey("text", "mix"), fnd::Exception);
    // The group closes empty because the failed sets registered nothing, and an empty group leaves
    // no undo step.
    owner.undo.endUndoGrouping();
    EXPECT_TRUE(owner.reports.empty());
    EXPECT_FALSE(owner.undo.canUndo());
    // Reading an unknown key is milder than writing one: it answers null and logs instead of
    // throwing.
    EXPECT_TRUE(a->valueForKey("noSuchKey").isNull());
    EXPECT_TRUE(log.contains("noSuchKey"));
    // The cast picks the overload that takes a pointer. A null key is logged and ignored, with no
    // exception.
    a->setValueForKey(1.0, static_cast<const std::string*>(nullptr));
    EXPECT_TRUE(log.contains("key = nil"));
    a->setValueForKeyPath(1.0, static_cast<const std::string*>(nullptr));
    EXPECT_TRUE(log.contains("keyPath = nil"));
    EXPECT_EQ(a->valueForKey("gain"), fnd::Value(1.0));
}

TEST_F(GradingEffectTest, CopyHasNoOwnerUntilAdopted) {
    // These setters bypass setValueForKey and send no report: the list is still empty further
    // down, although A has an owner.
    a->setComment("note");
    a->setMix(0.3);
    a->setSelected(true);
    // The copy comes back as the base type, and the cast gives access to gain, which the subclass
    // has to copy itself.
    auto k = std::static_pointer_cast<TestGainEffect>(a->copyEffect());
    EXPECT_EQ(k->owner(), nullptr);
    EXPECT_EQ(k->title(), "A");
    EXPECT_EQ(k->comment(), "note");
    EXPECT_EQ(k->mix(), 0.3);
    EXPECT_TRUE(k->selected());
    EXPECT_EQ(k->gain, 1.0);
    k->setValueForKey(0.7, "mix");  // no owner: no undo, no report
    EXPECT_TRUE(owner.reports.empty());
    owner.undo.beginUndoGrouping();
    const std::vector<CGREffectPtr> one{k};
    // Inserting makes the root the owner of the copy, and from then on its edits can be undone.
    root->insertEffects(&one, nullptr);
    owner.undo.endUndoGrouping();
    EXPECT_EQ(k->owner(), root.get());
    setUndoable(*k, 0.2, "mix");
    // This takes back the last group, the change from 0.7 to 0.2, and not the insertion before it.
    owner.undo.undo();
    EXPECT_EQ(k->mix(), 0.7);
}

TEST_F(GradingEffectTest, GroupEditsAndMoves) {
    struct Move {
        std::vector<int> moved;
        int anchor;  // -1: none
        std::vector<std::string> expected;
    };
    // Numbers are positions in A, B, C, D. In the second row D and A are taken out, leaving B and
    // C, and go in after B in the order given: B, D, A, C. In the third row the anchor is itself
    // the one moved, and the order stays.
    const Move moves[] = {{{1, 2}, 0, {"A", "B", "C", "D"}},
                          {{3, 0}, 1, {"B", "D", "A", "C"}},
                          {{0}, 0, {"A", "B", "C", "D"}},
                          {{2, 3}, -1, {"C", "D", "A", "B"}}};
    for (const Move& m : moves) {
        std::vector<CGREffectPtr> all{a, b, c, d};
        // Each row starts from A, B, C, D again, because a move changes the group for good.
        root->setEffects(&all);
        std::vector<CGREffectPtr> moved;
        for (int i : m.moved) moved.push_back(all[i]);
        owner.reports.clear();
        root->moveEffects(&moved, m.anchor < 0 ? nullptr : all[m.anchor]);
        EXPECT_EQ(titles(), m.expected);
        EXPECT_EQ(owner.reports.size(), 1u);  // set and reported even when nothing moved
    }
    // A list holding an adjustment of another group stops there; what moved before stays moved.
    std::vector<CGREffectPtr> all{a, b, c, d};
    root->setEffects(&all);
    auto stranger = TestGainEffect::make("X", 1.0);
    LogCapture log;
    const std::vector<CGREffectPtr> partial{d, stranger, b};
    // D goes to the start, X stops the move, and B, listed after X, stays where it was.
    root->moveEffects(&partial, nullptr);
    EXPECT_EQ(titles(), (std::vector<std::string>{"D", "A", "B", "C"}));
    EXPECT_TRUE(log.contains("not in the group"));

    // Insert with no anchor or a foreign one goes to the start, in order.
    auto e1 = TestGainEffect::make("E1", 1), e2 = TestGainEffect::make("E2", 1);
    const std::vector<CGREffectPtr> two{e1, e2};
    root->insertEffects(&two, stranger);
    EXPECT_EQ(titles(), (std::vector<std::string>{"E1", "E2", "D", "A", "B", "C"}));
    EXPECT_EQ(e1->owner(), root.get());
    // Removing clears the owner, so an adjustment outside the group no longer reports to it.
    root->removeEffects(&two);
    EXPECT_EQ(e1->owner(), nullptr);
    // The replacement takes the place of the old one, second of four, and ownership moves with it.
    root->replaceEffect(a, e1);
    EXPECT_EQ(titles(), (std::vector<std::string>{"D", "E1", "B", "C"}));
    EXPECT_EQ(a->owner(), nullptr);
    // A has already left the group, so nothing is replaced and E2 stays out.
    root->replaceEffect(a, e2);
    EXPECT_TRUE(log.contains("oldEffect was not found"));
    root->replaceEffect(nullptr, e2);
    EXPECT_TRUE(log.contains("oldEffect = nil"));
    root->insertEffects(nullptr, nullptr);
    EXPECT_TRUE(log.contains("effects = nil"));
    EXPECT_GE(owner.windowController.layoutChanges, 4);

    // Each edit is one undo step.
    owner.undo.removeAllActions();
    owner.undo.beginUndoGrouping();
    const std::vector<CGREffectPtr> justB{b};
    root->removeEffects(&justB);
    owner.undo.endUndoGrouping();
    EXPECT_EQ(titles(), (std::vector<std::string>{"D", "E1", "C"}));
    // Undo puts B back at its old position, third, and makes the root its owner again.
    owner.undo.undo();
    EXPECT_EQ(titles(), (std::vector<std::string>{"D", "E1", "B", "C"}));
    EXPECT_EQ(b->owner(), root.get());
}

TEST_F(GradingEffectTest, EnabledEffectsSelectionAndTransformer) {
    const std::string t = "G";
    const std::vector<CGREffectPtr> justC{c};
    auto inner = ComQuenlarFxCGRGroupEffect::initWithTitle(&t, &justC);
    // A child has one owner, the group that adopted it last. The root still lists C, as the
    // selection of index 3 below shows.
    EXPECT_EQ(c->owner(), inner.get());
    c->setEnabled(false);
    EXPECT_FALSE(inner->hasEnabledEffects());
    c->setEnabled(true);
    inner->setEnabled(false);
    const std::string rt;
    const std::vector<CGREffectPtr> justInner{inner};
    auto outer = ComQuenlarFxCGRGroupEffect::initWithTitle(&rt, &justInner);
    EXPECT_TRUE(outer->hasEnabledEffects());  // a disabled group with an enabled child counts

    const std::vector<std::size_t> sel{1, 3};
    root->setSelectedEffectsIndexes(&sel);
    EXPECT_EQ(root->selectedEffectsIndexes(), sel);
    EXPECT_EQ(root->selectedEffects(), (std::vector<CGREffectPtr>{b, d}));
    // A null index list clears the selection.
    root->setSelectedEffectsIndexes(nullptr);
    EXPECT_TRUE(root->selectedEffects().empty());

    // The second child in mask mode: the first two only, and the group reports mask mode.
    auto masker = TestGainEffect::make("M", 10.0, true);
    // B comes after the mask and must stay out: its gain of 2 would change the result below.
    std::vector<CGREffectPtr> list{a, masker, b};
    root->setEffects(&list);
    root->setMix(0.5);
    auto gt = std::dynamic_pointer_cast<const ComQuenlarFxCGRGroupColorTransformer>(
        root->createColorTransformerWithOptions({}));
    ASSERT_TRUE(gt);
    EXPECT_EQ(gt->colorTransformers().size(), 2u);
    EXPECT_TRUE(gt->maskMode());
    CGRColor col = CGRColorMake(0.1f, 0.1f, 0.1f);
    gt->transformCGRColor(&col, CGRColorRange{0, 1});
    EXPECT_FLOAT_EQ(col.red, 0.55f);  // 0.1 · 0.5 + 1.0 · 0.5
    // The chain runs up to the given child and includes it, so stopping at A gives one
    // transformer.
    auto upToA = ComQuenlarFxCGRGroupColorTransformer::initWithGroupEffect(*root, a.get());
    EXPECT_EQ(upToA->colorTransformers().size(), 1u);
    // Chains of roots skip disabled adjustments.
    b->setEnabled(false);
    const std::vector<CGREffectPtr> roots{a, b};
    EXPECT_EQ(ComQuenlarFxCGRArrayColorTransformer::initWithEffects(&roots, {})->colorTransformers().size(), 1u);
}

TEST_F(GradingEffectTest, ProcessedColorWalksTheChildrenBefore) {
    const CGRColorObject in{{0.2f, 0.2f, 0.2f, 1.0f}, kCGRSRGBColorSpace};
    // The first child gets the owner's answer unchanged.
    auto first = root->getProcessedColorForEffect(*a, in);
    ASSERT_TRUE(first);
    EXPECT_FLOAT_EQ(first->components[0], 0.3f);
    // Before C: A (gain 1) and B (gain 2) apply; a disabled child does not.
    a->setEnabled(false);
    auto third = root->getProcessedColorForEffect(*c, in);
    // The owner turns 0.2 red into 0.3 and B doubles it to 0.6. Green gets nothing from the owner,
    // so 0.2 becomes 0.4. C's own gain of 3 is not applied.
    EXPECT_FLOAT_EQ(third->components[0], 0.6f);
    EXPECT_FLOAT_EQ(third->components[1], 0.4f);
    EXPECT_EQ(third->colorSpace, kCGRSRGBColorSpace);
    // A colour of another model cannot be converted.
    EXPECT_FALSE(b->transformColor(CGRColorObject{{0.5f, 1.0f}, "gray"}));
}

TEST_F(GradingEffectTest, ClipColorCube) {
    LogCapture log;
    // A cube of size 2 has 2 · 2 · 2 = 8 records of four floats, 16 bytes each.
    fnd::Data cube(8 * 16);
    CGRColor* colors = reinterpret_cast<CGRColor*>(cube.data());
    colors[0] = CGRColorMake(-1.0f, 2.0f, NAN, 0.5f);
    ComQuenlarFxCGREffect::clipColorCube(&cube, 2);
    EXPECT_EQ(colors[0].red, 0.0f);
    EXPECT_EQ(colors[0].green, 1.0f);
    // NaN fails ordinary comparisons, so a plain clamp could let it through; here it becomes 0.
    EXPECT_EQ(colors[0].blue, 0.0f);
    EXPECT_EQ(colors[0].alpha, 0.5f);
    ComQuenlarFxCGREffect::clipColorCube(nullptr, 2);
    EXPECT_TRUE(log.contains("color = nil"));
    // A cube needs two lattice points per axis to have a cell to interpolate in.
    ComQuenlarFxCGREffect::clipColorCube(&cube, 1);
    EXPECT_TRUE(log.contains("size < 2"));
    // Size 3 needs 27 · 16 = 432 bytes and the buffer holds 128.
    ComQuenlarFxCGREffect::clipColorCube(&cube, 3);  // fewer bytes than 3³ records: untouched
    EXPECT_TRUE(log.contains("Cube smaller than its size"));
}
