// The grading window driven as a person would: attaching clients, the stack table's commands with
// their undo steps, snapshots and the control surface's buttons, the CUBE and kvg files (read back by
// OpenColorIO and FFmpeg), and the process menu with its presets.
#include <gtest/gtest.h>

#include "gl/CGL.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include "appkit/AppKitScript.h"
#include "appkit/NSWorkspace.h"
#include "composer/QCComposition.h"
#include "osc/CGRController.h"
#include "coreimage/CoreImage.h"
#include "foundation/run_loop.h"
#include "grading/CGRController.h"
#include "grading/CGRIOHIDDevice.h"
#include "grading/CGRLiftGammaGainEffect.h"
#include "grading/CGRPreferences.h"
#include "grading/CGRPresetStores.h"
#include "grading_fixtures.h"
#include "grading_test_support.h"
#include "ocio_linear.h"

namespace {

using Root = std::shared_ptr<ComQuenlarFxCGRRootEffect>;

// Stands where the grading parameter controller of one effect instance holds its stacks.
struct Client : ComQuenlarFxCGRControllerClient, ComQuenlarFxCGREffectOwner {
    // Shown in the window title together with the stack's title, which is why the first test
    // expects "Clip 1: Overall".
    std::string name;
    // Holds two entries although stacks() names three: "groupPostStack" has no root here, so
    // rootEffectForStack answers null for it.
    std::map<std::string, Root> roots;
    // One manager per stack, so an undo in one stack leaves the other's steps alone. The keys
    // match those of roots.
    std::map<std::string, std::unique_ptr<fnd::UndoManager>> undo;
    // A plain, non-owning pointer that the controller sets and clears through the attach and
    // detach callbacks. The destructor uses it to tell whether there is still something to detach
    // from.
    ComQuenlarFxCGRController* attached = nullptr;
    NSUInteger mode = 0;
    // Null until a test assigns them. The snapshot test depends on that null output first and
    // fills it afterwards; input feeds the presets browser's preview.
    fnd::Value output, input;
    int selects = 0;

    // Builds both stacks complete with owner and undo manager before any controller sees the
    // client. Grouping by event gathers the changes of one run-loop pass into one undo step, so
    // tests must settle() between edits that they want to undo separately.
    explicit Client(std::string n) : name(std::move(n)) {
        for (const std::string s : {"spatialOverall", "spatialInside"}) {
            roots[s] = ComQuenlarFxCGRRootEffect::initWithTitle(&s);
            roots[s]->setOwner(this);
            undo[s] = std::make_unique<fnd::UndoManager>();
            undo[s]->setGroupsByEvent(true);
        }
    }
    // A client being released detaches itself, as the grading parameter controller does.
    ~Client() override {
        // Runs while the object is still a whole Client, so any callback the controller makes
        // during the detach reaches the overrides below.
        if (attached) attached->detachClient(this);
        // Roots are shared pointers and may outlive this client, for example inside an undo step.
        // Clearing the owner keeps them from holding a pointer to a destroyed object.
        for (auto& [s, r] : roots) r->setOwner(nullptr);
    }
    // Finds the stack by object identity, comparing the root itself and then its direct children.
    // An adjustment nested deeper, or one already removed from its stack, gives no stack.
    std::optional<std::string> stackOf(const ComQuenlarFxCGREffect& e) const {
        for (const auto& [s, r] : roots) {
            if (r.get() == &e) return s;
            for (const auto& c : r->effects())
                if (c.get() == &e) return s;
        }
        return std::nullopt;
    }
    // The grading parameter controller's side.
    void attachedToController(ComQuenlarFxCGRController* c) override { attached = c; }
    void detachedFromController() override { attached = nullptr; }
    void controllerSwitchedToStack(const std::string&) override {}
    void select() override { ++selects; }
    std::string title() override { return name; }
    std::vector<std::string> stacks() override { return {"spatialOverall", "spatialInside", "groupPostStack"}; }
    std::string defaultStack() override { return "spatialOverall"; }
    // Uses find rather than operator[], so asking for an unknown stack does not leave an empty
    // entry in roots that the destructor would then dereference.
    CGRRootEffectPtr rootEffectForStack(const std::string& s) override {
        auto it = roots.find(s);
        return it == roots.end() ? nullptr : it->second;
    }
    // Swaps in a whole new root, as import, stack presets and their undo need. The name must be
    // one of the two stacks built by the constructor, because the present root is dereferenced.
    void setRootEffect(const CGRRootEffectPtr& root, const std::string& s) override {
        auto r = std::dynamic_pointer_cast<ComQuenlarFxCGRRootEffect>(root);
        // A failed ASSERT returns from this method alone: the test is marked as failed but carries
        // on with the old root in place.
        ASSERT_TRUE(r);
        // The old owner is cleared before the new one is set, so that handing in the root already
        // in place still leaves it with an owner. In the reverse order it would end with none.
        roots[s]->setOwner(nullptr);
        r->setOwner(this);
        roots[s] = r;
        // The table shows one stack at a time, so a change to a hidden stack needs no reload. The
        // map must already hold the new root here, since a reload asks for it again.
        if (attached && attached->currentStack() == s) attached->reloadCurrentStack();
    }
    // A stack without a manager, such as "groupPostStack", gives null.
    fnd::UndoManager* undoManagerForStack(const std::string& s) override { return undo[s].get(); }
    // Names just the first stack; for the others the caller gets no title and has to cope with
    // that.
    std::optional<std::string> titleForStack(const std::string& s) override {
        return s == "spatialOverall" ? std::optional<std::string>("Overall") : std::nullopt;
    }
    fnd::Value getOutputImage() override { return output; }
    fnd::Value getInputImage() override { return input; }
    NSUInteger compareBuffersMode() override { return mode; }
    void setCompareBuffersMode(NSUInteger m) override { mode = m; }
    // The owner of the roots.
    ComQuenlarFxCGREffectController* controller() override { return attached; }
    // Routes an adjustment's own edits to the manager of the stack that holds it now. An
    // adjustment outside both stacks gets null.
    fnd::UndoManager* undoManagerForEffect(ComQuenlarFxCGREffect& e) override {
        auto s = stackOf(e);
        return s ? undo[*s].get() : nullptr;
    }
    std::optional<std::string> stackForEffect(ComQuenlarFxCGREffect& e) override { return stackOf(e); }
};

// An adjustment that records the control-surface and canvas events it is offered; a crosshair while
// the pointer is down.
struct Listening : TestGainEffect {
    // Event types in order of arrival. The surface test uses this list to tell events passed on to
    // the adjustment from those the window kept for itself.
    std::vector<std::string> heard;
    // Event type and location in input-image coordinates, in order of arrival.
    std::vector<std::pair<long, NSPoint>> canvas;
    void handleOSCEvent(const ComQuenlarFxOSCEvent& e) override { canvas.emplace_back(e.eventType, e.locationInInputImage()); }
    // Off by default, so a test can first show that drawing is withheld and then switch it on.
    bool usesOSC() const override { return uses; }
    void drawRenderOSC(ComQuenlarFxCGROSCDrawing*, const fnd::Dictionary&) override { ++draws; }
    bool uses = false;
    int draws = 0;
    // Gives a cursor for the press alone. The null value for other events lets the test see what
    // the window falls back to.
    fnd::Value cursorForEvent(const ComQuenlarFxOSCEvent& e) override {
        return e.eventType == kOSCEventLeftMouseDown ? fnd::Value(std::static_pointer_cast<fnd::Object>(NSCursor::crosshairCursor()))
                                                     : fnd::Value();
    }
    // Returning true reports the event as handled.
    bool handleIOHIDEvent(const fnd::Dictionary& e) override {
        heard.push_back(e.at("eventType").stringValue());
        return true;
    }
};

// Fixture for tests that drive the one shared grading controller. Because that controller, the
// pasteboard, the run loop and the scripted input outlive a single test, SetUp brings them to a
// known state and TearDown closes the window again. Tests act through the controller or scripted
// events, call settle(), then compare the client's stack, selection and undo names with what a
// user would expect.
class GradingWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        registerTestClasses();
        appkit::script::reset();
        fnd::RunLoop::main().makeCurrentThreadMain();
        // Time moves only when a test calls advance(), so delays such as the 0.2 s before closing
        // can be tested exactly and without waiting.
        fnd::RunLoop::main().useManualClock(100.0);
        NSPasteboard::generalPasteboard()->clearContents();
        c = ComQuenlarFxCGRController::sharedController();
        ASSERT_TRUE(c->window());
        // An earlier test may have left the shared window in any state. Closing it and then
        // advancing a second lets pending delayed work run out before the new client arrives.
        c->windowWillClose(c->window());
        fnd::RunLoop::main().advance(1);
        // Must come before attachClient: a closed window refuses clients, as the first test
        // checks.
        c->show();
        ASSERT_TRUE(c->attachClient(&client));
        settle();
    }
    void TearDown() override {
        c->windowWillClose(c->window());
        // Runs out timers that were set on the manual clock before the real clock is restored, so
        // they cannot fire in a later test.
        fnd::RunLoop::main().advance(1);
        appkit::script::reset();
        fnd::RunLoop::main().useRealClock();
    }
    // Plays the queued scripted input, then turns the run loop twice so that work queued by the
    // first pass gets its turn as well. Call it after an action and before checking selection,
    // table or undo names.
    void settle() {
        appkit::script::run();
        fnd::RunLoop::main().runOnce();
        fnd::RunLoop::main().runOnce();
    }
    Root overall() { return client.roots["spatialOverall"]; }
    fnd::UndoManager& undo() { return *client.undo["spatialOverall"]; }
    // An adjustment without a title shows up as an empty string, so the list keeps one entry per
    // row.
    std::vector<std::string> titles() {
        std::vector<std::string> t;
        for (const auto& e : overall()->effects()) t.push_back(e->title().value_or(""));
        return t;
    }
    // Goes through the controller rather than the root, so the new adjustment gets its undo step
    // and becomes the selected row, as with a user's command. Settling at once keeps successive
    // adds in separate undo steps.
    CGREffectPtr add(const std::string& title, double gain = 1.0) {
        auto e = TestGainEffect::make(title, gain);
        c->addCGREffect(e);
        settle();
        return e;
    }
    std::vector<std::size_t> selection() { return overall()->selectedEffectsIndexes(); }

    // Declared before c, so it is destroyed after it, and both go after TearDown. If the client is
    // still attached by then, its destructor detaches it.
    Client client{"Clip 1"};
    std::shared_ptr<ComQuenlarFxCGRController> c;
};

