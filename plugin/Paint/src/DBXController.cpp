/*
 * Connects the paint tree to an outline view: it answers the view's data and delegate calls, runs
 * the editing commands, handles row drags and reads and writes documents. Edits go to the nodes,
 * whose containers call back into nodesLayoutChanged to reload rows and restore the selection.
 * Selection is held both by the outline's rows and by the nodes' own flags;
 * outlineViewSelectionDidChange carries it from rows to nodes and synchronizeSelectionWithNodes
 * carries it back. The remembered previous selection and a counter of pending changes keep the two
 * in step across reloads.
 */
#include "paint/DBXController.h"

#include <algorithm>

#include "appkit/NSButton.h"
#include "appkit/NSSavePanel.h"
#include "foundation/files.h"
#include "foundation/property_list.h"
#include "foundation/run_loop.h"
#include "misc/Log.h"
#include "paint/DBXInspector.h"
#include "paint/DBXViewer.h"
#include "paint/DBXArchiver.h"
#include "paint/DBXUtils.h"

namespace {

bool contains(const DBXNodeArray& a, const ComQuenlarFxDBXNode* n) {
    return std::any_of(a.begin(), a.end(), [&](const DBXNodePtr& x) { return x.get() == n; });
}

ComQuenlarFxDBXOutlineItem* asItem(const DBXNodePtr& n) { return dynamic_cast<ComQuenlarFxDBXOutlineItem*>(n.get()); }

// Null for a null node, for one without an owner and for one whose owner is not a container, so
// callers need a single test.
DBXContainerPtr parentOf(const DBXNodePtr& n) {
    return n ? std::dynamic_pointer_cast<ComQuenlarFxDBXContainer>(n->ownerObject()) : nullptr;
}

}  // namespace

ComQuenlarFxDBXNodesTableView::ComQuenlarFxDBXNodesTableView(NSRect frame) : NSOutlineView(frame) {
    setAppearance(ComQuenlarFxDBXUtils::appearance());
}

void ComQuenlarFxDBXOutlineTableRowView::drawSelectionInRect(const NSRect&) {
    ComQuenlarFxDBXUtils::selectionControlColor(isEmphasized())->setFill();
    NSRectFill(bounds());
}

ComQuenlarFxDBXController::ComQuenlarFxDBXController()
    : outline_(std::make_shared<ComQuenlarFxDBXNodesTableView>(NSMakeRect(0, 0, 260, 200))),
      deleteButton_(std::make_shared<NSButton>(NSMakeRect(0, 0, 24, 24))) {
    for (const char* id : {"title", "mix", "enabled"}) {
        auto c = std::make_shared<NSTableColumn>(id);
        c->setWidth(std::string(id) == "title" ? 160 : std::string(id) == "mix" ? 72 : 48);
        outline_->addTableColumn(c);
    }
    // The first column, the title, carries the indentation and the disclosure triangles.
    outline_->setOutlineTableColumn(outline_->tableColumns().front().get());
    // Each row's title, mix and enabled columns show the item's own cell views: the title field, the
    // pop-up whose one item carries the mix slider, and the check box.
    outline_->registerViewMaker("title", [] {
        auto cell = std::make_shared<NSView>(NSMakeRect(0, 0, 140, 17));
        auto field = std::make_shared<NSTextField>(NSMakeRect(0, 0, 140, 17));
        field->setBezeled(false);
        field->setDrawsBackground(false);
        field->setAutoresizingMask(NSViewWidthSizable | NSViewHeightSizable);
        cell->addSubview(field);
        return cell;
    });
    outline_->registerViewMaker("mix", [] {
        auto cell = std::make_shared<NSView>(NSMakeRect(0, 0, 48, 18));
        auto popUp = std::make_shared<NSPopUpButton>(NSMakeRect(0, 0, 48, 18));
        popUp->setAutoresizingMask(NSViewWidthSizable | NSViewHeightSizable);
        cell->addSubview(popUp);
        return cell;
    });
    outline_->registerViewMaker("enabled", [] {
        auto cell = std::make_shared<NSView>(NSMakeRect(0, 0, 40, 17));
        auto box = NSButton::checkboxWithTitle("", nullptr, "");
        box->setFrame(NSMakeRect(12, 0, 18, 17));
        cell->addSubview(box);
        return cell;
    });
    outline_->setAllowsMultipleSelection(true);
    // The same type that writeItems declares; without the registration the outline would not be
    // offered its own row drags.
    outline_->registerForDraggedTypes({kDBXNodesPasteboardType});
    outline_->setDraggingSourceOperationMask(NSDragOperation(NSDragOperationCopy | NSDragOperationMove), true);
    outline_->setDataSource(this);
    outline_->setDelegate(this);
    // Nothing is selected at the start. The selection callback enables the button as soon as a row
    // is selected.
    deleteButton_->setEnabled(false);
    deleteButton_->setTarget(this);
    deleteButton_->setAction("delete:");
    setActionHandler("delete:", [this](NSObject*) { deleteSelection(); });
    setActionHandler("addNewLayerAction:", [this](NSObject*) { addNewLayerAction(); });
}

