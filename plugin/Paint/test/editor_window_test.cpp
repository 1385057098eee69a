// The editor window with paint parameters attached in turn: save, cancel and the close button, a
// second client taking over, the refusal while hidden, and closing while a track runs (which keeps
// the edits once the cancelled track has ended).
#include "appkit/AppKitScript.h"
#include "paint/DBXBrushKinds.h"
#include "paint/DBXController.h"
#include "paint/DBXInspector.h"
#include "paint/DBXToolbar.h"
#include "paint/DBXViewer.h"
#include "appkit/NSWorkspace.h"
#include "paint_fixture.h"

using namespace painttest;

namespace {

// A paint parameter as the editor sees it: its document, and what it was told on the way out.
struct Param : ComQuenlarFxDBXControllerClient {
    // The undo manager is borrowed, not owned: the tests pass the fixture's &host.undo, which
    // outlives every Param made in a test body.
    explicit Param(DBXRootPtr r, fnd::UndoManager* u) : root(std::move(r)), undo(u) {}
    fnd::UndoManager* undoManager() override { return undo; }
    DBXRootPtr rootNode() override { return root; }
    std::shared_ptr<ComQuenlarFxDBXVideoSourceApi> videoSource() override { return frames; }
    // Counts attachments, so that attaching the same client twice can be told from a second real
    // attachment.
    void attachedToController(ComQuenlarFxDBXController*) override { ++attached; }
    // Records the keep flag of each detachment. A list rather than one bool lets a comparison with
    // a one-element vector also prove that the client was told exactly once.
    void detachedFromController(bool save) override { detached.push_back(save); }
    DBXRootPtr root;
    fnd::UndoManager* undo;
    std::shared_ptr<GreyClip> frames = std::make_shared<GreyClip>(320, 180);
    int attached = 0;
    std::vector<bool> detached;
};

// Plays the party that runs a track. It only counts the editor's cancel requests and stops nothing
// itself, so a test decides when the cancelled track ends by calling trackingDidFinish.
struct Tracker : NSObject {
    Tracker() {
        setActionHandler("cancelTrackingAction:", [this](NSObject*) { ++cancels; });
    }
    int cancels = 0;
};

class EditorWindowTest : public EditorTest {
protected:
    // The window must be built before it is shown, and shown before a client is attached, because
    // a hidden editor refuses clients. The fatal check ends SetUp early, and the test body is then
    // skipped, if no window was built.
    void SetUp() override {
        EditorTest::SetUp();
        editor.buildWindow();
        ASSERT_NE(editor.window(), nullptr);
        editor.show();
    }
    void TearDown() override {
        appkit::script::reset();
        PaintTest::TearDown();
    }
    // Each call makes a separate document tied to the same host, so two clients can be told apart
    // by their root pointers.
    DBXRootPtr newRoot() {
        const std::string t = "Root";
        auto r = ComQuenlarFxDBXContainer::initWithTitle<ComQuenlarFxDBXRoot>(&t);
        r->setParamController(&host);
        return r;
    }
    ComQuenlarFxDBXController editor;
};

TEST_F(EditorWindowTest, SaveCancelAndCloseTellTheClientWhetherToKeepTheEdits) {
    struct Case {
        const char* how;
        bool kept;
    } cases[] = {{"save", true}, {"cancel", false}, {"close", true}};
    for (const Case& c : cases) {
        // The pass before this one left the window hidden, and attachClient would fail without
        // showing it again.
        editor.show();
        Param param(newRoot(), &host.undo);
        ASSERT_TRUE(editor.attachClient(&param)) << c.how;
        // Attaching the client that is already attached succeeds but does nothing more:
        // attachedToController is not called again, so the count stays at 1.
        EXPECT_TRUE(editor.attachClient(&param));
        EXPECT_EQ(param.attached, 1);
        EXPECT_EQ(editor.rootNode(), param.root);
        EXPECT_EQ(param.root->controller(), &editor);
        // The first render waits 0.2 s.
        EXPECT_TRUE(editor.viewer()->suspendRender());
        fnd::RunLoop::main().advance(0.25);
        EXPECT_FALSE(editor.viewer()->suspendRender());
        // Closing goes straight through the window, while save and cancel are real clicks on the
        // viewer's buttons, which take effect when the scripted events are run.
        if (std::string(c.how) == "close") {
            editor.window()->performClose();
        } else {
            NSButton* b = std::string(c.how) == "save" ? editor.viewer()->saveButton() : editor.viewer()->cancelButton();
            appkit::script::click(b, {10, 10});
            appkit::script::run();
        }
        // Exactly one entry is expected: {true} for save and close, {false} for cancel. A client
        // told twice would fail here even if both flags were right.
        EXPECT_EQ(param.detached, std::vector<bool>{c.kept}) << c.how;
        EXPECT_EQ(editor.client(), nullptr);
        EXPECT_EQ(editor.rootNode(), nullptr);
        // The document must let go of the editor too, or a later change in it would still be
        // passed to a controller that no longer shows it.
        EXPECT_EQ(param.root->controller(), nullptr);
        EXPECT_FALSE(editor.isVisible());
        EXPECT_EQ(editor.window()->title(), "Daubly");
    }
    // Hidden, the editor refuses a client.
    Param late(newRoot(), &host.undo);
    EXPECT_FALSE(editor.attachClient(&late));
}

TEST_F(EditorWindowTest, ASecondClientKeepsTheFirstOnesEditsAndTheWindow) {
    // Both clients share one undo manager but have separate documents, so only the root pointers
    // show which one the editor is working on.
    Param one(newRoot(), &host.undo), two(newRoot(), &host.undo);
    ASSERT_TRUE(editor.attachClient(&one));
    fnd::RunLoop::main().advance(0.25);
    // A stroke painted through the window's own canvas lands in the first document.
    editor.toolbar()->setCurrentTool(kDBXToolColor);
    appkit::script::drag(editor.viewer()->canvas(), {200, 200}, {400, 220}, 4);
    appkit::script::run();
    // The whole drag makes a single entry in the root, not one for each mouse movement.
    ASSERT_EQ(one.root->childrenCount(), 1u);
    EXPECT_EQ(editor.window()->undoManager(), &host.undo);
    // The first client is not detached beforehand: the takeover itself has to end its session, and
    // it does so as a save, not as a cancel.
    ASSERT_TRUE(editor.attachClient(&two));
    EXPECT_EQ(one.detached, std::vector<bool>{true});
    EXPECT_EQ(editor.rootNode(), two.root);
    // Ending a session can hide the window after a short delay, as the tracking test shows.
    // Waiting a full second proves that the takeover left no such hiding pending.
    fnd::RunLoop::main().advance(1.0);
    EXPECT_TRUE(editor.isVisible());
    EXPECT_EQ(editor.viewer()->rootNode(), two.root);
}

TEST_F(EditorWindowTest, ClosingWhileTrackingAsksAndKeepsTheEditsOfACancelledTrack) {
    Param param(newRoot(), &host.undo);
    ASSERT_TRUE(editor.attachClient(&param));
    fnd::RunLoop::main().advance(0.25);
    auto tracker = std::make_shared<Tracker>();
    // Permission comes first and the start is reported after it. Once the start is reported, a
    // further request is refused, even from the same tracker, and the viewer is disabled.
    ASSERT_TRUE(editor.allowTrackingWithTracker(tracker.get()));
    editor.trackingDidStart(tracker);
    EXPECT_FALSE(editor.allowTrackingWithTracker(tracker.get()));
    EXPECT_FALSE(editor.viewer()->isEnabled());

    // Continue: the track and the window go on.
    appkit::script::answerAlertsWith(NSAlertFirstButtonReturn);
    editor.window()->performClose();
    ASSERT_EQ(appkit::script::alertLog().size(), 1u);
    EXPECT_EQ(appkit::script::alertLog()[0].message, "Daubly is Busy with Tracking");
    EXPECT_EQ(appkit::script::alertLog()[0].buttons, (std::vector<std::string>{"Continue", "Cancel"}));
    EXPECT_EQ(tracker->cancels, 0);
    EXPECT_TRUE(editor.isVisible());

    // Cancel: the track is cancelled; when it ends the edits are kept and the window goes.
    appkit::script::answerAlertsWith(NSAlertSecondButtonReturn);
    editor.window()->performClose();
    // Cancelling is only a request. The tracker has been asked once, but the client stays attached
    // and the window stays up until the end of the track is reported.
    EXPECT_EQ(tracker->cancels, 1);
    EXPECT_TRUE(editor.isVisible());
    EXPECT_EQ(editor.client(), &param);
    // With the save button off, it cannot end the session a second time while the cancelled track
    // is still finishing.
    EXPECT_FALSE(editor.viewer()->saveButton()->isEnabled());
    // This report completes the close that was put off: the client is detached with its edits kept
    // before any time passes, while the window is checked for being gone only after another 0.15
    // s.
    editor.trackingDidFinish(tracker.get());
    EXPECT_TRUE(editor.viewer()->saveButton()->isEnabled());
    EXPECT_EQ(param.detached, std::vector<bool>{true});
    fnd::RunLoop::main().advance(0.15);
    EXPECT_FALSE(editor.isVisible());
}

TEST_F(EditorWindowTest, WindowPictureShowsTheDocumentOverTheClip) {
    Param param(newRoot(), &host.undo);
    ASSERT_TRUE(editor.attachClient(&param));
    fnd::RunLoop::main().advance(0.25);
    ComQuenlarFxDBXViewerImageView* canvas = editor.viewer()->canvas();
    // The stroke runs from x 200 to x 500 at half height, so the sample at x 350 lies in its
    // middle, well away from both ends.
    const double y = canvas->bounds().size.height / 2;
    const auto grey = appkit::script::pixelAt(canvas, {350, y});
    // A level above 60 shows that the clip is really drawn there. Without this check, a black
    // canvas that gained a stroke would pass the last comparison as well.
    EXPECT_GT(grey[0], 60);
    editor.toolbar()->setCurrentTool(kDBXToolColor);
    appkit::script::drag(canvas, {200, y}, {500, y}, 6);
    appkit::script::run();
    const auto painted = appkit::script::pixelAt(canvas, {350, y});
    EXPECT_NE(painted, grey);
}

// The inspector follows the outline a tenth of a second later: a stroke's layer and the stroke itself,
// a layer alone, renames, and the tool's own settings.
TEST_F(EditorWindowTest, InspectorPanelsShowTheSelectedLayerAndStrokeAndTheTool) {
    Param param(newRoot(), &host.undo);
    const std::string lt = "Sky";
    auto layer = ComQuenlarFxDBXContainer::initWithTitle<ComQuenlarFxDBXLayer>(&lt);
    auto blur = ComQuenlarFxDBXBlurEffect::initWithBrush(std::make_shared<ComQuenlarFxDBXRadialGradientBrush>(), nullptr);
    DBXNodeArray kids{blur};
    layer->appendChildren(&kids);
    DBXNodeArray one{layer};
    // The tree is complete before the client is attached, so the editor meets the layer and its
    // stroke as an existing document and not as edits.
    param.root->appendChildren(&one);
    ASSERT_TRUE(editor.attachClient(&param));
    fnd::RunLoop::main().advance(0.25);
    // The stroke's row exists only while its layer is expanded; in a collapsed layer rowForItem
    // would return -1 and clickRow would fail.
    editor.outline()->expandItem(fnd::Value(std::static_pointer_cast<fnd::Object>(layer)));
    ComQuenlarFxDBXInspectorPanel* layerPanel = editor.layerPanel();
    ComQuenlarFxDBXInspectorPanel* strokePanel = editor.strokePanel();
    ASSERT_NE(layerPanel, nullptr);
    EXPECT_EQ(strokePanel->placeHolderTitle(), "Current Stroke");
    EXPECT_EQ(strokePanel->backgroundTitle(), "No Stroke Selected");

    // Selects a node as a user would, with a click 40 points into its row at half height, so the
    // outline's own selection path is used. A failed ASSERT in here leaves only the lambda, not
    // the test.
    auto clickRow = [&](const DBXNodePtr& n) {
        NSOutlineView* o = editor.outline();
        const NSInteger row = o->rowForItem(fnd::Value(std::static_pointer_cast<fnd::Object>(n)));
        ASSERT_GE(row, 0);
        const NSRect r = o->rectOfRow(row);
        appkit::script::click(o, {r.origin.x + 40, r.origin.y + r.size.height / 2});
        appkit::script::run();
    };
    // Panel body pixels that differ from the empty panel's.
    auto bodyChange = [&](ComQuenlarFxDBXInspectorPanel* p, const std::shared_ptr<NSBitmapImageRep>& empty) {
        auto now = appkit::script::renderView(p);
        int n = 0;
        for (int y = 0; y < now->pixelsHigh(); y += 2)
            for (int x = 0; x < now->pixelsWide(); x += 2)
                n += std::abs(now->colorAtX(x, y)->redComponent() - empty->colorAtX(x, y)->redComponent()) > 0.1;
        return n;
    };
    // The outline's mix column shows each row's own pop-up.
    appkit::script::renderWindow(editor.window());
    ASSERT_NE(layer->outlineMixCellView(), nullptr);
    EXPECT_EQ(layer->outlineMixCellView()->window(), editor.window());
    // The reference picture has to be taken before the first click, while the stroke panel is
    // still empty.
    const auto emptyStroke = appkit::script::renderView(strokePanel);
    clickRow(blur);
    EXPECT_EQ(strokePanel->parameterPanel(), nullptr);  // not before a tenth of a second
    fnd::RunLoop::main().advance(0.15);
    EXPECT_EQ(layerPanel->title(), "Layer / Tracking: Sky");
    EXPECT_EQ(layerPanel->representedObject(), layer);
    // The panel is compared by pointer: it holds the node's own settings view, not a copy made for
    // the panel.
    EXPECT_EQ(layerPanel->parameterPanel().get(), layer->compoundSettingsView());
    EXPECT_EQ(strokePanel->title(), blur->title());
    EXPECT_EQ(strokePanel->parameterPanel().get(), blur->compoundSettingsView());
    EXPECT_GT(bodyChange(strokePanel, emptyStroke), 200);  // the blur settings are drawn

    // Renaming the shown layer renames its panel.
    step([&] { layer->setValueForKey(fnd::Value(std::string("Sea")), "title"); });
    EXPECT_EQ(layerPanel->title(), "Layer / Tracking: Sea");

    // The layer alone empties the stroke panel back to its placeholder.
    clickRow(layer);
    fnd::RunLoop::main().advance(0.15);
    EXPECT_EQ(strokePanel->parameterPanel(), nullptr);
    EXPECT_EQ(strokePanel->title(), "");
    EXPECT_EQ(strokePanel->representedObject(), nullptr);
    EXPECT_EQ(layerPanel->representedObject(), layer);

    // The tool panel shows the chosen tool's settings, and none for the select tool.
    appkit::script::click(editor.toolbar()->_buttonForTool(kDBXToolBlur), {8, 8});
    appkit::script::run();
    // A tool without a title yields "?", so the comparison fails cleanly where reading an empty
    // optional would be undefined.
    EXPECT_EQ(editor.toolPanel()->title(), ComQuenlarFxDBXToolbar::titleForTool(kDBXToolBlur).value_or("?"));
    // The settings shown are those of the shared default blur effect, not those of the blur stroke
    // in the document.
    EXPECT_EQ(editor.toolPanel()->parameterPanel().get(), ComQuenlarFxDBXBlurEffect::getDefault()->compoundSettingsView());
    appkit::script::click(editor.toolbar()->_buttonForTool(kDBXToolSelect), {8, 8});
    appkit::script::run();
    EXPECT_EQ(editor.toolPanel()->parameterPanel(), nullptr);
    EXPECT_EQ(editor.toolPanel()->backgroundTitle(), "No Tool Options");

    // Detaching empties both panels at once.
    editor.userFinishesSession(true);
    EXPECT_EQ(layerPanel->parameterPanel(), nullptr);
    EXPECT_EQ(layerPanel->representedObject(), nullptr);
}

TEST_F(EditorWindowTest, InspectorColumnKeepsItsWidthAndTheToolButtonsStayCentred) {
    ComQuenlarFxDBXMainSplitView* split = editor.splitView();
    ASSERT_NE(split, nullptr);
    NSView* inspector = split->subviews()[0].get();
    EXPECT_EQ(inspector->frame().size.width, 374);
    NSView* tools = editor.toolbar()->toolsContainerView();
    // Half a point is allowed for rounding. A container 301 wide in a window 1500 wide would start
    // at 599.5; rounded to 600, its centre is 750.5 against the window's 750.
    auto centred = [&] {
        const NSRect f = tools->frame();
        EXPECT_NEAR(f.origin.x + f.size.width / 2, editor.window()->frame().size.width / 2, 0.5);
    };
    centred();
    for (double w : {900.0, 1500.0}) {
        NSRect f = editor.window()->frame();
        f.size.width = w;
        editor.window()->setFrame(f, true);
        EXPECT_EQ(inspector->frame().size.width, 374) << w;
        // The second pane takes up the change in width. At 900 it must be wider than 500: 374 go
        // to the inspector, which leaves less than 26 for the divider and anything else.
        EXPECT_GT(split->subviews()[1]->frame().size.width, w - 400);
        centred();
    }
    // A drag on the divider moves nothing.
    const NSRect d = split->dividerRect(0);
    // The drag starts on the middle of the divider and goes far to the right, so a divider that
    // could move would clearly widen the inspector.
    appkit::script::drag(split, {d.origin.x + d.size.width / 2, d.origin.y + 100}, {d.origin.x + 200, d.origin.y + 100});
    appkit::script::run();
    EXPECT_EQ(inspector->frame().size.width, 374);
}

TEST_F(EditorWindowTest, ModuleIconOpensTheWebPageOrWithControlTheDiagnosticMenu) {
    // The workspace is shared by the whole process, so requests left by earlier tests must go
    // before this one counts its own.
    NSWorkspace::sharedWorkspace().clearRequests();
    appkit::script::click(editor.moduleIconButton(), {10, 10});
    appkit::script::run();
    ASSERT_EQ(NSWorkspace::sharedWorkspace().requests().size(), 1u);
    // Searching backwards from position 0 can match only at the very start, so this tests the
    // prefix and leaves the rest of the address open.
    EXPECT_EQ(NSWorkspace::sharedWorkspace().requests()[0].rfind("openURL https://", 0), 0u);

    std::vector<std::string> titles;
    std::string menuTitle;
    // The menu exists on screen only while it is being tracked, so its title and items are copied
    // from the notification sent when tracking begins.
    auto token = fnd::NotificationCenter::defaultCenter().addObserverForName(NSMenuDidBeginTrackingNotification, nullptr,
        [&](const fnd::Notification& n) {
            auto* m = static_cast<const NSMenu*>(n.object);
            menuTitle = m->title();
            for (const auto& i : m->itemArray()) titles.push_back(i->title());
        });
    appkit::script::click(editor.moduleIconButton(), {10, 10}, NSEventModifierFlagControl);
    // Escape is queued before the events are run, so the menu's tracking loop finds a key that
    // ends it and does not wait for input.
    appkit::script::keyDown("\x1b");
    appkit::script::run();
    // The observer writes to local variables by reference and must be removed before they go out
    // of scope.
    fnd::NotificationCenter::defaultCenter().removeObserverToken(token);
    EXPECT_EQ(menuTitle, "Diagnostic Menu");
    EXPECT_EQ(titles, (std::vector<std::string>{"Import ...", "Export ..."}));
    EXPECT_EQ(NSWorkspace::sharedWorkspace().requests().size(), 1u);
}

// The host's shared context: the viewer renders in a context of its own that shares the host's
// objects, so textures the host made are the viewer's too.
TEST_F(EditorWindowTest, TheViewerSharesTheHostsOpenGLObjects) {
    std::string error;
    // This local context hides the fixture's member of the same name, which is why the undo
    // manager is reached through this->host below. It is declared before param and so is destroyed
    // after it.
    cgl::Context host = cgl::Context::create(8, 0, nullptr, &error);
    ASSERT_TRUE(host) << error;
    struct SharedClip : GreyClip {
        SharedClip(CGLContextObj c) : GreyClip(320, 180), ctx(c) {}
        CGLContextObj sharedContext() const override { return ctx; }
        CGLContextObj ctx;
    };
    Param param(newRoot(), &this->host.undo);
    // The clip has to be replaced before attaching, because the viewer's context is expected to
    // exist, already shared, as soon as attachClient returns.
    param.frames = std::make_shared<SharedClip>(host.get());
    ASSERT_TRUE(editor.attachClient(&param));
    CGLContextObj own = editor.viewer()->glContext();
    ASSERT_NE(own, nullptr);
    // The contexts must differ while their share group is the same: each keeps its own state, but
    // object names such as textures are valid in both.
    EXPECT_NE(own, host.get());
    EXPECT_EQ(CGLGetShareGroup(own), CGLGetShareGroup(host.get()));
    // The canvas draws in that context, its Core Image context made on it.
    ComQuenlarFxDBXViewerImageView* canvas = editor.viewer()->canvas();
    ASSERT_TRUE(canvas->openGLContext());
    EXPECT_EQ(canvas->openGLContext()->cglContextObj(), own);
    appkit::script::renderView(canvas);
    ASSERT_TRUE(canvas->ciContext());
    EXPECT_EQ(canvas->ciContext()->cglContext(), own);
    ASSERT_EQ(CGLSetCurrentContext(host.get()), kCGLNoError);
    GLuint tex = 0;
    glGenTextures(1, &tex);
    // glGenTextures only reserves a name. The texture object comes into being with the first bind,
    // and without it glIsTexture would answer false even in a shared context.
    glBindTexture(GL_TEXTURE_2D, tex);
    // The host's commands have to be complete before another context looks at the object they
    // made.
    glFinish();
    ASSERT_EQ(CGLSetCurrentContext(own), kCGLNoError);
    EXPECT_EQ(glIsTexture(tex), GL_TRUE);
    glDeleteTextures(1, &tex);
    // No context is left current on this thread when the host's context is destroyed at the end of
    // the test.
    CGLSetCurrentContext(nullptr);
    // The session ends while the host's context still exists, as the viewer's context was made to
    // share with it.
    editor.userFinishesSession(false);
}

}  // namespace