TEST_F(GradingWindowTest, ClientsAttachOnlyWhileShownAndTheWindowFollowsThem) {
    EXPECT_EQ(c->window()->title(), "Clip 1: Overall");
    // There is one controller: with the shared one in existence, a second init yields null.
    EXPECT_EQ(ComQuenlarFxCGRController::init(), nullptr);
    int attached = 0, closed = 0;
    auto& nc = fnd::NotificationCenter::defaultCenter();
    auto t1 = nc.addObserverForName(kCGRClientAttached, nullptr, [&](const fnd::Notification&) { ++attached; });
    auto t2 = nc.addObserverForName(kCGRWindowWillClose, nullptr, [&](const fnd::Notification&) { ++closed; });
    // Attaching the client that is already attached succeeds but announces nothing, hence the
    // count of 0.
    EXPECT_TRUE(c->attachClient(&client));
    EXPECT_EQ(attached, 0);
    Client other("Clip 2");
    // A client that is not the attached one cannot detach the one that is.
    c->detachClient(&other);
    EXPECT_EQ(c->client(), &client);
    // Moving from one effect to the next within 0.2 s keeps the window up.
    c->detachClient(&client);
    EXPECT_EQ(c->window()->title(), "Davor Irizudu");
    // Time runs 0.1 s, the new client attaches, then another 0.5 s pass. At 0.6 s the 0.2 s limit
    // is long over, so a window still visible with no closing notice shows that the attach
    // cancelled the pending close.
    fnd::RunLoop::main().advance(0.1);
    EXPECT_TRUE(c->attachClient(&other));
    fnd::RunLoop::main().advance(0.5);
    EXPECT_TRUE(c->isVisible());
    EXPECT_EQ(closed, 0);
    // Counts the second client alone; the repeated attach above added nothing.
    EXPECT_EQ(attached, 1);
    c->setCurrentStack(std::nullopt);
    EXPECT_EQ(c->window()->title(), "Kolvane");
    // Closed by the user: later attaches are refused and the window stays closed.
    c->windowWillClose(c->window());
    fnd::RunLoop::main().advance(0.5);
    EXPECT_FALSE(c->isVisible());
    // Refusal lasts until show() is called, so a plug-in that attaches by itself cannot reopen a
    // window the user has closed.
    EXPECT_FALSE(c->attachClient(&client));
    EXPECT_FALSE(c->isVisible());
    EXPECT_TRUE(c->containsOSCPart(11234, 0));
    EXPECT_FALSE(c->containsOSCPart(11235, 0x80000));
    // The observers hold references to local counters. Left registered, they would write to dead
    // variables when TearDown closes the window and the notice is posted again.
    nc.removeObserverToken(t1);
    nc.removeObserverToken(t2);
    // The stacks menu: one item per stack, the post-group stack after a separator, the shown one on.
    c->show();
    c->attachClient(&client);
    auto menu = c->stacksMenu();
    // Three stacks and one separator: "Overall" at 0, "spatialInside" at 1, the separator at 2 and
    // the post-group stack at 3.
    ASSERT_EQ(menu->numberOfItems(), 4);
    EXPECT_EQ(menu->itemAtIndex(0)->title(), "Overall");
    EXPECT_EQ(menu->itemAtIndex(0)->state(), NSControlStateValueOn);
    EXPECT_TRUE(menu->itemAtIndex(2)->isSeparatorItem());
    menu->performActionForItemAtIndex(1);
    EXPECT_EQ(c->currentStack(), std::optional<std::string>("spatialInside"));
}

