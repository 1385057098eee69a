// The controller's side of the canvas: what a press means under the current tool, the gesture that
// follows it, the selection and tool overlay, the context menu and the canvas's keys.
#include <algorithm>
#include <cmath>
#include <exception>

#include "misc/Log.h"
#include "paint/DBXBrushKinds.h"
#include "paint/DBXBrushManager.h"
#include "paint/DBXController.h"
#include "paint/DBXMotionTracker.h"
#include "paint/DBXToolbar.h"
#include "paint/DBXViewer.h"

namespace {

// The cast is checked because a node need not be an outline item; a null or other node gives null,
// so callers test the result before they draw, hit test or pass events. The raw pointer owns
// nothing and is good only while the node itself lives.
ComQuenlarFxDBXOutlineItem* itemOfNode(const DBXNodePtr& n) { return dynamic_cast<ComQuenlarFxDBXOutlineItem*>(n.get()); }

}  // namespace

void ComQuenlarFxDBXController::setToolbar(std::shared_ptr<ComQuenlarFxDBXToolbar> toolbar) { toolbar_ = std::move(toolbar); }

// Without a toolbar the select tool is assumed, so callers need no null check of their own.
std::uint64_t ComQuenlarFxDBXController::tool() { return toolbar_ ? toolbar_->currentTool() : kDBXToolSelect; }

void ComQuenlarFxDBXController::updateOSC() {
    if (viewer_) viewer_->redrawOSC();
}

// Prefers the current node if it is a layer, then the layer that holds it, and searches the root
// only when that layer is disabled or absent. A disabled layer comes back as the last resort, so
// callers must test isOverallEnabled() as well as null.
DBXLayerPtr ComQuenlarFxDBXController::currentLayer() {
    DBXLayerPtr disabled;
    if (currentNode_) {
        DBXLayerPtr l = std::dynamic_pointer_cast<ComQuenlarFxDBXLayer>(currentNode_);
        if (!l) l = currentNode_->layer();
        if (l && l->isOverallEnabled()) return l;
        disabled = l;
    }
    if (root_) {
        const DBXNodeArray kids = root_->children();
        // Walks from the last child to the first: with layers A, B, C and C disabled, it tries C,
        // then returns B if B is enabled.
        for (auto it = kids.rbegin(); it != kids.rend(); ++it)
            if (auto l = std::dynamic_pointer_cast<ComQuenlarFxDBXLayer>(*it); l && l->isOverallEnabled()) return l;
    }
    return disabled;
}

std::shared_ptr<ComQuenlarFxDBXEffect> ComQuenlarFxDBXController::currentEffect() {
    // Climbs through the owners so that a part nested inside an effect still yields that effect.
    // The climb ends with null when an owner is missing or is not a node.
    for (DBXNodePtr n = currentNode_; n; n = std::dynamic_pointer_cast<ComQuenlarFxDBXNode>(n->ownerObject()))
        if (auto e = std::dynamic_pointer_cast<ComQuenlarFxDBXEffect>(n)) return e;
    return nullptr;
}

NSRect ComQuenlarFxDBXController::dragSelectRect() const {
    // The band may be dragged in any direction, so the corners are sorted: start (50, 20) and stop
    // (10, 60) give origin (10, 20) and size 40 by 40.
    return NSMakeRect(std::min(dragSelectStart_.x, dragSelectStop_.x), std::min(dragSelectStart_.y, dragSelectStop_.y),
                      std::fabs(dragSelectStop_.x - dragSelectStart_.x), std::fabs(dragSelectStop_.y - dragSelectStart_.y));
}

void ComQuenlarFxDBXController::handleOSCEvent(const DBXOSCEventPtr& event, CMTime time) {
    if (!event) return;
    try {
        // Stored before the dispatch, since drawOSC() hands the latest event to the toolbar and a
        // gesture may redraw while it is still being handled.
        currEvent_ = event;
        switch (event->eventType()) {
        case kDBXOSCLeftMouseDown: pressOSC(*event, time); break;
        case kDBXOSCLeftMouseUp:
        // Either button's release ends the gesture, although only the left button's press starts
        // one here.
        case kDBXOSCRightMouseUp: releaseOSC(*event, time); break;
        case kDBXOSCLeftMouseDragged: dragOSC(*event, time); break;
        default: break;
        }
    } catch (const std::exception& e) {
        // The gesture stays as it was; the next release clears it.
        DXLOG(std::string("'") + e.what() + "'");
        if (currentHitPart_) updateOSC();
    }
    // Stands after the catch, so the toolbar also hears of an event whose gesture threw a standard
    // exception.
    if (toolbar_) toolbar_->didPerformOSCEvent(*event);
}