ComQuenlarFxDBXController::~ComQuenlarFxDBXController() {
    fnd::NotificationCenter::defaultCenter().removeObserver(this);
    // Delegate first: detaching the data source reloads the outline.
    showNode_ = nullptr;
    fnd::RunLoop::main().cancelPreviousPerformRequestsWithTarget(this);
    if (window_) window_->setDelegate(nullptr);
    outline_->setDelegate(nullptr);
    outline_->setDataSource(nullptr);
    if (root_) root_->setController(nullptr);
}

// The client's undo manager takes precedence, and the root's own serves only when there is no
// client. The result can be null, which is why callers test it before naming an action.
fnd::UndoManager* ComQuenlarFxDBXController::undo() const {
    if (client_) return client_->undoManager();
    return root_ ? root_->undoManager() : nullptr;
}

DBXNodePtr ComQuenlarFxDBXController::nodeOf(const fnd::Value& item) const { return item.objectAs<ComQuenlarFxDBXNode>(); }
fnd::Value ComQuenlarFxDBXController::itemOf(const DBXNodePtr& node) const {
    return node ? fnd::Value(std::static_pointer_cast<fnd::Object>(node)) : fnd::Value();
}

// Installs a tree without undo, a client notice or a dirty mark, unlike changeRootNode. The old
// root is detached first so it can no longer call into this controller.
void ComQuenlarFxDBXController::setRootNode(const DBXRootPtr& root) {
    if (root_) root_->setController(nullptr);
    root_ = root;
    if (root_) root_->setController(this);
    // Forgotten before the reload, so nodes of the previous tree are not told that they lost the
    // selection.
    oldSelectedNodes_.clear();
    nodesLayoutChanged(root_.get());
}

// ---- data source and delegate -----------------------------------------------------------------

NSInteger ComQuenlarFxDBXController::numberOfChildrenOfItem(NSOutlineView*, const fnd::Value& item) {
    // A null item stands for the invisible top level, which is the root. The root itself therefore
    // has no row, and its layers are the topmost rows.
    if (item.isNull()) return root_ ? NSInteger(root_->childrenCount()) : 0;
    DBXNodePtr n = nodeOf(item);
    ComQuenlarFxDBXOutlineItem* i = asItem(n);
    if (i && i->isExpandable()) return NSInteger(i->childrenCount());
    DXLOG("Unexpected node class: " + (n ? n->className() : std::string("(null)")));
    return 0;
}

fnd::Value ComQuenlarFxDBXController::child(NSOutlineView*, NSInteger index, const fnd::Value& item) {
    if (item.isNull()) return root_ ? itemOf(root_->childAtIndex(long(index))) : fnd::Value();
    ComQuenlarFxDBXOutlineItem* i = asItem(nodeOf(item));
    // An item that cannot be expanded, or an index out of range, gives a null value.
    return i && i->isExpandable() ? itemOf(i->childAtIndex(long(index))) : fnd::Value();
}

bool ComQuenlarFxDBXController::isItemExpandable(NSOutlineView*, const fnd::Value& item) {
    ComQuenlarFxDBXOutlineItem* i = asItem(nodeOf(item));
    return i && i->isExpandable();
}