TEST_F(GradingWindowTest, FunctionKeysAddAdjustmentsAndTheTableSelectsAndDeletes) {
    add("First");
    c->window()->makeKeyAndOrderFront();
    // F1 plus two is F3, which adds the automatic white balance below the selected "First".
    appkit::script::pressKey(NSF1FunctionKey + 2);
    settle();
    ASSERT_EQ(titles(), (std::vector<std::string>{"First", "Auto White Balance"}));
    EXPECT_EQ(selection(), std::vector<std::size_t>{1});
    EXPECT_EQ(undo().undoActionName(), "Add Adjustment 'Auto White Balance'");
    // The selection lives in the root as well as in the table, and both are compared because one
    // could change without the other.
    EXPECT_EQ(c->effectsTable()->selectedRowIndexes(), NSIndexSet{1});
    settle();
    EXPECT_EQ(c->currentEffect(), overall()->effects()[1]);
    EXPECT_TRUE(c->deleteEffectButton()->isEnabled());
    undo().undo();
    EXPECT_EQ(titles(), std::vector<std::string>{"First"});

    add("Second");
    add("Third");
    // Clicking a title selects the row; Delete in the table deletes the selection.
    appkit::script::click(c->effectsTable(), {100, 19 + 8});
    settle();
    EXPECT_EQ(selection(), std::vector<std::size_t>{1});
    c->selectAll(nullptr);
    EXPECT_EQ(selection().size(), 3u);
    // The key goes to the first responder, so the table needs the focus before Delete is pressed.
    c->window()->makeFirstResponder(c->effectsTable());
    // Character 0x7f is what the Delete key sends.
    appkit::script::keyDown("\x7f");
    settle();
    EXPECT_TRUE(titles().empty());
    // With several adjustments the name quotes the first title and adds an ellipsis, instead of
    // listing them all.
    EXPECT_EQ(undo().undoActionName(), "Delete Adjustments 'First, ...'");
    undo().undo();
    EXPECT_EQ(titles(), (std::vector<std::string>{"First", "Second", "Third"}));
    EXPECT_EQ(c->effectsTable()->numberOfRows(), 3);
}

TEST_F(GradingWindowTest, CopyAndPasteKeepParametersAndSelectWhatWasPasted) {
    add("A", 2.0);
    add("B");
    add("C");
    // A null pointer clears the selection. It is needed because the last add left "C" selected,
    // and only "A" is to be copied.
    overall()->setSelectedEffectsIndexes(nullptr);
    overall()->effects()[0]->setSelected(true);
    c->copy(nullptr);
    NSMenuItem pasteItem("Paste", "paste:");
    EXPECT_TRUE(c->validateUserInterfaceItem(&pasteItem));
    // Nothing selected: after the last adjustment.
    overall()->setSelectedEffectsIndexes(nullptr);
    c->paste(nullptr);
    settle();
    // The paste lands at index 3, behind A, B and C, and is the one row selected afterwards.
    EXPECT_EQ(titles(), (std::vector<std::string>{"A", "B", "C", "A"}));
    EXPECT_EQ(selection(), std::vector<std::size_t>{3});
    EXPECT_EQ(undo().undoActionName(), "Paste Adjustment 'A'");
    // Several selected: after the last selected one; the previous selection is cleared.
    const std::vector<std::size_t> firstTwo{0, 1};
    overall()->setSelectedEffectsIndexes(&firstTwo);
    c->copy(nullptr);
    c->paste(nullptr);
    settle();
    // From A, B, C, A with rows 0 and 1 selected, the copies go in behind row 1. They take indexes
    // 2 and 3 and push C and the last A down by two.
    EXPECT_EQ(titles(), (std::vector<std::string>{"A", "B", "A", "B", "C", "A"}));
    EXPECT_EQ(selection(), (std::vector<std::size_t>{2, 3}));
    EXPECT_EQ(undo().undoActionName(), "Paste 2 Adjustments");
    // Into another effect's stack, with the parameters.
    Client other("Clip 2");
    // Takes over from the first client without a detach in between. The pasteboard does not belong
    // to a client, so its content survives the change.
    c->attachClient(&other);
    c->paste(nullptr);
    settle();
    auto pasted = std::dynamic_pointer_cast<TestGainEffect>(other.roots["spatialOverall"]->effects().at(0));
    ASSERT_TRUE(pasted);
    // A was made with a gain of 2.0 and the default is 1.0, so this value can only have come
    // through the archive.
    EXPECT_EQ(pasted->gain, 2.0);
    // Cut removes them and fills the pasteboard.
    c->selectAll(nullptr);
    c->cut(nullptr);
    settle();
    EXPECT_TRUE(other.roots["spatialOverall"]->effects().empty());
    EXPECT_EQ(other.undo["spatialOverall"]->undoActionName(), "Cut Adjustments 'A, ...'");
    // A pasteboard of something else is refused whole.
    auto junk = fnd::KeyedArchiver::archivedDataWithRootObject(fnd::Value(fnd::Array{fnd::Value("text")}));
    NSPasteboard::generalPasteboard()->declareTypes({kCGREffectPasteBoardType}, nullptr);
    NSPasteboard::generalPasteboard()->setData(*junk, kCGREffectPasteBoardType);
    c->paste(nullptr);
    EXPECT_TRUE(other.roots["spatialOverall"]->effects().empty());
}

TEST_F(GradingWindowTest, TableCellsEditWithTheirUndoNames) {
    CGREffectPtr a = add("Warm");
    NSTableView* table = c->effectsTable();
    NSTableColumn* mix = table->tableColumnWithIdentifier("mix");
    struct Case {
        const char* typed;
        double stored;
        const char* name;
    } cases[] = {{"50", 0.5, "Change Mix for 'Warm' to 50%"}, {"150", 1.0, "Change Mix for 'Warm' to 150%"}};
    for (const Case& k : cases) {
        c->setObjectValue(table, fnd::Value(k.typed), mix, 0);
        settle();
        EXPECT_EQ(a->mix(), k.stored);
        EXPECT_EQ(undo().undoActionName(), k.name);
    }
    // The mix already stands at 1.0 after the "150" case, so typing 100 changes nothing and must
    // not add an undo step.
    const std::size_t steps = undo().undoCount();
    c->setObjectValue(table, fnd::Value("100"), mix, 0);
    settle();
    EXPECT_EQ(undo().undoCount(), steps);
    EXPECT_EQ(c->objectValueForTableColumn(table, mix, 0).stringValue(), "100%");
    c->setObjectValue(table, fnd::Value("Cool"), table->tableColumnWithIdentifier("title"), 0);
    settle();
    EXPECT_EQ(a->title(), std::optional<std::string>("Cool"));
    EXPECT_EQ(undo().undoActionName(), "Change Title 'Cool'");
    // Ticking the check box of an unselected row toggles the adjustment and selects the row.
    add("Other");
    // The new row takes the selection, which makes row 0 the unselected row that the click below
    // needs.
    EXPECT_EQ(selection(), std::vector<std::size_t>{1});
    // x = 10 hits the check box column and y = 8 the first row.
    appkit::script::click(table, {10, 8});
    settle();
    EXPECT_FALSE(a->isEnabled());
    EXPECT_EQ(undo().undoActionName(), "Disable 'Cool'");
    EXPECT_EQ(selection(), std::vector<std::size_t>{0});
}