// What this leaves behind decides the rest of the gesture: with currentEditingNode_ set, drags and
// the release go to that node; with only dragSelect_ set, they move and end the selection band;
// with neither, they change no node.
void ComQuenlarFxDBXController::pressOSC(const ComQuenlarFxDBXOSCEvent& event, CMTime time) {
    const std::uint64_t t = tool();
    const std::uint64_t flags = event.modifierFlags();
    const bool command = flags & kDBXOSCCommandKeyMask;
    currentHitPart_.reset();
    if (t > 60 || !root_) return;
    if (t == kDBXToolSelect) {
        std::vector<DBXHitPartInfoPtr> parts;
        // Hits on the root are dropped, so a press where nothing else answers counts as empty
        // canvas and starts a band.
        for (DBXHitPartInfoPtr& p : root_->hitPartsWithEvent(event, time))
            if (p->node() && p->node() != root_) parts.push_back(std::move(p));
        auto selected = [](const DBXHitPartInfoPtr& p) { return p->node()->isSelected(); };
        // Three passes in order of preference: a part other than the body on a selected node, any
        // part of a selected node, then the first hit. With hits A body, B body, B corner and B
        // selected, the corner wins although A comes first; with nothing selected, A's body does.
        auto pick = std::find_if(parts.begin(), parts.end(), [&](const DBXHitPartInfoPtr& p) { return selected(p) && p->partID() != kDBXPartBody; });
        if (pick == parts.end()) pick = std::find_if(parts.begin(), parts.end(), selected);
        if (pick == parts.end()) pick = parts.begin();
        if (pick != parts.end()) {
            currentHitPart_ = *pick;
            DBXNodePtr node = currentHitPart_->node();
            // Command toggles the node: a selected one is taken out by selecting all the others,
            // an unselected one is added. A plain press leaves just this node selected.
            if (command && node->isSelected()) {
                DBXNodeArray rest;
                for (const DBXNodePtr& n : selectedNodes())
                    if (n != node) rest.push_back(n);
                selectNodes(rest, true);
            } else {
                selectNodes({node}, !command);
            }
            // Set even when Command has just deselected the node, so the drag and release that
            // follow still reach it.
            currentEditingNode_ = node;
            if (auto* item = itemOfNode(node)) item->handleOSCEvent(event, time, currentHitPart_.get());
        } else {
            if (!command) unselectAll();
            // Both corners start at the press, so a band drawn before the first drag has no size.
            dragSelectStart_ = dragSelectStop_ = event.locationInInputImage();
            dragSelect_ = true;
        }
        if (currentHitPart_) updateOSC();
        return;
    }
    // Handled ahead of the brush branch, so that picking a source returns before a layer or an
    // effect is made.
    if (t == kDBXToolClone && (flags & kDBXOSCAlternateKeyMask)) {
        ComQuenlarFxDBXCloneEffect::pickCloneSourcePointWithEvent(event);
        // The cross of the new source shows at once.
        updateOSC();
        return;
    }
    if (!toolbar_ || !ComQuenlarFxDBXToolbar::isBrushTool(t)) return;
    // An event without a drawing gets empty bounds, which contain no point, so the press is
    // ignored. The test comes before any layer is created; a press outside the image therefore
    // adds nothing to the document.
    const NSRect bounds = event.drawing() ? event.drawing()->imageBounds() : NSRect{};
    if (!NSPointInRect(event.locationInInputImage(), bounds)) return;

    currentHitPart_ = ComQuenlarFxDBXHitPartInfo::infoWithNode(nullptr);
    currentHitPart_->setUnderConstruction(true);
    DBXLayerPtr layer = currentLayer();
    // The second test is needed because currentLayer() can fall back to a disabled layer. A new
    // layer is then added to the root, so the stroke does not land in the disabled one.
    if (!layer || !layer->isOverallEnabled()) {
        layer = ComQuenlarFxDBXLayer::getNewDefaultLayerWithNumber(root_->newLayerNumber());
        const DBXNodeArray one{layer};
        root_->appendChildren(&one);
    }
    currentEditingLayer_ = layer;
    currentHitPart_->setNode(layer);

    DBXBrushEffectPtr effect;
    std::shared_ptr<ComQuenlarFxDBXEffect> current = currentEffect();
    DBXBrushEffectPtr prototype = toolbar_->defaultForTool(t);
    // Shift continues the current effect only if its exact type is that of the tool's prototype; a
    // related brush type still starts a new effect. The exact match is also what makes the static
    // cast below valid.
    if ((flags & kDBXOSCShiftKeyMask) && current && prototype && typeid(*prototype) == typeid(*current))
        effect = std::static_pointer_cast<ComQuenlarFxDBXBrushEffect>(current);
    const bool made = !effect;
    if (made) effect = toolbar_->getNewNodeForTool(t);
    if (!effect) return;
    if (made && toolbar_->singleFrameMode()) {
        // The event's own time counts if its flags are set, otherwise the caller's. For sample n =
        // 12 the mix is 0 at 11, 1 at 12 and 0 at 13, so the new effect shows fully on one frame
        // and not on its neighbours. A continued effect keeps the animation it has.
        const std::int64_t n = layer->sampleNumberAtTime(event.time().flags ? event.time() : time);
        auto mix = ComQuenlarFxDBXFloatAnimation::animationWithKey("mix");
        mix->_setKeyframes({{n - 1, std::make_shared<ComQuenlarFxDBXFloatAnimationKeyframe>(0.f, kDBXKeyframeStyleLinear)},
                            {n, std::make_shared<ComQuenlarFxDBXFloatAnimationKeyframe>(1.f, kDBXKeyframeStyleLinear)},
                            {n + 1, std::make_shared<ComQuenlarFxDBXFloatAnimationKeyframe>(0.f, kDBXKeyframeStyleLinear)}});
        effect->setAnimations(fnd::Dictionary{{"mix", fnd::Value(std::static_pointer_cast<fnd::Object>(mix))}});
    }
    currentEditingNode_ = effect;
    // Must precede the first event: dragOSC() and releaseOSC() send events straight to a brush
    // effect only while this flag holds, and drawOSC() then leaves its layer out of the overlay.
    effect->setUnderConstruction(true);
    if (!made) {
        selectNodes({effect}, true);
        effect->handleOSCEvent(event, time);
    } else {
        const DBXNodeArray one{effect};
        // Appended before it handles the press, so the effect already has its place in the tree
        // when the stroke begins.
        layer->appendChildren(&one);
        selectNodes({effect}, true);
        effect->handleOSCEvent(event, time);
        if (fnd::UndoManager* u = undo()) u->setActionName("add '" + effect->title() + "'");
        exposeNode(effect);
    }
    updateOSC();
}