fnd::Value ComQuenlarFxDBXController::objectValueForTableColumn(NSOutlineView*, NSTableColumn* c, const fnd::Value& item) {
    ComQuenlarFxDBXOutlineItem* i = asItem(nodeOf(item));
    if (!i || !c) return {};
    if (c->identifier() == "title") return fnd::Value(i->title());
    if (c->identifier() == "mix") return fnd::Value("");
    if (c->identifier() == "enabled") return fnd::Value(i->isEnabled() ? 1 : 0);
    return {};
}

// Writes by key so the change takes the nodes' normal property route, and names the undo step
// after the change has been made. Unchecking a layer gives an action name like "disable 'Layer
// 02'". Edits of the mix column are ignored here.
void ComQuenlarFxDBXController::setObjectValue(NSOutlineView*, const fnd::Value& v, NSTableColumn* c, const fnd::Value& item) {
    DBXNodePtr n = nodeOf(item);
    ComQuenlarFxDBXOutlineItem* i = asItem(n);
    if (!i || !c) return;
    if (c->identifier() == "title" && i->isTitleEditable()) {
        n->setValueForKey(fnd::Value(v.stringValue()), "title");
        if (fnd::UndoManager* u = undo()) u->setActionName("change Title");
    } else if (c->identifier() == "enabled") {
        n->setValueForKey(fnd::Value(v.boolValue()), "enabled");
        if (fnd::UndoManager* u = undo()) u->setActionName(std::string(v.boolValue() ? "enable" : "disable") + " '" + i->title() + "'");
    }
}

bool ComQuenlarFxDBXController::shouldEditTableColumn(NSOutlineView*, NSTableColumn* c, const fnd::Value& item) {
    ComQuenlarFxDBXOutlineItem* i = asItem(nodeOf(item));
    if (!i || !c) return false;
    if (c->identifier() == "title") return i->isTitleEditable();
    return c->identifier() == "enabled";
}

// Records on the node what the outline has already done. The flag matters later: validateDrop uses
// it to choose between dropping at a position and dropping onto the row.
void ComQuenlarFxDBXController::itemDidExpand(NSOutlineView*, const fnd::Value& item) {
    if (ComQuenlarFxDBXOutlineItem* i = asItem(nodeOf(item))) i->setExpanded(true);
}
void ComQuenlarFxDBXController::itemDidCollapse(NSOutlineView*, const fnd::Value& item) {
    if (ComQuenlarFxDBXOutlineItem* i = asItem(nodeOf(item))) i->setExpanded(false);
}

// ---- selection --------------------------------------------------------------------------------

DBXNodeArray ComQuenlarFxDBXController::selectedNodes() const {
    DBXNodeArray out;
    for (NSInteger r = 0; r < outline_->numberOfRows(); ++r)
        if (outline_->selectedRowIndexes().containsIndex(NSUInteger(r)))
            if (DBXNodePtr n = nodeOf(outline_->itemAtRow(r))) out.push_back(n);
    return out;
}

NSView::Ref ComQuenlarFxDBXController::viewForTableColumn(NSOutlineView* o, NSTableColumn* c, const fnd::Value& item) {
    auto* i = dynamic_cast<ComQuenlarFxDBXOutlineItem*>(nodeOf(item).get());
    if (!c || !i) return nullptr;
    const std::string& id = c->identifier();
    // The column decides which getter and setter of the item are used, so the creation step below
    // is written once for all three columns.
    NSView* (ComQuenlarFxDBXOutlineItem::*held)() const = nullptr;
    void (ComQuenlarFxDBXOutlineItem::*give)(NSView::Ref) = nullptr;
    if (id == "title") {
        held = &ComQuenlarFxDBXOutlineItem::outlineTitleCellView;
        give = &ComQuenlarFxDBXOutlineItem::setOutlineTitleCellView;
    } else if (id == "mix") {
        held = &ComQuenlarFxDBXOutlineItem::outlineMixCellView;
        give = &ComQuenlarFxDBXOutlineItem::setOutlineMixCellView;
    } else if (id == "enabled") {
        held = &ComQuenlarFxDBXOutlineItem::outlineEnabledCellView;
        give = &ComQuenlarFxDBXOutlineItem::setOutlineEnabledCellView;
    } else {
        return nullptr;
    }
    // A cell view is made on first request and then kept by the item, so later reloads show the
    // same view again instead of a new one.
    if (!(i->*held)()) (i->*give)(o->makeViewWithIdentifier(id, nullptr));
    NSView* v = (i->*held)();
    return v ? v->shared() : nullptr;
}