TEST_F(GradingWindowTest, DraggingRowsMovesOrCopiesAndADropInPlaceRecordsNothing) {
    for (const char* t : {"A", "B", "C", "D"}) add(t);
    NSTableView* table = c->effectsTable();
    // Drags rows 0 and 1 from y = 8 to y = 56. With rows 19 points high the third row ends at 57,
    // so the drop falls in the gap below it, at index 3. The moves in between let the drag begin
    // and the drop target follow the pointer.
    auto dragTwoBelowThird = [&](NSUInteger flags) {
        table->selectRowIndexes(NSIndexSet{0, 1}, false);
        appkit::script::mouseDown(table, {100, 8}, flags);
        for (double y : {12.0, 30.0, 50.0, 56.0}) appkit::script::mouseDragged(table, {100, y}, flags);
        appkit::script::mouseUp(table, {100, 56}, flags);
        settle();
    };
    dragTwoBelowThird(NSEventModifierFlagOption);
    // Copies go in at gap 3 while the originals stay, so the new pair sits at indexes 3 and 4.
    EXPECT_EQ(titles(), (std::vector<std::string>{"A", "B", "C", "A", "B", "D"}));
    EXPECT_EQ(undo().undoActionName(), "Copy Adjustments");
    EXPECT_EQ(selection(), (std::vector<std::size_t>{3, 4}));
    // Brings back A, B, C, D so that the second drag starts from the same rows.
    undo().undo();
    dragTwoBelowThird(0);
    // The gap is again 3, but two of the dragged rows came from above it. Taking them out shifts
    // the target to 3 - 2 = 1, directly behind C.
    EXPECT_EQ(titles(), (std::vector<std::string>{"C", "A", "B", "D"}));
    EXPECT_EQ(undo().undoActionName(), "Move Adjustments");
    const std::size_t steps = undo().undoCount();
    // Dropped where they already are: no undo step.
    table->selectRowIndexes(NSIndexSet{1, 2}, false);
    // y = 27 lies in row 1, one of the two selected rows, so the pair is dragged together. The
    // drop gap 3 is right behind the pair's last row, which leaves the order as it was.
    appkit::script::mouseDown(table, {100, 19 + 8});
    for (double y : {31.0, 40.0, 45.0, 56.0}) appkit::script::mouseDragged(table, {100, y});
    appkit::script::mouseUp(table, {100, 56});
    settle();
    EXPECT_EQ(titles(), (std::vector<std::string>{"C", "A", "B", "D"}));
    EXPECT_EQ(undo().undoCount(), steps);
    NSDraggingInfo info;
    EXPECT_EQ(c->validateDrop(table, info, 1, NSTableViewDropOn), NSDragOperationNone);
}

TEST_F(GradingWindowTest, SnapshotsAndTheControlSurfaceButtons) {
    NSButton* a = c->getCompareBufferAButton();
    // The client has no output image yet, so the button has nothing to store and shows a message
    // instead.
    a->performClick(nullptr);
    settle();
    EXPECT_EQ(c->infoText()->stringValue(), "Please select Clip");
    // The message disappears by a timer on the manual clock, and 2.1 s is enough for it to fire.
    fnd::RunLoop::main().advance(2.1);
    EXPECT_EQ(c->infoText()->stringValue(), "");
    EXPECT_TRUE(c->compareBuffers().empty());
    NSMenuItem modeA("A", "compareBuffersOptionsButton:");
    modeA.setTag(1);
    // Comparing with snapshot A makes no sense before there is one, so the menu entry stays
    // disabled.
    EXPECT_FALSE(c->validateUserInterfaceItem(&modeA));

    // A bare object is enough as the image, because the test checks that a snapshot was stored and
    // not what it shows.
    client.output = fnd::Value(std::static_pointer_cast<fnd::Object>(std::make_shared<NSObject>()));
    auto listening = std::make_shared<Listening>();
    listening->setTitle(std::string("Listening"));
    c->addCGREffect(listening);
    settle();
    ASSERT_EQ(c->currentEffect(), listening);
    // Imitates an input report from a control surface, carrying the device class, event type,
    // section and button. The window reads these entries to decide between acting itself and
    // passing the event on.
    auto post = [](const char* cls, const char* type, int button) {
        fnd::NotificationCenter::defaultCenter().postNotificationName(
            kCGRIOHIDInputValueChanged, ComQuenlarFxIOHIDDevice::classObject(),
            {{"iohidDeviceClassName", cls}, {"eventType", type}, {"sectionNo", 0}, {"buttonNo", button}});
    };
    const char* ripple = "ComQuenlarFxTangentRippleIOHIDDevice";
    // On this device, pressing button 3 takes snapshot A. The window keeps the event, so the
    // adjustment's list stays empty.
    post(ripple, "eventButtonPressed", 3);
    settle();
    EXPECT_EQ(c->compareBuffers().count("compareBufferA"), 1u);
    EXPECT_TRUE(c->validateUserInterfaceItem(&modeA));
    // One snapshot does not enable every mode: the entry with tag 5 stays disabled with A alone.
    modeA.setTag(5);
    EXPECT_FALSE(c->validateUserInterfaceItem(&modeA));
    EXPECT_TRUE(listening->heard.empty());
    // The release of the same button, and the same press from another device class, are no
    // snapshot commands. Both go to the shown adjustment, in that order.
    post(ripple, "eventButtonReleased", 3);
    post("OtherDevice", "eventButtonPressed", 3);
    settle();
    EXPECT_EQ(listening->heard, (std::vector<std::string>{"eventButtonReleased", "eventButtonPressed"}));
    EXPECT_EQ(c->compareBuffers().count("compareBufferB"), 0u);
    // Caps Lock shows and hides the warning panel, whatever the grading window's state.
    c->windowWillClose(c->window());
    // Posts a change of modifier keys with both the new and the old state, so the receiver can
    // work out which key changed.
    auto modifiers = [](NSUInteger now, NSUInteger old) {
        fnd::NotificationCenter::defaultCenter().postNotificationName(
            kCGREventModifiersChanged, nullptr, {{"newModifiers", fnd::Value(now)}, {"oldModifiers", fnd::Value(old)}});
    };
    // 0x10000 is the Caps Lock flag; going from 0 to this value shows the panel.
    modifiers(0x10000, 0);
    EXPECT_TRUE(c->compareBuffersWarningPanel()->isVisible());
    // 0x20000 is Shift. Caps Lock is on before and after, so the panel must stay.
    modifiers(0x10000 | 0x20000, 0x10000);
    EXPECT_TRUE(c->compareBuffersWarningPanel()->isVisible());
    modifiers(0, 0x10000);
    EXPECT_FALSE(c->compareBuffersWarningPanel()->isVisible());
    c->show();
    // Closing the window above shut clients out, so the client has to be attached again for the
    // pop-up to act on it.
    c->attachClient(&client);
    // The pop-up sets the client's mode.
    c->compareBuffersOptionsButton()->selectItemWithTag(1);
    // Selecting an item in code does not send the pop-up's action as a click would, so the action
    // is sent by hand.
    c->compareBuffersOptionsButton()->sendAction(c->compareBuffersOptionsButton()->action(),
                                                 c->compareBuffersOptionsButton()->target());
    settle();
    EXPECT_EQ(client.mode, 1u);
}

// ---- files ------------------------------------------------------------------------------------