void ComQuenlarFxDBXController::dragOSC(const ComQuenlarFxDBXOSCEvent& event, CMTime time) {
    if (currentEditingNode_) {
        // A brush effect being made takes the bare event; anything else also gets the part picked
        // at the press, so the same part stays in hand when the pointer runs ahead of it.
        if (auto e = std::dynamic_pointer_cast<ComQuenlarFxDBXBrushEffect>(currentEditingNode_); e && e->underConstruction())
            e->handleOSCEvent(event, time);
        else if (auto* item = itemOfNode(currentEditingNode_))
            item->handleOSCEvent(event, time, currentHitPart_.get());
    } else if (dragSelect_) {
        dragSelectStop_ = event.locationInInputImage();
        // The selection is computed afresh from the whole band on each drag, so nodes the band no
        // longer touches drop out.
        selectNodes(root_ ? root_->intersectingNodesWithBounds(dragSelectRect(), time) : DBXNodeArray{}, true);
    }
}

void ComQuenlarFxDBXController::releaseOSC(const ComQuenlarFxDBXOSCEvent& event, CMTime time) {
    if (currentEditingNode_) {
        // The member is emptied before the handler runs, so later drags cannot reach this node
        // even if the handler throws; the local pointer keeps the node alive for the call.
        DBXNodePtr node = std::move(currentEditingNode_);
        currentEditingNode_.reset();
        auto e = std::dynamic_pointer_cast<ComQuenlarFxDBXBrushEffect>(node);
        if (e && e->underConstruction()) e->handleOSCEvent(event, time);
        else if (auto* item = itemOfNode(node)) item->handleOSCEvent(event, time, currentHitPart_.get());
        // Cleared only after the event is delivered, because the branch above reads the flag to
        // choose the handler.
        if (auto* item = itemOfNode(node)) item->setUnderConstruction(false);
    } else if (dragSelect_) {
        dragSelect_ = false;
        dragSelectStart_ = dragSelectStop_ = {};
    }
    currentHitPart_.reset();
    currentEditingLayer_.reset();
    setNeedsRender(false);
}