NSTableRowView::Ref ComQuenlarFxDBXController::rowViewForItem(NSOutlineView*, const fnd::Value& item) {
    auto* i = dynamic_cast<ComQuenlarFxDBXOutlineItem*>(nodeOf(item).get());
    return i ? i->outlineTableRowView() : nullptr;
}

void ComQuenlarFxDBXController::outlineViewSelectionDidChange(NSOutlineView*) {
    // Counted before the guard, so a change that arrives while updates are blocked is still
    // remembered. nodesLayoutChanged sees the count and repeats the call once the rows are in
    // place.
    ++selectionChangeCount_;
    if (!allowSelectionUpdate_) return;
    const DBXNodeArray now = selectedNodes();
    // Only differences from the previous selection are reported: going from [A, B] to [B, C]
    // selects C and deselects A. A node without a row is skipped, so one that has been removed or
    // hidden by a collapse keeps its own flag.
    for (const DBXNodePtr& n : now)
        if (!contains(oldSelectedNodes_, n.get()) && outline_->rowForItem(itemOf(n)) >= 0) n->updateSelection(true);
    for (const DBXNodePtr& n : oldSelectedNodes_)
        if (!contains(now, n.get()) && outline_->rowForItem(itemOf(n)) >= 0) n->updateSelection(false);
    oldSelectedNodes_ = now;
    {
        DBXNodePtr shown;
        // One selected node is shown itself. Several are represented by the layer they share,
        // where a selected layer counts as its own: two effects of one layer show that layer,
        // while effects from two layers show nothing.
        if (now.size() == 1) {
            shown = now[0];
        } else if (now.size() > 1) {
            auto layerOf = [](const DBXNodePtr& n) -> DBXNodePtr {
                if (auto l = std::dynamic_pointer_cast<ComQuenlarFxDBXLayer>(n)) return l;
                return n->layer();
            };
            shown = layerOf(now[0]);
            for (const DBXNodePtr& n : now)
                if (layerOf(n) != shown) shown = nullptr;
        }
        // New strokes go to the layer of the node the inspector shows.
        currentNode_ = shown;
        if (showNode_) showNode_(shown);
        if (window_) showNode(shown);
    }
    deleteButton_->setEnabled(!now.empty());
    // Everything counted so far has been handled, including changes that were held back.
    selectionChangeCount_ = 0;
}

void ComQuenlarFxDBXController::exposeNode(const DBXNodePtr& node) {
    if (!node) return;
    std::vector<DBXNodePtr> ancestors;
    // The ancestors are collected from the inside out, stopping before the root because it has no
    // row.
    for (DBXContainerPtr p = parentOf(node); p && p != root_; p = parentOf(p)) ancestors.push_back(p);
    // Expanded from the outermost inwards, since an inner container gets a row only after the one
    // around it is open.
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) outline_->expandItem(itemOf(*it));
    outline_->scrollRowToVisible(outline_->rowForItem(itemOf(node)));
}

void ComQuenlarFxDBXController::selectNodes(const DBXNodeArray& nodes, bool unselectAllOthers) {
    // All nodes are exposed before any row number is read. Expanding a container inserts rows and
    // moves those below it, so numbers taken in the same pass could be stale.
    for (const DBXNodePtr& n : nodes)
        if (outline_->rowForItem(itemOf(n)) < 0) exposeNode(n);
    NSIndexSet rows;
    for (const DBXNodePtr& n : nodes)
        if (NSInteger r = outline_->rowForItem(itemOf(n)); r >= 0) rows.addIndex(NSUInteger(r));
    // The outline's second argument asks to extend the selection, the opposite of
    // unselectAllOthers.
    outline_->selectRowIndexes(rows, !unselectAllOthers);
}

void ComQuenlarFxDBXController::unselectAll() { outline_->selectRowIndexes({}, false); }

