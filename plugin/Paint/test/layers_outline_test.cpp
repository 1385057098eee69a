// The layers outline of the editor: rows and node selection in step, the editing commands with their
// undo names, row drags that move or copy (and refuse drops into the dragged nodes), and document
// files exported atomically and imported back as one undoable replacement.
#include <cstdlib>
#include <filesystem>

#include "appkit/AppKitScript.h"
#include "appkit/NSWindow.h"
#include "foundation/files.h"
#include "paint/DBXController.h"
#include "paint_fixture.h"

using namespace painttest;

namespace {

// Stands for the host side of the controller: it lends the undo manager, keeps the last root it
// was told of, and counts the dirty marks.
class OutlineClient : public ComQuenlarFxDBXControllerClient {
public:
    explicit OutlineClient(fnd::UndoManager* u) : undo(u) {}
    fnd::UndoManager* undoManager() override { return undo; }
    void rootNodeChanged(const DBXRootPtr& r) override { changed = r; }
    void setDirty() override { ++dirty; }
    fnd::UndoManager* undo;
    DBXRootPtr changed;
    int dirty = 0;
};

class LayersOutlineTest : public PaintTest {
protected:
    void SetUp() override {
        PaintTest::SetUp();
        // Gives the document reader a way to build the test's own effect by name. The import test
        // needs it, because the exported layers contain such effects.
        registerPaintDocumentClass("TraceEffect", [] { return std::static_pointer_cast<fnd::Object>(std::make_shared<TraceEffect>()); });
        appkit::script::reset();
        // The order of insertion sets the rows that the tests rely on: A is row 0, B is row 1 and
        // C is row 2 while all are collapsed.
        a = addLayer("A"), b = addLayer("B"), c = addLayer("C");
        fx = addEffect(a, "fx"), other = addEffect(b, "other");
        controller.setClient(&client);
        controller.setRootNode(root);
        // Takes the inspector's place: shown holds the node last reported, or null when the
        // selection has no common layer.
        controller.setShowNodeHandler([this](const DBXNodePtr& n) { shown = n; });
        window = std::make_shared<NSWindow>(NSMakeRect(0, 0, 300, 300), NSWindowStyleMaskTitled);
        // The outline is put into a real window with a real size, so that scripted clicks find its
        // rows and it can have the focus.
        window->contentView()->addSubview(controller.outlineRef());
        controller.outline()->setFrame(NSMakeRect(0, 0, 300, 300));
        window->makeKeyAndOrderFront();
    }
    void TearDown() override {
        appkit::script::reset();
        PaintTest::TearDown();
    }
    std::shared_ptr<TraceEffect> addEffect(const DBXLayerPtr& layer, const std::string& title) {
        auto e = TraceEffect::make(title);
        DBXNodeArray one{e};
        // Each insertion is its own undo step, so a single undo in a test takes back only what
        // that test did and leaves the tree built here.
        step([&] { layer->appendChildren(&one); });
        return e;
    }
    fnd::Value item(const DBXNodePtr& n) { return fnd::Value(std::static_pointer_cast<fnd::Object>(n)); }
    // A drag of the nodes' rows dropped on target (none: the top level) at index, as the outline runs it.
    bool dragDrop(const DBXNodeArray& nodes, const DBXNodePtr& target, NSInteger index, bool option) {
        std::vector<fnd::Value> items;
        for (const auto& n : nodes) items.push_back(item(n));
        auto pb = NSPasteboard::pasteboardWithName("drag");
        if (!controller.writeItems(controller.outline(), items, *pb)) return false;
        NSDraggingInfo info;
        info.pasteboard_ = pb;
        info.source_ = controller.outline();
        // Mirrors what AppKit offers: with Option held only copying is left in the mask, while a
        // plain drag allows copying and moving, and the controller has to choose.
        info.mask_ = option ? NSDragOperationCopy : NSDragOperation(NSDragOperationCopy | NSDragOperationMove | NSDragOperationGeneric);
        const fnd::Value t = target ? item(target) : fnd::Value();
        if (controller.validateDrop(controller.outline(), info, t, index) == NSDragOperationNone) return false;
        bool ok = false;
        // Accepting runs inside a step, so everything the drop changes can be taken back by one
        // undo.
        step([&] { ok = controller.acceptDrop(controller.outline(), info, t, index); });
        return ok;
    }
    // Lists the direct children only, in order; nodes further down do not appear.
    std::vector<std::string> titles(const DBXContainerPtr& c) {
        std::vector<std::string> out;
        for (const auto& n : c->children()) out.push_back(std::static_pointer_cast<ComQuenlarFxDBXOutlineItem>(n)->title());
        return out;
    }