std::string readText(const std::string& path) {
    // A file that cannot be opened reads as an empty string, so checks on the content fail instead
    // of crashing.
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Splits at line feeds and drops whatever follows the last one. A file whose final line is not
// terminated therefore comes out one line short, which the exact count in the lattice test would
// reveal.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') {
            out.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

// Adds a clean colour-range preference and a temporary folder to the window fixture, for tests
// that write files and read them back.
class GradingFilesTest : public GradingWindowTest {
protected:
    void SetUp() override {
        GradingWindowTest::SetUp();
        setExtended(false);
    }
    void TearDown() override {
        // The preference is shared by the whole process, so an extended range left on would change
        // the exports of later tests.
        setExtended(false);
        GradingWindowTest::TearDown();
    }
    static void setExtended(bool on) {
        ComQuenlarFxCGRPreferences::sharedPreferencesController().setValueForKey(fnd::Value(on), "extendedColorRange");
    }
    // A gain of g in linear light is a gain of g^(1/2.4) on the gamma-encoded values the file expects.
    CGREffectPtr addGain(double g) { return add("Gain", g); }
    std::string dir = gradingtest::tempDir();
};

TEST_F(GradingFilesTest, CubeExportOfAnEmptyStackIsTheIdentityLattice) {
    const std::string path = dir + "/empty.cube";
    ASSERT_TRUE(c->doExportAsCUBEtoFileURL(path));
    const auto l = lines(readText(path));
    // Four header lines, then 32 x 32 x 32 = 32768 lattice points.
    ASSERT_EQ(l.size(), 4u + 32768u);
    EXPECT_EQ(l[0], "# Gamma: 2.40");
    EXPECT_EQ(l[1], "# Version: 1.0");
    EXPECT_EQ(l[2], "");
    EXPECT_EQ(l[3], "LUT_3D_SIZE 32");
    EXPECT_EQ(l[4], "0.000000 0.000000 0.000000");
    // Red runs fastest. The second point is one step along red, 1 / 31 = 0.032258.
    EXPECT_EQ(l[5], "0.032258 0.000000 0.000000");
    EXPECT_EQ(l.back(), "1.000000 1.000000 1.000000");
    // No stack shown: the export fails with its alert and writes nothing.
    appkit::script::answerAlertsWith(NSAlertFirstButtonReturn);
    c->setCurrentStack(std::nullopt);
    EXPECT_FALSE(c->doExportAsCUBEtoFileURL(dir + "/none.cube"));
    ASSERT_FALSE(appkit::script::alertLog().empty());
    EXPECT_EQ(appkit::script::alertLog().back().message, "Export Failed");
    EXPECT_FALSE(std::filesystem::exists(dir + "/none.cube"));
}

TEST_F(GradingFilesTest, CubeExportsReadByOpenColorIOReproduceTheStack) {
    addGain(1.7);
    // A fixed seed gives the same sample colours on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (bool extended : {false, true}) {
        setExtended(extended);
        const std::string path = dir + (extended ? "/extended.cube" : "/plain.cube");
        ASSERT_TRUE(c->doExportAsCUBEtoFileURL(path));
        const std::string text = readText(path);
        // Compares presence with the flag, so the plain file is also checked for not having the
        // domain lines.
        EXPECT_EQ(text.find("DOMAIN_MIN 0.000000 0.000000 0.000000\n") != std::string::npos, extended);
        EXPECT_EQ(text.find("DOMAIN_MAX 1.240000 1.240000 1.240000\n") != std::string::npos, extended);
        OcioLinear ocio(path);
        ASSERT_TRUE(ocio.ok()) << ocio.error();
        std::uniform_real_distribution<float> u(0.0f, extended ? 1.24f : 1.0f);
        // 1.7^(1 / 2.4) is about 1.2474. An encoded value x is stored as (1.7 x^2.4)^(1 / 2.4) =
        // 1.2474 x, a straight line. Linear interpolation between lattice points therefore adds no
        // error of its own, which allows a tolerance as tight as 1e-5.
        const double k = std::pow(1.7, 1 / 2.4);
        for (int i = 0; i < 200; ++i) {
            const float x[3] = {u(rng), u(rng), u(rng)};
            const auto got = ocio.apply(x[0], x[1], x[2]);
            // The factor is above 1, so inputs near the top of the range also show that results
            // over 1.0 are written without clipping: 1.0 must come back as about 1.2474.
            for (int ch = 0; ch < 3; ++ch) ASSERT_NEAR(got[ch], k * x[ch], 1e-5) << extended << " " << x[ch];
        }
    }
}