void ComQuenlarFxDBXController::synchronizeSelectionWithNodes(const DBXNodeArray& nodes) {
    NSIndexSet rows = outline_->selectedRowIndexes();
    NSIndexSet next;
    for (NSInteger r = 0; r < outline_->numberOfRows(); ++r) {
        const DBXNodePtr n = nodeOf(outline_->itemAtRow(r));
        const bool given = contains(nodes, n.get());
        // For the given nodes their own flag decides; every other row keeps its present state. The
        // complete set is applied in one call, so the selection does not pass through partial
        // states.
        if (given ? n->isSelected() : rows.containsIndex(NSUInteger(r))) next.addIndex(NSUInteger(r));
    }
    outline_->selectRowIndexes(next, false);
}

void ComQuenlarFxDBXController::nodesLayoutChanged(ComQuenlarFxDBXNode* node) {
    // Ends a running text edit before the row it belongs to is reloaded.
    outline_->abortEditing();
    // The reload can disturb the row selection. While this is false such changes are only counted,
    // so nodes are not deselected just because their rows were rebuilt.
    allowSelectionUpdate_ = false;
    if (!node || node == root_.get()) {
        outline_->reloadData();
        // A full reload always counts as a change, so the inspector and the delete button are
        // refreshed even if the outline reports nothing.
        ++selectionChangeCount_;
    } else {
        // For a node other than the root, only its row and the rows below it in the tree are
        // reloaded.
        outline_->reloadItem(itemOf(std::static_pointer_cast<ComQuenlarFxDBXNode>(node->shared_from_this())), true);
    }
    allowSelectionUpdate_ = true;
    // Runs after updates are allowed again. If restoring the rows triggers the selection callback,
    // that call resets the counter and the next line has nothing left to do.
    if (auto* c = dynamic_cast<ComQuenlarFxDBXContainer*>(node)) synchronizeSelectionWithNodes(c->children());
    if (selectionChangeCount_ > 0) outlineViewSelectionDidChange(outline_.get());
    outline_->sizeToFitRows();
}

void ComQuenlarFxDBXController::updateRowsForNodes(const DBXNodeArray& nodes) {
    for (const DBXNodePtr& n : nodes) outline_->reloadItem(itemOf(n), false);
}

void ComQuenlarFxDBXController::setDirty() {
    if (client_) client_->setDirty();
}

// ---- commands ---------------------------------------------------------------------------------

void ComQuenlarFxDBXController::selectAll() {
    outline_->abortEditing();
    NSIndexSet all;
    // Takes in the rows that exist at the moment; nodes inside collapsed containers have none and
    // stay unselected.
    for (NSInteger r = 0; r < outline_->numberOfRows(); ++r) all.addIndex(NSUInteger(r));
    outline_->selectRowIndexes(all, false);
}

void ComQuenlarFxDBXController::copy() {
    DBXNodeArray nodes = selectedNodes();
    outline_->abortEditing();
    // The selection is reduced to its top-level nodes, because a container is archived together
    // with its children and a child also listed separately would be pasted twice.
    nodes = ComQuenlarFxDBXNode::topLevelNodesInNodes(nodes);
    if (nodes.empty()) return;
    fnd::Array a;
    for (const DBXNodePtr& n : nodes) a.push_back(itemOf(n));
    fnd::Error error;
    std::optional<fnd::Data> data = fnd::KeyedArchiver::archivedDataWithRootObject(fnd::Value(std::move(a)), &error);
    // The pasteboard is claimed only once the archive exists, so a failure leaves its earlier
    // contents in place.
    if (!data) {
        DXLOG(error.description());
        return;
    }
    NSPasteboard::Ref pb = NSPasteboard::generalPasteboard();
    pb->declareTypes({kDBXNodesPasteboardType}, this);
    pb->setData(*data, kDBXNodesPasteboardType);
}

void ComQuenlarFxDBXController::cut() {
    copy();
    deleteSelectionAs("cut");
}