void ComQuenlarFxDBXController::drawOSC(ComQuenlarFxDBXOSCDrawingApi& canvas, CMTime time, const fnd::Dictionary* given) {
    const DBXNodeArray selection = selectedNodes();
    // A copy, so the entries added below never show up in the caller's dictionary.
    fnd::Dictionary options = given ? *given : fnd::Dictionary{};
    if (currentHitPart_) options["partInfo"] = fnd::Value(std::static_pointer_cast<fnd::Object>(currentHitPart_));
    options["drawChildren"] = fnd::Value(true);
    std::vector<DBXLayerPtr> layers;
    for (const DBXNodePtr& n : selection) {
        auto* item = itemOfNode(n);
        if (!item) continue;
        if (item->isOverallEnabled()) item->drawOSC(canvas, time, selection, options);
        // Each layer is collected once however many of its items are selected, and an item still
        // under construction does not bring in its layer.
        if (!item->underConstruction())
            if (DBXLayerPtr l = n->layer(); l && std::find(layers.begin(), layers.end(), l) == layers.end()) layers.push_back(l);
    }
    // The selected items have drawn with this option; their layers are drawn without it.
    options.erase("drawChildren");
    for (const DBXLayerPtr& l : layers)
        if (l->isOverallEnabled()) l->drawOSC(canvas, time, selection, options);
    // A caller that sets drawHandles stops here, without the band and the tool's overlay.
    if (given)
        if (auto it = given->find("drawHandles"); it != given->end() && it->second.boolValue()) return;
    if (dragSelect_) {
        NSBezierPath::Ref band = NSBezierPath::bezierPathWithRect(dragSelectRect());
        // The band is kept in image coordinates. Converting it before the stroke keeps its line
        // width independent of the zoom.
        band->transformUsingAffineTransform(canvas.imageToViewTransform());
        ComQuenlarFxDBXUtils::strokeOverlayPath(*band, *NSColor::colorWithCalibratedRed(1, 1, 1, 1), 1, 0x00FF);
    }
    if (!toolbar_) return;
    // Starts again from the caller's options, so partInfo does not reach the toolbar.
    fnd::Dictionary toolOptions = given ? *given : fnd::Dictionary{};
    if (root_) toolOptions["rootNode"] = fnd::Value(std::static_pointer_cast<fnd::Object>(root_));
    if (DBXLayerPtr l = currentLayer(); l && l->isOverallEnabled())
        toolOptions["currentLayer"] = fnd::Value(std::static_pointer_cast<fnd::Object>(l));
    if (currEvent_) toolOptions["event"] = fnd::Value(std::static_pointer_cast<fnd::Object>(currEvent_));
    toolbar_->drawOSC(canvas, time, toolOptions);
}

std::shared_ptr<NSMenu> ComQuenlarFxDBXController::contextMenuForEvent(const ComQuenlarFxDBXOSCEvent& event, CMTime time) {
    // Only selected items can offer a menu, and the first one under the event decides: if it adds
    // no entries the result is null, and later items are not asked.
    for (const DBXNodePtr& n : selectedNodes()) {
        auto* item = itemOfNode(n);
        if (!item || item->hitPartsWithEvent(event, time).empty()) continue;
        auto menu = std::make_shared<NSMenu>("menu");
        // With automatic enabling off, entries keep the enabled state the item gives them.
        menu->setAutoenablesItems(false);
        menu->setFont(NSFont::controlContentFontOfSize(NSFont::systemFontSizeForControlSize(NSControlSizeSmall)));
        return item->populateContextMenu(*menu, &event, time) ? menu : nullptr;
    }
    return nullptr;
}

bool ComQuenlarFxDBXController::performKeyEquivalent(const ComQuenlarFxDBXOSCEvent& event) {
    if (event.keyCode() == 51) {
        // With nothing selected the key is reported as not handled.
        if (selectedNodes().empty()) return false;
        deleteSelection();
        return true;
    }
    if (event.characters().value_or("") == "Q") {
        // Shift-Q: the track of the layer the layer panel shows loses the viewer's frame. Without the
        // window's panels, the layer of the current node.
        DBXLayerPtr shown;
        // Where the panel exists it alone decides: if it shows no layer, no tracking data is
        // deleted, whatever the current node is.
        if (auto* panel = layerPanel()) {
            shown = std::dynamic_pointer_cast<ComQuenlarFxDBXLayer>(panel->representedObject());
        } else {
            shown = std::dynamic_pointer_cast<ComQuenlarFxDBXLayer>(currentNode_);
            if (!shown && currentNode_) shown = currentNode_->layer();
        }
        if (auto trackable = std::dynamic_pointer_cast<ComQuenlarFxDBXTrackableLayer>(shown); trackable && trackable->tracker())
            trackable->tracker()->tryDeleteTrackingDataAtCurrentFrame();
        // Reported as handled even without a tracker, so this key never goes on to the brush
        // manager.
        return true;
    }
    return ComQuenlarFxDBXBrushManager::sharedBrushManager().performKeyEquivalentCharacters(event.characters().value_or(""));
}

CMTime ComQuenlarFxDBXController::currentViewerTime() { return viewer_ ? viewer_->currentTime() : kCMTimeZero; }

void ComQuenlarFxDBXController::viewerGotoTime(CMTime time) {
    if (viewer_) viewer_->setCurrentTime(time);
}

void ComQuenlarFxDBXController::setNeedsRender(bool all) {
    if (viewer_) viewer_->render(all);
}