    OutlineClient client{&host.undo};
    ComQuenlarFxDBXController controller;
    std::shared_ptr<NSWindow> window;
    DBXLayerPtr a, b, c;
    std::shared_ptr<TraceEffect> fx, other;
    DBXNodePtr shown;
};

TEST_F(LayersOutlineTest, RowsAndNodesShareTheSelection) {
    // Three rows for five nodes: the two effects lie in collapsed layers and have no rows yet.
    EXPECT_EQ(controller.outline()->numberOfRows(), 3);
    controller.selectAll();
    EXPECT_EQ(controller.selectedNodes().size(), 3u);
    EXPECT_TRUE(a->isSelected() && b->isSelected() && c->isSelected());
    EXPECT_TRUE(controller.deleteItemButton()->isEnabled());
    EXPECT_EQ(shown, nullptr);  // three layers: no common layer
    // A click on a row: that node alone, shown in the inspector.
    const NSRect r1 = controller.outline()->rectOfRow(1);
    appkit::script::click(controller.outline(), {r1.origin.x + 40, r1.origin.y + r1.size.height / 2});
    appkit::script::run();
    EXPECT_EQ(controller.selectedNodes(), (DBXNodeArray{b}));
    EXPECT_FALSE(a->isSelected());
    EXPECT_EQ(shown, b);
    // Nodes to rows: an effect selected inside a collapsed layer is exposed and selected.
    controller.selectNodes({fx}, true);
    EXPECT_TRUE(controller.outline()->isItemExpanded(item(a)));
    EXPECT_TRUE(a->isExpanded());
    EXPECT_EQ(controller.selectedNodes(), (DBXNodeArray{fx}));
    // The other direction: collapsing the row in the outline has to reach the flag kept in the
    // layer.
    controller.outline()->collapseItem(item(a));
    EXPECT_FALSE(a->isExpanded());
}

TEST_F(LayersOutlineTest, DeleteCutAndTheirUndoNames) {
    // The effect lies inside the selected layer and goes with it, so the deletion counts as one
    // item and its undo name carries that item's title.
    controller.selectNodes({a, fx}, true);
    step([&] { controller.deleteSelection(); });
    EXPECT_EQ(host.undo.undoActionName(), "delete 'A'");
    EXPECT_EQ(titles(root), (std::vector<std::string>{"B", "C"}));
    host.undo.undo();
    EXPECT_EQ(titles(root), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(titles(a), (std::vector<std::string>{"fx"}));

    // These two effects lie in different layers and neither contains the other, so both count and
    // the undo name turns to the plural.
    controller.selectNodes({fx, other}, true);
    step([&] { controller.deleteSelection(); });
    EXPECT_EQ(host.undo.undoActionName(), "delete multiple Items");
    EXPECT_TRUE(a->children().empty() && b->children().empty());
    // Brings both effects back; the cut that follows needs fx in its layer again.
    host.undo.undo();

    controller.selectNodes({fx}, true);
    step([&] { controller.cut(); });
    EXPECT_EQ(host.undo.undoActionName(), "cut 'fx'");
    // Pasting with a layer's effect selected goes to the effect's layer when the effect takes none.
    controller.selectNodes({other}, true);
    EXPECT_TRUE(controller.validateAction("paste:"));
    step([&] { controller.paste(); });
    // The pasted effect goes after the existing child. It lands in B, though it was cut from A,
    // because the selection decides the place.
    EXPECT_EQ(titles(b), (std::vector<std::string>{"other", "fx"}));
}

TEST_F(LayersOutlineTest, NewLayerIsAddedSelectedAsOneStep) {
    step([&] { controller.addNewLayerAction(); });
    EXPECT_EQ(host.undo.undoActionName(), "add Layer");
    ASSERT_EQ(root->childrenCount(), 4u);
    // The new layer is the last of four, at index 3, and the selection has moved to it alone.
    EXPECT_EQ(controller.selectedNodes(), (DBXNodeArray{root->childAtIndex(3)}));
}

TEST_F(LayersOutlineTest, DragsMoveOrCopyAndNeverDropIntoTheDraggedNodes) {
    const std::string t = "A1";
    auto sub = ComQuenlarFxDBXContainer::initWithTitle<ComQuenlarFxDBXLayer>(&t);
    DBXNodeArray one{sub};
    step([&] { a->appendChildren(&one); });
    EXPECT_FALSE(dragDrop({a}, a, -1, false));    // onto its own row
    EXPECT_FALSE(dragDrop({a}, sub, -1, false));  // onto its own sub-layer: the layers would be lost
    EXPECT_EQ(titles(root), (std::vector<std::string>{"A", "B", "C"}));

    // Index 0 with no target means before the first top-level row. The original C stays at the
    // end, so its title appears twice.
    ASSERT_TRUE(dragDrop({c}, nullptr, 0, true));  // Option: copy to the top
    EXPECT_EQ(host.undo.undoActionName(), "copy Item(s)");
    EXPECT_EQ(titles(root), (std::vector<std::string>{"C", "A", "B", "C"}));
    host.undo.undo();
    // Taking C out of the root and putting it into B form one step: the single undo below restores
    // the old order.
    ASSERT_TRUE(dragDrop({c}, b, -1, false));  // plain: moved into B
    EXPECT_EQ(host.undo.undoActionName(), "move Item(s)");
    EXPECT_EQ(titles(root), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(titles(b), (std::vector<std::string>{"other", "C"}));
    host.undo.undo();
    EXPECT_EQ(titles(root), (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(LayersOutlineTest, ExportWritesADaublyFileAtomicallyAndImportIsUndoable) {
    const dorvixtest::TempDir tmp("layers-outline-export");
    const std::filesystem::path dir = tmp.path();
    EXPECT_TRUE(controller.exportRootNodeToPath((dir / "scene.txt").string()));
    const std::filesystem::path file = dir / "scene.daubly";
    // The extension given by the caller is replaced and not added to: scene.txt becomes
    // scene.daubly, and no file is left under the name that was asked for.
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(dir / "scene.txt"));
    // Python's plist reader serves as an independent check that the file is a keyed archive. The
    // backslash before the dollar sign reaches the shell and stops it from expanding $archiver
    // inside the double quotes; the path is in single quotes so that spaces do not split it.
    const std::string check = "python3 -c \"import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
                              "sys.exit(0 if d['\\$archiver']=='NSKeyedArchiver' else 1)\" '" + file.string() + "'";
    EXPECT_EQ(std::system(check.c_str()), 0);
    // A write that cannot happen is reported, not passed over.
    EXPECT_FALSE(controller.exportRootNodeToPath((dir / "missing" / "x.daubly").string()));

    DBXRootPtr before = root;
    // A failed ASSERT inside the lambda leaves only the lambda. The check for a new root after the
    // step is what stops the test if the import did nothing.
    step([&] { ASSERT_TRUE(controller.importRootNodeFromPath(file.string())); });
    EXPECT_EQ(host.undo.undoActionName(), "Import Daubly Data");
    ASSERT_NE(controller.rootNode(), before);
    EXPECT_EQ(client.changed, controller.rootNode());
    EXPECT_EQ(titles(controller.rootNode()), (std::vector<std::string>{"A", "B", "C"}));
    DBXRootPtr imported = controller.rootNode();
    host.undo.undo();
    // Undo puts back the very same root object, not an equal copy, and redo returns the imported
    // one in the same way. Nodes held from either document therefore stay valid.
    EXPECT_EQ(controller.rootNode(), before);
    host.undo.redo();
    EXPECT_EQ(controller.rootNode(), imported);
}

}  // namespace

// The rows show the items' own cells: a double click on a layer's title edits it in place as one undo
// step, the check box switches the item, and the mix title turns orange once the mix has keyframes.
TEST_F(LayersOutlineTest, RowsShowTheItemsCellsForRenamingEnablingAndTheMix) {
    NSOutlineView* o = controller.outline();
    // The rows' views are made when they are needed for display, so the window is drawn once
    // before they are looked up.
    appkit::script::renderWindow(window.get());
    const NSInteger title = o->columnWithIdentifier("title"), mix = o->columnWithIdentifier("mix"),
                    enabled = o->columnWithIdentifier("enabled");
    ASSERT_NE(b->outlineTitleCellView(), nullptr);
    // Compared by pointer: the outline must show the view that belongs to the item, not one made
    // by the table.
    EXPECT_EQ(o->viewAtColumn(title, 1), b->outlineTitleCellView());
    EXPECT_EQ(o->viewAtColumn(enabled, 2), c->outlineEnabledCellView());

    const NSRect t1 = o->frameOfCellAtColumn(title, 1);
    const NSPoint inTitle{t1.minX() + 10, t1.midY()};
    appkit::script::click(o, inTitle);
    appkit::script::run();
    EXPECT_EQ(controller.selectedNodes(), (DBXNodeArray{b}));
    // The selected row is filled in the editor's selection colour, emphasized while the outline has focus.
    {
        auto rep = appkit::script::renderView(o);
        const NSRect r1 = o->rectOfRow(1);
        double p[4];
        // The sample sits two pixels from the left edge, clear of the title. The bitmap counts
        // rows from the top, so a view that is not flipped is mirrored: at a height of 300, y 30
        // is read from row 269.
        rep->getPixelComponents(2, NSInteger(o->isFlipped() ? r1.midY() : rep->pixelsHigh() - 1 - r1.midY()), p);
        const auto want = ComQuenlarFxDBXUtils::selectionControlColor(true);
        EXPECT_NEAR(p[0], want->redComponent(), 0.02);
        EXPECT_NEAR(p[2], want->blueComponent(), 0.02);
        EXPECT_EQ(o->rowViewAtRow(1), b->outlineTableRowView().get());
    }
    appkit::script::click(o, inTitle, 0, 2);
    appkit::script::run();
    appkit::script::typeText("Sea");
    step([] {
        // Return commits the field editor. The commit lies inside the step, so the whole rename is
        // one undo entry and not one for each letter typed.
        appkit::script::pressKey(NSCarriageReturnCharacter);
        appkit::script::run();
    });
    EXPECT_EQ(b->title(), "Sea");
    EXPECT_EQ(host.undo.undoActionName(), "change Title");
    host.undo.undo();
    fnd::RunLoop::main().advance(0.2);  // the row follows an undo once its burst of changes is over
    EXPECT_EQ(b->title(), "B");
    // The text field is checked as well as the model, since the item's title could be right while
    // its row still showed the old text. The field is the first subview of the title cell.
    EXPECT_EQ(dynamic_cast<NSTextField*>(b->outlineTitleCellView()->subviews().at(0).get())->stringValue(), "B");

    const NSRect e2 = o->frameOfCellAtColumn(enabled, 2);
    step([&] {
        appkit::script::click(o, {e2.minX() + 20, e2.midY()});
        appkit::script::run();
    });
    EXPECT_FALSE(c->isEnabled());
    EXPECT_EQ(host.undo.undoActionName(), "disable 'C'");

    // Counts orange pixels in a cell: strong red, middling green and little blue. A colour such as
    // (1, 0.5, 0) counts, while white fails on green and blue. Waiting events are run first, so
    // that the picture includes updates still queued.
    auto orangeIn = [&](NSRect r) {
        appkit::script::run();
        auto rep = appkit::script::renderView(o);
        int n = 0;
        double p[4];
        for (NSInteger x = NSInteger(r.minX()); x < NSInteger(r.maxX()); ++x)
            for (NSInteger y = NSInteger(r.minY()); y < NSInteger(r.maxY()); ++y) {
                rep->getPixelComponents(x, o->isFlipped() ? y : rep->pixelsHigh() - 1 - y, p);
                n += p[0] > 0.8 && p[1] > 0.3 && p[1] < 0.7 && p[2] < 0.3;
            }
        return n;
    };
    const NSRect m0 = o->frameOfCellAtColumn(mix, 0);
    EXPECT_EQ(orangeIn(m0), 0);
    // One keyframe does not colour the title yet; only the second, at sample 9, does.
    step([&] { a->addKeyFrameAtTime(atSample(0), "mix"); });
    EXPECT_EQ(orangeIn(m0), 0);
    step([&] { a->addKeyFrameAtTime(atSample(9), "mix"); });
    EXPECT_GT(orangeIn(m0), 0);
}