// Gives nullopt if there is no readable node data, and an empty list if the data is an array
// without nodes. Callers check for both. Every call decodes anew, so the nodes are new objects and
// do not belong to the tree yet.
std::optional<DBXNodeArray> ComQuenlarFxDBXController::pasteboardNodes() const {
    NSPasteboard::Ref pb = NSPasteboard::generalPasteboard();
    if (!pb->availableTypeFromArray({kDBXNodesPasteboardType})) return std::nullopt;
    std::optional<fnd::Data> data = pb->dataForType(kDBXNodesPasteboardType);
    if (!data) return std::nullopt;
    fnd::Error error;
    const fnd::Value v = fnd::KeyedUnarchiver::unarchivedObjectOfClasses(paintDocumentClasses(), *data, &error);
    if (!v.array()) {
        DXLOG(error.description());
        return std::nullopt;
    }
    DBXNodeArray out;
    for (const fnd::Value& e : *v.array())
        if (DBXNodePtr n = e.objectAs<ComQuenlarFxDBXNode>()) out.push_back(n);
    return out;
}

// Tries the lowest selected node, then its parent, then the root, and takes the first that accepts
// at least one of the nodes. With an effect selected that accepts nothing, pasted effects go into
// the layer that holds it.
DBXNodePtr ComQuenlarFxDBXController::nodeToPasteNodes(const DBXNodeArray& nodes) {
    const DBXNodeArray sel = selectedNodes();
    if (!sel.empty()) {
        DBXNodePtr last = sel.back();
        if (!last->acceptableNodes(nodes, {}).empty()) return last;
        if (DBXContainerPtr p = parentOf(last); p && !p->acceptableNodes(nodes, {}).empty()) return p;
    }
    if (root_ && !root_->acceptableNodes(nodes, {}).empty()) return root_;
    return nullptr;
}

void ComQuenlarFxDBXController::paste() {
    std::optional<DBXNodeArray> nodes = pasteboardNodes();
    if (!nodes || nodes->empty()) return;
    if (DBXNodePtr target = nodeToPasteNodes(*nodes)) target->pasteNodes(*nodes);
}

void ComQuenlarFxDBXController::removeFromParents(const DBXNodeArray& nodes) {
    // Nodes are grouped by parent so that each container is changed once: two nodes in one layer
    // and one in another make two edits, not three. The parents are gathered up front because
    // removal clears the owner link through which they are found.
    std::vector<DBXContainerPtr> parents;
    for (const DBXNodePtr& n : nodes)
        if (DBXContainerPtr p = parentOf(n); p && std::find(parents.begin(), parents.end(), p) == parents.end())
            parents.push_back(p);
    for (const DBXContainerPtr& p : parents) {
        DBXNodeArray mine;
        for (const DBXNodePtr& n : nodes)
            if (parentOf(n) == p) mine.push_back(n);
        p->removeChildren(&mine);
    }
}

void ComQuenlarFxDBXController::deleteSelection() { deleteSelectionAs("delete"); }

void ComQuenlarFxDBXController::deleteSelectionAs(const std::string& verb) {
    DBXNodeArray nodes = selectedNodes();
    if (nodes.empty()) return;
    outline_->abortEditing();
    nodes = ComQuenlarFxDBXNode::topLevelNodesInNodes(nodes);
    removeFromParents(nodes);
    if (fnd::UndoManager* u = undo()) {
        // The local list keeps the removed nodes alive, so the title can still be read after the
        // removal. One node gives a name like "delete 'Layer 02'"; more than one gives "delete
        // multiple Items".
        ComQuenlarFxDBXOutlineItem* one = nodes.size() == 1 ? asItem(nodes[0]) : nullptr;
        u->setActionName(one ? verb + " '" + one->title() + "'" : verb + " multiple Items");
    }
}

void ComQuenlarFxDBXController::addNewLayerAction() {
    if (!root_) return;
    DBXLayerPtr layer = ComQuenlarFxDBXLayer::getNewDefaultLayerWithNumber(root_->newLayerNumber());
    unselectAll();
    // The flag is set before the layer has a row. Once appendChildren has triggered the reload,
    // synchronizeSelectionWithNodes reads the flag and selects the new row. Clearing the other
    // rows first leaves the layer as the only selection.
    layer->updateSelection(true);
    DBXNodeArray one{layer};
    root_->appendChildren(&one);
    if (fnd::UndoManager* u = undo()) u->setActionName("add Layer");
}