TEST_F(GradingFilesTest, ExtendedRangeExportIsHonouredByFFmpeg) {
    if (!gradingtest::haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    addGain(1.7);
    setExtended(true);
    const std::string cube = dir + "/ff.cube", in = dir + "/in.raw", out = dir + "/out.raw";
    ASSERT_TRUE(c->doExportAsCUBEtoFileURL(cube));
    // One pixel of 1.1 in each plane (gbrpf32le), beyond the [0, 1] that a file without a domain covers.
    const float value = 1.1f;
    {
        // The inner block closes the stream, so the pixel is on disk before the external program
        // opens the file.
        std::ofstream f(in, std::ios::binary);
        // All three planes get the same value, so the plane order of the pixel format does not
        // affect the result.
        for (int p = 0; p < 3; ++p) f.write(reinterpret_cast<const char*>(&value), sizeof value);
    }
    // run() gives no value when the command fails, so this line also catches a cube file that the
    // filter refuses to parse.
    ASSERT_TRUE(gradingtest::run("ffmpeg -v error -y -f rawvideo -pix_fmt gbrpf32le -s 1x1 -i " + in +
                                 " -vf lut3d=file=" + cube + ":interp=trilinear -f rawvideo -pix_fmt gbrpf32le " + out));
    std::ifstream f(out, std::ios::binary);
    // Starts at zero, so a missing or short output file fails the comparison below.
    float got[3] = {};
    f.read(reinterpret_cast<char*>(got), sizeof got);
    // Expects 1.2474 x 1.1, about 1.3722. A lookup that stopped at an input of 1.0 would give
    // 1.2474 and fail.
    for (float g : got) EXPECT_NEAR(g, std::pow(1.7, 1 / 2.4) * value, 1e-4);
}

TEST_F(GradingFilesTest, KvgFilesCarryAStackIntoAnyStackWithUndo) {
    c->setCurrentStack(std::string("spatialInside"));
    auto lgg = ComQuenlarFxCGRLiftGammaGainEffect::init();
    // Different values for the channels make a swapped or dropped entry visible after the round
    // trip.
    lgg->setValueForKey(fnd::Value(fnd::Dictionary{{"red", 1.5}, {"green", 1.0}, {"blue", 0.8}, {"luma", 1.1}}),
                        "gainValues");
    c->addCGREffect(lgg);
    c->addCGREffect(TestGainEffect::make("Gain", 1.3));
    settle();
    const std::string path = dir + "/stack.kvg";
    ASSERT_TRUE(c->doExportStackFromFileURL(path));
    // An empty path is refused with false.
    EXPECT_FALSE(c->doExportStackFromFileURL(""));
    // An independent reader checks that the file is a property list holding the root's class name.
    // The step is left out where the tool is not installed, and the rest of the test still runs.
    if (gradingtest::haveTool("plistutil")) {
        auto xml = gradingtest::run("plistutil -i " + path);
        ASSERT_TRUE(xml);
        EXPECT_NE(xml->find("ComQuenlarFxCGRRootEffect"), std::string::npos);
    }

    // The file was written from the other stack. The import goes into whichever stack is shown
    // now, so a file is not tied to the stack it came from.
    c->setCurrentStack(std::string("spatialOverall"));
    // Gives the target stack some content, to show that an import replaces it and that undo brings
    // it back.
    add("Before");
    ASSERT_TRUE(c->doImportStacksFromFileURL(path));
    ASSERT_EQ(titles(), (std::vector<std::string>{"Lift Gamma Gain", "Gain"}));
    auto imported = std::dynamic_pointer_cast<ComQuenlarFxCGRLiftGammaGainEffect>(overall()->effects()[0]);
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->valueForKey("gainValues"), lgg->valueForKey("gainValues"));
    EXPECT_EQ(std::dynamic_pointer_cast<TestGainEffect>(overall()->effects()[1])->gain, 1.3);
    EXPECT_EQ(c->effectsTable()->numberOfRows(), 2);
    settle();
    // The quoted name is the file's name without folder or extension.
    EXPECT_EQ(undo().undoActionName(), "Import Stacks 'stack'");
    undo().undo();
    // Undo puts back the previous stack as a whole, and the redo below does the same with the
    // imported one.
    EXPECT_EQ(titles(), std::vector<std::string>{"Before"});
    EXPECT_EQ(undo().redoActionName(), "Import Stacks 'stack'");
    undo().redo();
    EXPECT_EQ(titles(), (std::vector<std::string>{"Lift Gamma Gain", "Gain"}));

    // Files without a usable root change nothing.
    gradingtest::writeText(dir + "/junk.kvg", "not an archive");
    const std::size_t steps = undo().undoCount();
    EXPECT_FALSE(c->doImportStacksFromFileURL(dir + "/junk.kvg"));
    EXPECT_FALSE(c->doImportStacksFromFileURL(dir + "/missing.kvg"));
    // An object of the wrong kind: a single adjustment where a root is needed. The next call
    // passes an empty value. Both must leave the stack and the undo count as they were.
    c->loadRootEffect(fnd::Value(std::static_pointer_cast<fnd::Object>(TestGainEffect::make("x", 1))), "P");
    c->loadRootEffect(fnd::Value(), "P");
    settle();
    EXPECT_EQ(undo().undoCount(), steps);
    EXPECT_EQ(titles(), (std::vector<std::string>{"Lift Gamma Gain", "Gain"}));

    // The panel: the chosen name gets one "kvg" extension; a failed write is told.
    appkit::script::choosePaths({}, dir + "/named.kvg");
    c->exportStacks();
    settle();
    EXPECT_TRUE(std::filesystem::exists(dir + "/named.kvg"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/named.kvg.kvg"));
    // The folder does not exist, so the write fails and the user has to be told.
    appkit::script::choosePaths({}, dir + "/no such folder/x.kvg");
    c->exportStacks();
    settle();
    ASSERT_FALSE(appkit::script::alertLog().empty());
    EXPECT_EQ(appkit::script::alertLog().back().message, "Export Failed");
}

// The canvas's events reach the shown adjustment with their location; the window keeps one pushed
// cursor and pops it when the pointer leaves the canvas.
TEST_F(GradingWindowTest, CanvasEventsReachTheShownAdjustmentWithTheirCursor) {
    auto listening = std::make_shared<Listening>();
    listening->setTitle(std::string("Listening"));
    c->addCGREffect(listening);
    settle();
    ASSERT_EQ(c->currentEffect(), listening);
    // Builds a canvas event and hands it to the controller, as the canvas would.
    auto event = [&](long type, NSPoint p) {
        ComQuenlarFxOSCEvent e;
        e.eventType = type;
        e.setLocationInInputImage(p);
        c->handleOSCEvent(e);
    };
    event(kOSCEventLeftMouseDown, {12, 34});
    // The adjustment's cursor must be both remembered by the window and actually current, so the
    // two are compared separately.
    EXPECT_EQ(c->currentCursor(), NSCursor::crosshairCursor());
    EXPECT_EQ(NSCursor::currentCursor(), NSCursor::crosshairCursor());
    event(kOSCEventLeftMouseDragged, {13, 35});
    // The adjustment offers no cursor for a drag, and the window falls back to the arrow.
    EXPECT_EQ(c->currentCursor(), NSCursor::arrowCursor());
    event(kOSCEventMouseExited, {0, 0});
    EXPECT_FALSE(c->currentCursor());
    // The exit event counts as well: it pops the cursor but still reaches the adjustment.
    ASSERT_EQ(listening->canvas.size(), 3u);
    EXPECT_EQ(listening->canvas[0].first, kOSCEventLeftMouseDown);
    EXPECT_EQ(listening->canvas[0].second.x, 12);
    EXPECT_EQ(listening->canvas[1].second.y, 35);
    // Drawing reaches it while it uses the canvas and is enabled.
    cgl::Context gl = cgl::Context::create(8);
    ASSERT_TRUE(gl);
    // Keeps the context current until the end of the test, so the drawing calls below run with one
    // in place.
    cgl::ContextScope scope(gl.get());
    c->drawOSC(nullptr, {});
    EXPECT_EQ(listening->draws, 0);
    listening->uses = true;
    c->drawOSC(nullptr, {});
    EXPECT_EQ(listening->draws, 1);
    // A disabled adjustment hears and draws nothing.
    listening->setEnabled(false);
    event(kOSCEventLeftMouseDown, {1, 1});
    // Still the three events from before, so the press on the disabled adjustment was not
    // delivered.
    EXPECT_EQ(listening->canvas.size(), 3u);
    c->drawOSC(nullptr, {});
    EXPECT_EQ(listening->draws, 1);
}

// ---- process menu -----------------------------------------------------------------------------

// Answers alerts in order, typing into an accessory text field first when given.
struct ScriptedAlerts : appkit::script::Responder {
    // Button to press and text to type, used up from the front. An empty text leaves the field as
    // proposed.
    std::vector<std::pair<NSModalResponse, std::string>> answers;
    // Message texts of the alerts in order, and what their text fields held on opening. Alerts
    // without a field add no proposal, so the two lists can differ in length.
    std::vector<std::string> messages, proposals;
    std::optional<NSModalResponse> answerAlert(NSAlert& alert) override {
        messages.push_back(alert.messageText());
        // With the script used up the second button is pressed, so a dialog that keeps asking
        // comes to an end and the test does not hang.
        if (answers.empty()) return NSAlertFirstButtonReturn + 1;
        // Copies the pair, so the values stay valid after the entry is erased.
        auto [code, typed] = answers.front();
        answers.erase(answers.begin());
        // The accessory view may be the text field itself or a container holding it under tag 2;
        // both layouts are tried.
        NSTextField* field = dynamic_cast<NSTextField*>(alert.accessoryView().get());
        if (!field && alert.accessoryView()) field = dynamic_cast<NSTextField*>(alert.accessoryView()->viewWithTag(2));
        if (field) {
            // Has to be read before the typed text replaces it.
            proposals.push_back(field->stringValue());
            if (!typed.empty()) field->setStringValue(typed);
        }
        return code;
    }
};

// Adds what menus and presets need: scripted alert answers, empty preset stores with the
// categories "Looks" and "Fixes", and helpers to find menu items and buttons. Presets are kept
// outside the window, so they would otherwise carry over from one test to the next.
class ProcessMenuTest : public GradingWindowTest {
protected:
    void SetUp() override {
        GradingWindowTest::SetUp();
        const std::string cls = "TestGainEffect";
        // Presets of single adjustments are stored per class, apart from the stack presets below,
        // and need their own clearing.
        ComQuenlarFxCGREffectPresets::deletePresetsForEffectClass(&cls);
        alerts = std::make_shared<ScriptedAlerts>();
        appkit::script::setResponder(alerts);
        // The stack presets live in the grading preferences: a fresh store per test.
        const auto home = std::filesystem::path(gradingtest::tempDir()) /
                          ("window-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(home);
        std::filesystem::create_directories(home);
        ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
        // The store has to be read again after the configuration folder changes. The categories
        // are added after that, so they land in the new store, and the browser reloads last to
        // pick them up.
        ComQuenlarFxCGRUserDefaults::reloadForTesting();
        for (const std::string category : {"Looks", "Fixes"}) ComQuenlarFxCGRStackPresets::addCategory(&category);
        browser().reloadForTesting();
        // New stack presets are saved into the selected category, so this choice decides where the
        // dialog test finds "Fresh".
        browser().selectCategory("Fixes");
    }
    void TearDown() override {
        browser().hide();
        // The lister captures a menu made by the test; dropping it leaves the shared controller
        // without devices for the next test.
        c->setDeviceLister(nullptr);
        GradingWindowTest::TearDown();
    }
    // The modifier keys reach the menu through the event, so the flags given here decide whether
    // the Option entries appear.
    std::shared_ptr<NSMenu> menu(NSUInteger flags = 0) {
        auto e = NSEvent::mouseEventWithType(NSEventTypeLeftMouseDown, {}, NSEventModifierFlags(flags), 0, 0, nullptr,
                                             0, 1, 1);
        return c->processMenuForEffect(c->currentEffect(), e.get());
    }
    // Returns a plain pointer into the menu, or null when no item has that title. The menu must be
    // kept alive for as long as the item is used.
    static NSMenuItem* item(const std::shared_ptr<NSMenu>& m, const std::string& title) { return m->itemWithTitle(title).get(); }
    static ComQuenlarFxCGRPresetsBrowserController& browser() {
        return ComQuenlarFxCGRPresetsBrowserController::sharedPresetsBrowserController();
    }
    // Sorted, so tests can compare with a fixed list whatever order the store uses. An unknown
    // category gives an empty list.
    std::vector<std::string> presetsIn(const std::string& category) {
        std::vector<std::string> names;
        if (auto stored = ComQuenlarFxCGRStackPresets::presetsForCategory(&category))
            for (const auto& [name, record] : *stored) names.push_back(name.string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The window's buttons that have no outlet, found by their action.
    NSButton* buttonWithAction(const std::string& action) {
        // Looks at the direct children of the content view and takes the first button with that
        // action; buttons inside nested views are not found.
        for (const auto& v : c->window()->contentView()->subviews())
            if (auto* b = dynamic_cast<NSButton*>(v.get()); b && b->action() == action) return b;
        return nullptr;
    }
    void clickButton(NSButton* b, NSUInteger flags = 0) {
        // Clicks the middle of the button, so its position in the window does not matter.
        const NSRect f = b->bounds();
        appkit::script::click(b, {f.origin.x + f.size.width / 2, f.origin.y + f.size.height / 2}, flags);
        settle();
    }
    std::shared_ptr<ScriptedAlerts> alerts;
};

TEST_F(ProcessMenuTest, EntriesFollowThePresetsTheOptionKeyAndTheControlSurfaces) {
    // Without an adjustment the entry has a general title and is disabled. Once one is selected,
    // the title names it.
    EXPECT_FALSE(item(menu(), "Reset Adjustment")->isEnabled());
    auto e = add("Warm", 1.5);
    auto m = menu();
    EXPECT_TRUE(item(m, "Reset 'Warm'")->isEnabled());
    EXPECT_FALSE(item(m, "Load Adjustment Preset")->isEnabled());
    EXPECT_FALSE(item(m, "Delete Adjustment Preset")->isEnabled());
    // Export and import of stacks appear only with the Option key held, flag 0x80000, as the
    // second menu shows.
    EXPECT_FALSE(item(m, "Export Stack..."));
    EXPECT_EQ(m->itemArray().back()->title(), "No Control Surface Found");
    EXPECT_FALSE(m->itemArray().back()->isEnabled());
    c->doSavePresetForEffect(e, std::string("One"));
    m = menu(0x80000);
    EXPECT_TRUE(item(m, "Load Adjustment Preset")->isEnabled());
    EXPECT_FALSE(item(m, "Delete Adjustment Preset")->submenu()->itemWithTitle("All Presets")->isEnabled());
    EXPECT_TRUE(item(m, "Export Stack..."));
    EXPECT_TRUE(item(m, "Import Stack..."));
    auto options = std::make_shared<NSMenu>("Tangent Ripple");
    options->addItemWithTitle("Medium", "", "")->setState(NSControlStateValueOn);
    // The captured pointer keeps the device's menu alive between calls. With one device listed,
    // its submenu takes the place of the "No Control Surface Found" line.
    c->setDeviceLister([options] { return std::vector<std::pair<std::string, std::shared_ptr<NSMenu>>>{{"Tangent Ripple", options}}; });
    m = menu();
    ASSERT_EQ(m->itemArray().back()->title(), "Tangent Ripple");
    EXPECT_EQ(m->itemArray().back()->submenu()->itemWithTitle("Medium")->state(), NSControlStateValueOn);
}

TEST_F(ProcessMenuTest, ResetKeepsTheSelectionAndPresetsLoadSaveAndUpdate) {
    add("First");
    auto e = std::dynamic_pointer_cast<TestGainEffect>(add("Warm", 1.5));
    settle();
    ASSERT_EQ(c->currentEffect(), e);
    // Save under a new name, then under the same name: the three-button alert; "Update Preset".
    alerts->answers = {{NSAlertFirstButtonReturn, "Look"}};
    c->saveEffectPreset(nullptr);
    settle();
    const std::string cls = "TestGainEffect";
    ASSERT_TRUE(ComQuenlarFxCGREffectPresets::presetsForEffectClass(&cls)->count("Look"));
    // Differs from the 1.5 saved first, so the later load shows which of the two saves is in the
    // store.
    e->gain = 3.0;
    // The first answer enters the same name again; the second presses the middle button of the
    // alert that follows, which updates the stored preset.
    alerts->answers = {{NSAlertFirstButtonReturn, "Look"}, {NSAlertFirstButtonReturn + 1, ""}};
    c->saveEffectPreset(nullptr);
    settle();
    EXPECT_EQ(alerts->messages.back(), "Preset Exists Already");
    // Load it into the shown adjustment.
    e->gain = 1.0;
    auto m = menu();
    NSMenu* stored = item(m, "Load Adjustment Preset")->submenu().get();
    stored->performActionForItemAtIndex(stored->indexOfItemWithTitle("Look"));
    settle();
    // Fetched from the stack again instead of going through e, so the check also holds when
    // loading puts a new object at this index.
    auto loaded = std::dynamic_pointer_cast<TestGainEffect>(overall()->effects()[1]);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->gain, 3.0);
    EXPECT_EQ(undo().undoActionName(), "Load Preset 'Look' for 'Warm'");
    // "Change Preset Name..." proposes the typed name again.
    alerts->answers = {{NSAlertFirstButtonReturn, "Look"}, {NSAlertFirstButtonReturn, ""}, {NSAlertFirstButtonReturn + 1, ""}};
    // Three alerts follow: "Look" is typed, the name is found taken and the first button asks for
    // another, then the name dialog returns and is cancelled. Its proposal is the last one
    // recorded.
    c->saveEffectPreset(nullptr);
    settle();
    ASSERT_GE(alerts->proposals.size(), 2u);
    EXPECT_EQ(alerts->proposals.back(), "Look");

    // Reset: a new default adjustment in place, the same rows selected, named by the default title.
    auto lgg = ComQuenlarFxCGRLiftGammaGainEffect::init();
    lgg->setTitle(std::string("My Look"));
    c->addCGREffect(lgg);
    settle();
    m = menu();
    // Performs the first entry of the menu, so the reset command has to stay at index 0.
    item(m, "Reset 'My Look'")->menu()->performActionForItemAtIndex(0);
    settle();
    EXPECT_EQ(titles().back(), "Lift Gamma Gain");
    // Compares object identity: reset puts a new adjustment in the row and does not change the old
    // one, which leaves the old one intact for undo.
    EXPECT_NE(overall()->effects().back(), lgg);
    EXPECT_EQ(selection(), std::vector<std::size_t>{2});
    EXPECT_EQ(undo().undoActionName(), "Reset Adjustment 'Lift Gamma Gain'");
}

TEST_F(ProcessMenuTest, StackPresetsRefusedByNameOfferToTryAgain) {
    add("Warm");
    const std::string taken = "Taken", fixes = "Fixes";
    // Occupies the name in the category where the dialog will save, which sets up the refusal.
    ASSERT_TRUE(browser().addPresetWithEffect(overall(), &taken, &fixes));
    // First "Taken" is entered and refused, then the first button agrees to try again, then
    // "Fresh" is entered and accepted.
    alerts->answers = {{NSAlertFirstButtonReturn, "Taken"}, {NSAlertFirstButtonReturn, ""}, {NSAlertFirstButtonReturn, "Fresh"}};
    NSMenuItem sender("Save Stack ...", "createStackPresetDialog:");
    c->createStackPresetDialog(&sender);
    settle();
    // Settles a second time to leave room for the dialog that reopens after the refusal.
    settle();
    EXPECT_EQ(alerts->messages, (std::vector<std::string>{"Save Adjustments Stack", "Preset Exists Already",
                                                          "Save Adjustments Stack"}));
    // Three alerts but two proposals, as the refusal has no text field. The second dialog starts
    // from the rejected name instead of "Untitled".
    ASSERT_EQ(alerts->proposals.size(), 2u);
    EXPECT_EQ(alerts->proposals[0], "Untitled");
    EXPECT_EQ(alerts->proposals[1], "Taken");
    EXPECT_EQ(presetsIn("Fixes"), (std::vector<std::string>{"Fresh", "Taken"}));
    EXPECT_TRUE(presetsIn("Looks").empty());
}

TEST_F(ProcessMenuTest, PresetsButtonOpensTheBrowserOnTheClientsFrameAndItsPresetsLoadAsTheStack) {
    add("Warm", 1.5);
    const std::string name = "Cool", fixes = "Fixes";
    ASSERT_TRUE(browser().addPresetWithEffect(overall(), &name, &fixes));
    // A 6 × 4 source frame, red rising to the right, rows bottom first.
    std::vector<float> px(6 * 4 * 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) {
            float* p = &px[size_t(y * 6 + x) * 4];
            p[0] = float(x) / 5, p[1] = float(y) / 3, p[2] = 0.25f, p[3] = 1;
        }
    client.input = fnd::Value(qc::QCImage::withPixels(6, 4, px));
    NSButton* open = buttonWithAction("openPresetsBrowser:");
    ASSERT_TRUE(open);
    clickButton(open);
    EXPECT_TRUE(browser().isVisible());
    EXPECT_EQ(browser().delegate(), c.get());
    CIImageRef preview = browser().previewSourceImage();
    ASSERT_TRUE(preview);
    // The preview source keeps the frame's own size and is not scaled to the size of the browser's
    // tiles.
    EXPECT_EQ(preview->extent().size.width, 6);
    EXPECT_EQ(preview->extent().size.height, 4);
    const auto rendered = CIContext::contextWithOptions()->renderRGBAf(preview, preview->extent());
    ASSERT_EQ(rendered.size(), px.size());
    // Samples the bottom left, bottom right and top right pixels, at indexes 0, 5 and 3 x 6 + 5 =
    // 23. Red tells left from right and green tells bottom from top, so a frame mirrored either
    // way would fail.
    for (size_t i : {size_t(0), size_t(5 * 4), size_t((3 * 6 + 5) * 4)}) {
        // Allows one step of an 8-bit channel.
        EXPECT_NEAR(rendered[i], px[i], 1.0 / 255) << i;
        EXPECT_NEAR(rendered[i + 1], px[i + 1], 1.0 / 255) << i;
    }
    // A frame without pixels leaves the preview as it was.
    client.input = {};
    browser().updatePreviews();
    // The same image object as before, so nothing was built from the empty frame.
    EXPECT_EQ(browser().previewSourceImage(), preview);

    // Applying the preset replaces the shown stack with one undo step.
    add("Extra");
    ASSERT_EQ(titles(), (std::vector<std::string>{"Warm", "Extra"}));
    // The browser shows "Fixes", selected in SetUp, where the preset saved above is the sole entry
    // and therefore at index 0.
    auto item = std::dynamic_pointer_cast<ComQuenlarFxCGRPresetsBrowserItem>(
        browser().itemAtIndex(browser().browserView(), 0));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->title(), "Cool");
    item->applyStackPreset();
    settle();
    EXPECT_EQ(titles(), std::vector<std::string>{"Warm"});
    EXPECT_EQ(undo().undoActionName(), "Load Stack Preset 'Cool'");
    // A single undo restores both adjustments, so the replacement was recorded as one step.
    undo().undo();
    settle();
    EXPECT_EQ(titles(), (std::vector<std::string>{"Warm", "Extra"}));
}

TEST_F(ProcessMenuTest, ProductIconOpensThePageOrWithOptionThePreferences) {
    NSButton* icon = buttonWithAction("kolvaneIconAction:");
    ASSERT_TRUE(icon);
    // The workspace's list of requests is shared by the process and must start empty for the count
    // below to mean anything.
    NSWorkspace::sharedWorkspace().clearRequests();
    // The preferences window is shared too; it is hidden first so that its visibility later is due
    // to the click.
    ComQuenlarFxCGRPreferences::sharedPreferencesController().hide();
    clickButton(icon);
    ASSERT_EQ(NSWorkspace::sharedWorkspace().requests().size(), 1u);
    // rfind with position 0 compares at the start of the string alone, so this is a check of the
    // prefix. The rest of the address is left open.
    EXPECT_EQ(NSWorkspace::sharedWorkspace().requests()[0].rfind("openURL https://", 0), 0u);
    EXPECT_FALSE(ComQuenlarFxCGRPreferences::sharedPreferencesController().isVisible());
    clickButton(icon, 0x80000);
    // Still one request: with Option held the click opens the preferences instead of the page, not
    // in addition to it.
    EXPECT_EQ(NSWorkspace::sharedWorkspace().requests().size(), 1u);
    EXPECT_TRUE(ComQuenlarFxCGRPreferences::sharedPreferencesController().isVisible());
    ComQuenlarFxCGRPreferences::sharedPreferencesController().hide();
}

}  // namespace