bool ComQuenlarFxDBXController::validateAction(const SEL& action) {
    if (action == "selectAll:") return root_ && root_->childrenCount() > 0;
    if (action == "copy:" || action == "cut:" || action == "delete:") return outline_->selectedRowIndexes().count() > 0;
    if (action == "paste:") {
        // Decodes the pasteboard and looks for a target just as paste() does, so the menu item is
        // enabled only when there is somewhere for the nodes to go.
        std::optional<DBXNodeArray> nodes = pasteboardNodes();
        return nodes && !nodes->empty() && nodeToPasteNodes(*nodes) != nullptr;
    }
    return outline_->respondsToSelector(action);
}

// ---- row drags --------------------------------------------------------------------------------

bool ComQuenlarFxDBXController::writeItems(NSOutlineView*, const std::vector<fnd::Value>& items, NSPasteboard& pb) {
    DBXNodeArray nodes;
    for (const fnd::Value& i : items)
        if (DBXNodePtr n = nodeOf(i)) nodes.push_back(n);
    nodes = ComQuenlarFxDBXNode::topLevelNodesInNodes(nodes);
    if (nodes.empty()) return false;
    pb.declareTypes({kDBXNodesPasteboardType}, this);
    // The dragged nodes are held here and only the type is declared on the pasteboard. A drop
    // reads this list, which is why drags that start in another view are refused.
    dragNodes_ = nodes;
    return true;
}

// Used both while hovering and on the drop itself, so the two apply the same rules. A null item
// means the root; a row that is not a container gives no target.
DBXContainerPtr ComQuenlarFxDBXController::dropTarget(const fnd::Value& item) {
    DBXContainerPtr target = item.isNull() ? DBXContainerPtr(root_) : std::dynamic_pointer_cast<ComQuenlarFxDBXContainer>(nodeOf(item));
    if (!target || dragNodes_.empty()) return nullptr;
    // Onto one of the dragged nodes or anything inside them: the move would take the target with it.
    if (contains(dragNodes_, target.get()) || target->isDescendantOfAnyOfNodes(dragNodes_)) return nullptr;
    if (target->acceptableNodes(dragNodes_, {}).empty()) return nullptr;
    return target;
}

NSDragOperation ComQuenlarFxDBXController::validateDrop(NSOutlineView* o, NSDraggingInfo& info, const fnd::Value& item,
                                                        NSInteger index) {
    if (info.draggingSource() != o) return NSDragOperationNone;
    DBXContainerPtr target = dropTarget(item);
    if (!target) return NSDragOperationNone;
    if (item.isNull())
        o->setDropItem({}, index);
    else
        o->setDropItem(item, target->isExpanded() ? index : NSOutlineViewDropOnItemIndex);
    // Only a mask reduced to exactly copy makes a copy. The outline offers copy and move together,
    // so a drag with both still allowed is a move.
    return info.draggingSourceOperationMask() == NSDragOperationCopy ? NSDragOperationCopy : NSDragOperationMove;
}

bool ComQuenlarFxDBXController::acceptDrop(NSOutlineView* o, NSDraggingInfo& info, const fnd::Value& item, NSInteger index) {
    DBXContainerPtr target = info.draggingSource() == o ? dropTarget(item) : nullptr;
    if (!target) {
        dragNodes_.clear();
        return false;
    }
    try {
        const bool copying = info.draggingSourceOperationMask() == NSDragOperationCopy;
        DBXNodeArray copies;
        // A move also inserts copies and then removes the originals, so the nodes in the new place
        // are new objects. The copies are taken before anything in the tree changes.
        for (const DBXNodePtr& n : target->acceptableNodes(dragNodes_, {})) copies.push_back(n->copyNode());
        DBXNodeArray next = target->children();
        // A negative index, as in a drop onto the row, appends at the end; a larger one is limited
        // to the list size.
        const std::size_t at = index < 0 ? next.size() : std::min(next.size(), std::size_t(index));
        next.insert(next.begin() + std::ptrdiff_t(at), copies.begin(), copies.end());
        fnd::Array children;
        for (const DBXNodePtr& n : next) children.push_back(itemOf(n));
        target->setValueForKey(fnd::Value(std::move(children)), "children");
        // Removing the originals last keeps the drop index valid. Dragging A to index 2 in [A, B,
        // C] gives [A, B, A', C] and then [B, A', C]. Removal goes by address, so the copy stays.
        if (!copying) removeFromParents(dragNodes_);
        if (fnd::UndoManager* u = undo()) u->setActionName(copying ? "copy Item(s)" : "move Item(s)");
    } catch (const std::exception& e) {
        DXLOG(e.what());
        dragNodes_.clear();
        return false;
    }
    dragNodes_.clear();
    return true;
}

// ---- document files ---------------------------------------------------------------------------

bool ComQuenlarFxDBXController::exportRootNodeToPath(const std::string& chosenPath) {
    if (!root_ || chosenPath.empty()) return false;
    // An extension that was typed in is replaced rather than kept, so the file always ends in the
    // document extension.
    const std::string path = fnd::stringByDeletingPathExtension(chosenPath) + "." + kDBXDocumentExtension;
    auto archiver = ComQuenlarFxDBXArchiver::archiverWithNodes({{"rootNode", itemOf(root_)}, {"version", fnd::Value(1)}});
    if (!archiver) {
        DXLOG("Couldn't archive the document");
        return false;
    }
    // Atomically: a failed write leaves an existing file as it was.
    fnd::Error error;
    if (!fnd::writeFileAtomically(path, archiver->archiveData(), &error)) {
        DXLOG(error.description());
        return false;
    }
    return true;
}

void ComQuenlarFxDBXController::_exportRootNode() {
    if (!root_) return;
    auto panel = std::make_shared<NSSavePanel>();
    panel->setTitle("Export Daubly");
    panel->setNameFieldLabel("Save as");
    panel->setNameFieldStringValue("Untitled");
    panel->setExtensionHidden(false);
    if (panel->runModal() != NSModalResponseOK) return;
    // The reason for a failure is already in the log at this point; the alert only points the user
    // there.
    if (!exportRootNodeToPath(panel->URL())) {
        NSAlert::Ref alert = NSAlert::alertWithMessageText("The document could not be exported.", "OK", "", "",
                                                           "See the log for the reason.");
        ComQuenlarFxDBXUtils::runModalAlert(*alert);
    }
}

bool ComQuenlarFxDBXController::importRootNodeFromPath(const std::string& path) {
    std::optional<fnd::Data> data = fnd::readPropertyListData(path);
    if (!data) return false;
    auto u = ComQuenlarFxDBXUnarchiver::unarchiverWithData(&*data);
    if (!u) return false;
    auto it = u->nodes().find("rootNode");
    // A missing entry and an object of another class both give null. Each failure returns before
    // changeRootNode, so the open document stays as it was.
    DBXRootPtr root = it == u->nodes().end() ? nullptr : it->second.objectAs<ComQuenlarFxDBXRoot>();
    if (!root) return false;
    changeRootNode(root);
    return true;
}

void ComQuenlarFxDBXController::_importRootNode() {
    auto panel = std::make_shared<NSOpenPanel>();
    panel->setMessage("Choose Daubly file");
    panel->setPrompt("Select");
    panel->setCanChooseFiles(true);
    panel->setCanChooseDirectories(false);
    panel->setResolvesAliases(false);
    panel->setAllowsMultipleSelection(false);
    panel->setCanCreateDirectories(false);
    panel->setAllowedFileTypes({kDBXDocumentExtension});
    if (panel->runModal() != NSModalResponseOK || panel->URLs().empty()) return;
    importRootNodeFromPath(panel->URLs().front());
}

// Replaces the tree as an undoable step. The old root is detached before the new one is attached,
// and the client learns of the new root before the outline reloads from it.
void ComQuenlarFxDBXController::changeRootNode(const DBXRootPtr& root) {
    DBXRootPtr old = root_;
    if (old) old->setController(nullptr);
    root_ = root;
    if (root_) root_->setController(this);
    oldSelectedNodes_.clear();
    if (client_) client_->rootNodeChanged(root_);
    nodesLayoutChanged(root_.get());
    setNeedsRender(false);
    setDirty();
    if (fnd::UndoManager* u = undo()) {
        // The closure holds a shared pointer to the replaced tree and so keeps it alive as long as
        // the undo entry exists. Undoing runs this same method, which registers the opposite swap
        // and makes redo work.
        u->registerUndoWithTarget(this, [this, old] { changeRootNode(old); });
        u->setActionName("Import Daubly Data");
    }
}
