/*
 * Keeps a persistent library of paint brushes, grouped by category, and shows it in an image
 * browser hosted inside a context menu. A preview view opens that menu and passes its delegate to
 * the shared manager, which uses it to apply a chosen brush or to fetch the brush being added.
 * Library edits go through one function that swaps whole lists, refreshes the browser, registers
 * the undo and writes the preferences. Loading needs the archive classes registered first, and the
 * views exist only after the nib step on the main thread, so methods test their outlets before
 * use. The delegate lasts from the opening of the menu until it is hidden.
 */
#include "paint/DBXBrushManager.h"

#include <algorithm>
#include <cmath>

#include "appkit/NSGraphicsContext.h"
#include "appkit/NSNib.h"
#include "appkit/NSWindow.h"
#include "foundation/bundle.h"
#include "foundation/notification.h"
#include "foundation/process.h"
#include "foundation/property_list.h"
#include "foundation/run_loop.h"
#include "misc/Log.h"
#include "paint/DBXArchiver.h"
#include "paint/DBXBrushKinds.h"
#include "paint/DBXUtils.h"

// ---- library entry ----------------------------------------------------------------------------

DBXBrushBrowserItemPtr ComQuenlarFxDBXBrushBrowserItem::initWithBrush(const DBXBrushPtr& brush, const std::string& title) {
    auto item = std::make_shared<ComQuenlarFxDBXBrushBrowserItem>();
    // The entry keeps the result of copyNode, not the caller's object. A null brush is accepted
    // and gives an entry without a brush, which encoding, drawing and applying each test for.
    item->brush_ = brush ? std::static_pointer_cast<ComQuenlarFxDBXBrush>(brush->copyNode()) : nullptr;
    item->title_ = title;
    item->uuid_ = fnd::uuidString();
    return item;
}

void ComQuenlarFxDBXBrushBrowserItem::encodeWithCoder(fnd::Coder& coder) const {
    if (!coder.allowsKeyedCoding()) {
        DXLOG("No keyed coding supported");
        return;
    }
    // The key is left out for an entry without a brush; title and uuid are written regardless.
    if (brush_) coder.encodeObject(fnd::Value(brush_), "brush");
    coder.encodeObject(fnd::Value(title_), "title");
    coder.encodeObject(fnd::Value(uuid_), "uuid");
}

void ComQuenlarFxDBXBrushBrowserItem::initWithCoder(fnd::Coder& coder) {
    // Without keyed coding the fields stay as they were. Otherwise the three keys must match those
    // written by encodeWithCoder.
    if (!coder.allowsKeyedCoding()) {
        DXLOG("No keyed coding supported");
        return;
    }
    brush_ = coder.decodeObjectForKey("brush").objectAs<ComQuenlarFxDBXBrush>();
    title_ = coder.decodeStringForKey("title");
    uuid_ = coder.decodeStringForKey("uuid");
}

namespace {
// A dab centred on the origin, scaled by k around the centre of a w × h image over black.
NSImage::Ref dabThumbnail(const CIImageRef& dab, NSSize s, double k) {
    const NSInteger w = NSInteger(s.width), h = NSInteger(s.height);
    NSImage::Ref img = NSImage::imageWithSize(s);
    // A size that truncates to zero gives an image without a representation. This is the case for
    // an entry that has no cell yet.
    if (w <= 0 || h <= 0) return img;
    auto rep = NSBitmapImageRep::initWithBitmapDataPlanes(nullptr, w, h, 8, 4, true, false, "NSDeviceRGBColorSpace");
    // Four floats per pixel, zero-filled, so a null dab comes out as a plain black picture.
    std::vector<float> px(std::size_t(w * h) * 4, 0.f);
    if (dab) {
        CGAffineTransform t = CGAffineTransformMakeScale(k, k);
        // Scaling comes first, then the shift to the middle: with a width of 80 and k of 0.5, x =
        // -40 goes to -20 + 40 = 20 and x = 40 goes to 60, so a dab 80 wide fills the middle half.
        t.tx = s.width / 2, t.ty = s.height / 2;
        px = CIContext::contextWithOptions()->renderRGBAf(dab->imageByApplyingTransform(t), CGRectMake(0, 0, w, h));
    }
    for (NSInteger y = 0; y < h; ++y)
        for (NSInteger x = 0; x < w; ++x) {
            // Rows are flipped: for h = 80, row 0 of the bitmap reads row 79 of the rendered
            // buffer. The fourth component is not read, because premultiplied colour over black is
            // already the final colour and the pixel is written opaque.
            const float* p = &px[std::size_t((h - 1 - y) * w + x) * 4];  // premultiplied over black
            const double c[4] = {std::clamp(p[0], 0.f, 1.f), std::clamp(p[1], 0.f, 1.f), std::clamp(p[2], 0.f, 1.f), 1.0};
            rep->setPixelComponents(x, y, c);
        }
    img->addRepresentation(rep);
    return img;
}
}  // namespace

fnd::Value ComQuenlarFxDBXBrushBrowserItem::imageRepresentation() const {
    // The area the cell fits its image into (above its 16-point title strip): the cell's image frame
    // itself is measured from this image.
    NSSize s{0, 0};
    if (cell_) {
        const NSRect f = cell_->frame();
        // A 96 by 96 frame gives 96 by 80. A frame lower than 16 points is held at height 0 and so
        // yields the empty image.
        s = {std::floor(f.size.width), std::floor(std::max(0.0, f.size.height - 16))};
    }
    CIImageRef dab = brush_ ? brush_->brushImageWithOpacity(brush_->opacity()) : nullptr;
    return fnd::Value(std::static_pointer_cast<fnd::Object>(dabThumbnail(dab, s, 0.5)));
}

// ---- browser and container views --------------------------------------------------------------

void ComQuenlarFxDBXBrushBrowserView::awakeFromNib() {
    setCellSize({96, 96});
    setValue(NSColor::blackColor(), IKImageBrowserBackgroundColorKey);
    setValue(ComQuenlarFxDBXUtils::selectionControlColor(true), IKImageBrowserSelectionColorKey);
    NSStringAttributes a;
    a.foregroundColor = NSColor::whiteColor();
    setValue(a, IKImageBrowserCellsTitleAttributesKey);
    // Several entries can be selected for deletion, while applying needs exactly one, see
    // imageBrowserSelectionDidChange.
    setAllowsMultipleSelection(true);
}

fnd::UndoManager* ComQuenlarFxDBXBrushBrowserView::undoManager() {
    // Sharing the manager's undo stack lets undo requests that reach the browser act on library
    // edits.
    return manager_ ? manager_->undoManager() : IKImageBrowserView::undoManager();
}

std::shared_ptr<IKImageBrowserCell> ComQuenlarFxDBXBrushBrowserView::newCellForRepresentedItem(const IKImageBrowserItemRef& item) {
    std::shared_ptr<IKImageBrowserCell> cell = IKImageBrowserView::newCellForRepresentedItem(item);
    // The entry sizes its picture from this cell's frame, so it must be told about the cell. Items
    // of other classes pass through unchanged.
    if (auto* entry = dynamic_cast<ComQuenlarFxDBXBrushBrowserItem*>(item.get())) entry->setCell(cell.get());
    return cell;
}

void ComQuenlarFxDBXBrushBrowserView::keyDown(NSEvent& e) {
    const bool command = (e.modifierFlags() & NSEventModifierFlagCommand) != 0;
    const std::string& c = e.charactersIgnoringModifiers().empty() ? e.characters() : e.charactersIgnoringModifiers();
    // Shift survives in charactersIgnoringModifiers, so Command-z arrives as a small letter and
    // undoes, and Command-Shift-z arrives as a capital and redoes.
    if (manager_ && command && (c == "z" || c == "Z")) {
        if (c == "z") manager_->undoManager()->undo();
        else manager_->undoManager()->redo();
        return;
    }
    if (command && c == "a") {
        NSIndexSet all;
        for (NSUInteger i = 0; i < numberOfItems(); ++i) all.addIndex(i);
        setSelectionIndexes(all, false);
        // The manager is told directly so that its buttons follow the new selection: with three
        // entries selected, Delete is enabled and Apply is not.
        if (manager_) manager_->imageBrowserSelectionDidChange(this);
        return;
    }
    if (manager_ && e.keyCode() == 36) {
        // Goes through the Apply button, so nothing happens while that button is disabled.
        // Applying has to come before cancelMenu, which clears the delegate that receives the
        // brush.
        manager_->userApplyBrush();
        if (command) manager_->cancelMenu();
        return;
    }
    if (manager_ && e.keyCode() == 51) {
        manager_->userDeleteBrushes();
        return;
    }
    IKImageBrowserView::keyDown(e);
}

void ComQuenlarFxDBXBrushManagerView::viewWillMoveToWindow(NSWindow* w) {
    // The view is still in its old window at this point, so a null target together with a current
    // window means removal. A move straight to another window posts no removal.
    if (!w && window())
        fnd::NotificationCenter::defaultCenter().postNotificationName(kDBXViewRemovedFromWindowNotification, this);
}
void ComQuenlarFxDBXBrushManagerView::viewDidMoveToWindow() {
    if (window()) fnd::NotificationCenter::defaultCenter().postNotificationName(kDBXViewAddedToWindowNotification, this);
}
void ComQuenlarFxDBXBrushManagerView::mouseDown(NSEvent&) {
    if (NSWindow* w = window()) w->endEditingFor(nullptr);
}

// ---- the manager ------------------------------------------------------------------------------

namespace {

// Builds the interface in code under the nib name that initUI loads. The outlet names must match
// those in setOutlet, and the action names those registered in the manager's constructor; a name
// changed on one side alone leaves its control unconnected.
const NSNibRegistration kBrushManagerNib("DBXBrushManager", [](NSNibLoadContext& ctx) {
    auto container = std::make_shared<ComQuenlarFxDBXBrushManagerView>(NSMakeRect(0, 0, 420, 300));
    auto browser = std::make_shared<ComQuenlarFxDBXBrushBrowserView>(NSMakeRect(0, 60, 420, 240));
    browser->awakeFromNib();
    auto button = [&](const char* title, double x, const char* outlet, const char* action) {
        auto b = std::make_shared<NSButton>(NSMakeRect(x, 8, 96, 24));
        b->setTitle(title);
        container->addSubview(b);
        ctx.connectAction(b.get(), action);
        ctx.connectOutlet(outlet, b);
    };
    container->addSubview(browser);
    // Buttons are 96 wide and start 104 apart, which leaves gaps of 8; the last one ends at 316 +
    // 96 = 412, inside the container's 420.
    button("Apply", 4, "applyButton", "applyBrushAction:");
    button("Add…", 108, "addButton", "addBrushAction:");
    button("Delete", 212, "deleteButton", "deleteBrushAction:");
    button("Reset", 316, "resetButton", "resetBrushAction:");
    // The title and message row spans y 36 to 56, between the buttons, which end at 32, and the
    // browser, which starts at 60.
    auto title = std::make_shared<NSTextField>(NSMakeRect(108, 36, 200, 20));
    auto message = std::make_shared<NSTextField>(NSMakeRect(4, 36, 100, 20));
    message->setEditable(false);
    message->setBordered(false);
    message->setDrawsBackground(false);
    container->addSubview(title);
    container->addSubview(message);
    ctx.connectOutlet("containerView", container);
    ctx.connectOutlet("browserView", browser);
    ctx.connectOutlet("titleField", title);
    ctx.connectOutlet("messageField", message);
    // As a top-level object of the nib, the container is given up in the manager's destructor
    // through releaseTopLevelObjectsForOwner.
    ctx.addTopLevelObject(container);
    return true;
});

// Copies of the stored lists: entries only (null markers of unknown classes are dropped).
DBXBrushList entriesOf(const fnd::Value& v) {
    // Stored order is kept, and a value that is not an array gives an empty list.
    DBXBrushList out;
    if (const fnd::Array* a = v.array())
        for (const fnd::Value& e : *a)
            if (auto item = e.objectAs<ComQuenlarFxDBXBrushBrowserItem>()) out.push_back(item);
    return out;
}

// The brushes and the library's entries, for reading the stored library.
void registerLibraryClasses() {
    // The static initialiser runs its body once per process, however many managers are created.
    // The registered name must stay equal to the one in stored archives, or their entries can no
    // longer be created.
    static const bool once = [] {
        registerBrushDocumentClasses();
        registerPaintDocumentClass("ComQuenlarFxDBXBrushBrowserItem", [] {
            return std::static_pointer_cast<fnd::Object>(std::make_shared<ComQuenlarFxDBXBrushBrowserItem>());
        });
        return true;
    }();
    (void)once;
}

// Text-field delegate: Return commits, any other end of editing cancels.
class TitleFieldDelegate : public NSTextFieldDelegate {
public:
    explicit TitleFieldDelegate(ComQuenlarFxDBXBrushManager* m) : manager(m) {}
    void controlTextDidEndEditing(NSTextField* f, int movement) override {
        // endAdding hides the field before it moves the focus to the browser, and that move can
        // end the editing a second time. The hidden test keeps this second end from calling back
        // into the manager.
        if (f->isHidden()) return;
        if (movement == NSTextMovementReturn)
            manager->commitTitle();
        else
            manager->cancelAdding();
    }
    ComQuenlarFxDBXBrushManager* manager;
};

}  // namespace

ComQuenlarFxDBXBrushManager& ComQuenlarFxDBXBrushManager::sharedBrushManager() {
    // The first call creates the manager and loads the library. Releasing the pointer means that
    // its destructor is not run at exit.
    static ComQuenlarFxDBXBrushManager* shared = makeLoaded().release();  // lives for the process
    return *shared;
}

std::unique_ptr<ComQuenlarFxDBXBrushManager> ComQuenlarFxDBXBrushManager::makeLoaded() {
    // Registration must precede load, which unarchives brushes and entries by class name.
    registerLibraryClasses();
    auto m = std::make_unique<ComQuenlarFxDBXBrushManager>();
    m->load();
    return m;
}

ComQuenlarFxDBXBrushManager::ComQuenlarFxDBXBrushManager() : undo_(std::make_unique<fnd::UndoManager>()) {
    // With grouping by event off, a registered undo belongs inside an explicit group, so
    // commitTitle and deleteBrushAction open and close one around setBrushes.
    undo_->setGroupsByEvent(false);
    setActionHandler("applyBrushAction:", [this](NSObject*) { applyBrushAction(); });
    setActionHandler("addBrushAction:", [this](NSObject*) { addBrushAction(); });
    setActionHandler("deleteBrushAction:", [this](NSObject* s) { deleteBrushAction(s); });
    setActionHandler("resetBrushAction:", [this](NSObject*) { resetBrushAction(); });
}

ComQuenlarFxDBXBrushManager::~ComQuenlarFxDBXBrushManager() {
    // The observers, the write token and the undo actions hold closures that capture this object,
    // so they are withdrawn before it goes away.
    fnd::NotificationCenter::defaultCenter().removeObserver(this);
    if (writeObserver_) fnd::NotificationCenter::defaultCenter().removeObserverToken(writeObserver_);
    undo_->removeAllActionsWithTarget(this);
    NSNib::releaseTopLevelObjectsForOwner(this);
}

bool ComQuenlarFxDBXBrushManager::setOutlet(const std::string& name, const id& object) {
    // The container is held by shared ownership, the other outlets as plain pointers. Those views
    // are subviews of the container, which keeps them alive. An unknown name returns false.
    if (name == "containerView") container_ = std::dynamic_pointer_cast<ComQuenlarFxDBXBrushManagerView>(object);
    else if (name == "browserView") browser_ = dynamic_cast<ComQuenlarFxDBXBrushBrowserView*>(object.get());
    else if (name == "applyButton") apply_ = dynamic_cast<NSButton*>(object.get());
    else if (name == "addButton") add_ = dynamic_cast<NSButton*>(object.get());
    else if (name == "deleteButton") delete_ = dynamic_cast<NSButton*>(object.get());
    else if (name == "resetButton") reset_ = dynamic_cast<NSButton*>(object.get());
    else if (name == "titleField") titleField_ = dynamic_cast<NSTextField*>(object.get());
    else if (name == "messageField") message_ = dynamic_cast<NSTextField*>(object.get());
    else return false;
    return true;
}

void ComQuenlarFxDBXBrushManager::load() {
    std::optional<fnd::Dictionary> stored;
    auto unarchive = [&](const fnd::Data& data) {
        auto u = ComQuenlarFxDBXUnarchiver::unarchiverWithData(&data);
        // An archive whose version is not above zero is ignored, so stored stays empty and the
        // defaults below apply.
        if (u && u->version() > 0) stored = u->nodes();
    };
    const fnd::Value saved = ComQuenlarFxDBXUserDefaults::defaultsForKey(kDBXBrushManagerDefaultsKey);
    // The bundled archive is read only when no data is saved. A library that the user has emptied
    // is saved data too, so the default brushes do not come back. Saved data that cannot be read
    // does not fall back to the bundle either.
    if (const fnd::Data* d = saved.data()) {
        unarchive(*d);
    } else {
        const std::string path = ComQuenlarFxDBXUtils::pathForResource("Daubly_Default_Brushes", "");
        std::optional<fnd::Data> data = path.empty() ? std::nullopt : fnd::readFile(path);
        if (!data)
            DXLOG("DEFAULT_BRUSHES_ARCHIVE not found");
        else
            unarchive(*data);
    }
    const fnd::Dictionary none;
    const fnd::Dictionary& d = stored ? *stored : none;
    // A missing key yields an empty value, which the typed reads below turn into their defaults.
    auto get = [&](const char* k) {
        auto it = d.find(k);
        return it == d.end() ? fnd::Value() : it->second;
    };
    currentBrush_ = get("currentBrush").objectAs<ComQuenlarFxDBXBrush>();
    if (!currentBrush_) currentBrush_ = ComQuenlarFxDBXRadialGradientBrush::getDefault();
    // Kept in a local because the loop works through a pointer obtained from this value.
    const fnd::Value storedCategories = get("brushCategories");
    if (const fnd::Dictionary* cats = storedCategories.dictionary())
        for (const auto& [name, list] : *cats)
            if (name.isString()) categories_[name.string()] = entriesOf(list);
    // Adds the default category only if it was not loaded; an existing list is left untouched.
    categories_.try_emplace(kDBXDefaultBrushCategory);
    const fnd::Value sel = get("currentBrushCategory");
    // The stored name is not compared with the loaded categories. An unknown one simply shows an
    // empty list through brushesInCategory.
    selectedCategory_ = sel.isString() ? *sel.string() : kDBXDefaultBrushCategory;
    // Views are built on the main thread only; a load on another thread hands initUI over to it.
    if (fnd::RunLoop::isMainThread())
        initUI();
    else
        fnd::performOnMainThread([this] { initUI(); }, false);
    writeObserver_ = fnd::NotificationCenter::defaultCenter().addObserverForName(
        kDBXUserDefaultsWriteDataNotification, nullptr, [this](const fnd::Notification&) { writeDefaults(); });
}

void ComQuenlarFxDBXBrushManager::initUI() {
    // Loading connects the outlets through setOutlet, so the container doubles as the sign that
    // this worked. Without it the manager still holds and saves the library, but has no interface.
    if (!NSNib::loadNibNamed("DBXBrushManager", this) || !container_) {
        DXLOG("Couldn't load DBXBrushManager.xib");
        return;
    }
    container_->setAppearance(ComQuenlarFxDBXUtils::appearance());
    for (const NSView::Ref& v : container_->subviews()) v->setAppearance(ComQuenlarFxDBXUtils::appearance());
    {
        NSView* brushView = currentBrush_ ? currentBrush_->settingsView() : nullptr;
        // The panel takes its size from the first brush's settings view, or has height 0 if there
        // is none. Later views are aligned to its top edge.
        settingsPanel_ = std::make_shared<NSView>(brushView ? brushView->frame() : NSMakeRect(0, 0, 360, 0));
    }
    // Nothing is selected yet and no delegate is known, so Apply and Delete start disabled.
    if (apply_) apply_->setEnabled(false);
    if (add_) add_->setEnabled(true);
    if (delete_) delete_->setEnabled(false);
    if (reset_) reset_->setEnabled(true);
    if (browser_) {
        browser_->setBrushManager(this);
        browser_->setDataSource(this);
        browser_->setDelegate(this);
    }
    if (titleField_) {
        static std::map<const ComQuenlarFxDBXBrushManager*, std::unique_ptr<TitleFieldDelegate>> delegates;
        auto& fd = delegates[this];
        fd = std::make_unique<TitleFieldDelegate>(this);
        titleField_->setDelegate(fd.get());
        titleField_->setHidden(true);
    }
    auto& nc = fnd::NotificationCenter::defaultCenter();
    // Both observers are limited to this container, so another manager's view entering or leaving
    // a window does not trigger them.
    nc.addObserver(this, [this](const fnd::Notification&) { didShow(); }, kDBXViewAddedToWindowNotification, container_.get());
    nc.addObserver(this, [this](const fnd::Notification&) { didHide(); }, kDBXViewRemovedFromWindowNotification, container_.get());
    // The brush is already set, but only now does the panel exist, so this call is what attaches
    // its settings view.
    setCurrentBrush(currentBrush_);
    if (browser_) browser_->reloadData();
}

DBXBrushPtr ComQuenlarFxDBXBrushManager::currentBrush() {
    // Callers get the result of copyNode, whereas setCurrentBrush stores the object it is given.
    return currentBrush_ ? std::static_pointer_cast<ComQuenlarFxDBXBrush>(currentBrush_->copyNode()) : nullptr;
}

void ComQuenlarFxDBXBrushManager::setCurrentBrush(const DBXBrushPtr& brush) {
    // Nothing is saved here; the change reaches the preferences with the next writeDefaults.
    currentBrush_ = brush;
    adjustBrushSettingsView();
}

void ComQuenlarFxDBXBrushManager::adjustBrushSettingsView() {
    if (!settingsPanel_) return;
    // A copy of the list, because removeFromSuperview changes the panel's own list during the
    // loop.
    const std::vector<NSView::Ref> old = settingsPanel_->subviews();
    for (const NSView::Ref& v : old) {
        // Previews of the outgoing brush lose their link to this manager before the view is
        // detached. Only direct subviews are searched, here and below.
        for (const NSView::Ref& s : v->subviews())
            if (auto* p = dynamic_cast<ComQuenlarFxDBXBrushPreview*>(s.get())) p->setBrushManagerDelegate(nullptr);
        v->removeFromSuperview();
    }
    NSView* view = currentBrush_ ? currentBrush_->settingsView() : nullptr;
    if (!view) return;
    const NSRect panel = settingsPanel_->frame();
    // Aligns the view with the panel's top: for a panel at y 0 with height 200, a view 150 high is
    // placed at y 50.
    view->setFrameOrigin({view->frame().origin.x, panel.origin.y + panel.size.height - view->frame().size.height});
    settingsPanel_->addSubview(view->shared());
    for (const NSView::Ref& s : view->subviews())
        if (auto* p = dynamic_cast<ComQuenlarFxDBXBrushPreview*>(s.get())) p->setBrushManagerDelegate(this);
}

std::shared_ptr<NSMenu> ComQuenlarFxDBXBrushManager::contextMenuWithEvent(NSEvent*, ComQuenlarFxDBXBrushManagerDelegate* delegate) {
    // Each opening replaces the delegate, and didHide clears it. With a null delegate there is no
    // brush to fetch, so Add is disabled.
    delegate_ = delegate;
    if (add_) add_->setEnabled(delegate != nullptr);
    // The menu is built once and reused; its single item hosts the container view. Automatic
    // enabling is off so that the item keeps the state set here.
    if (!menu_) {
        menu_ = std::make_shared<NSMenu>("Test");
        menu_->setAutoenablesItems(false);
        menu_->setFont(NSFont::controlContentFontOfSize(NSFont::systemFontSizeForControlSize(NSControlSizeSmall)));
        NSMenuItem::Ref item = menu_->addItemWithTitle("Brushes Browser", "", "");
        item->setTarget(this);
        item->setEnabled(false);
        item->setView(container_);
    }
    return menu_;
}

bool ComQuenlarFxDBXBrushManager::performKeyEquivalent(NSEvent& e) { return performKeyEquivalentCharacters(e.characters()); }

bool ComQuenlarFxDBXBrushManager::performKeyEquivalentCharacters(const std::string& c) {
    // False leaves other keys to the caller. The four bracket keys are claimed even when the
    // current brush is not radial and nothing changes.
    if (c != "[" && c != "]" && c != "{" && c != "}") return false;
    auto radial = std::dynamic_pointer_cast<ComQuenlarFxDBXRadialGradientBrush>(currentBrush_);
    if (!radial) return true;
    if (c == "[" || c == "]") {
        double s = radial->size(), next;
        if (c == "[") {
            double d = 1;
            // The step grows with the number of digits: 10 gives log10(9), floored to 0, so a step
            // of 1 and a size of 9; 12 gives log10(11), floored to 1, so a step of 2 and a size of
            // 10. The guard keeps the logarithm's argument above zero.
            if (s > 1)
                d = 1 + std::floor(std::log10(s - 1));
            else
                s = 1;
            next = std::floor(s - d);
        } else {
            // Mirrors the step down: 9 goes to 10, and 10 goes to 10 + 1 + 1 = 12.
            next = std::ceil(s + 1 + std::floor(std::log10(s)));
        }
        // A result of 0 is dropped, so pressing the key at size 1 leaves the size at 1.
        if (next != 0 && next != radial->size()) radial->setBrushSize(next);
    } else {
        const double soft = radial->softness().value_or(0);
        // Steps of 0.05 held within 0 and 1. An unset softness counts as 0: raising it sets 0.05,
        // while lowering it gives 0 again, so the setter is not called and it stays unset.
        const double next = std::clamp(soft + (c == "}" ? 0.05 : -0.05), 0.0, 1.0);
        if (next != soft) radial->setBrushSoftness(next);
    }
    return true;
}

const DBXBrushList& ComQuenlarFxDBXBrushManager::brushesInCategory(const std::string& category) const {
    // The static list lets an unknown category return a valid reference. For a known one the
    // reference points into categories_ and so shows later changes to that list.
    static const DBXBrushList empty;
    auto it = categories_.find(category);
    return it == categories_.end() ? empty : it->second;
}

std::vector<std::string> ComQuenlarFxDBXBrushManager::categories() const {
    std::vector<std::string> out;
    for (const auto& [name, list] : categories_) out.push_back(name);
    return out;
}

void ComQuenlarFxDBXBrushManager::setBrushes(const DBXBrushList* list, const std::string& category) {
    if (category.empty()) {
        DXLOG("category = nil");
        return;
    }
    // A null list means an empty one, which clears the category.
    DBXBrushList next = list ? *list : DBXBrushList();
    auto it = categories_.find(category);
    // For a category not stored yet, the old list is taken to be the new one, so changeBrushes
    // finds no added entries to select.
    DBXBrushList old = it != categories_.end() ? it->second : next;
    changeBrushes(category, std::move(old), std::move(next));
}

// Takes complete lists, not differences, so the same function serves the edit, its undo and its
// redo with the two lists exchanged.
void ComQuenlarFxDBXBrushManager::changeBrushes(const std::string& category, DBXBrushList oldList, DBXBrushList newList) {
    categories_[category] = newList;
    if (browser_) {
        browser_->reloadData();
        // Entries are compared by pointer. Going from A, B to A, B, C selects index 2; a deletion
        // adds nothing and so clears the selection; undoing that deletion selects the restored
        // entries.
        NSIndexSet added;
        for (std::size_t i = 0; i < newList.size(); ++i)
            if (std::find(oldList.begin(), oldList.end(), newList[i]) == oldList.end()) added.addIndex(i);
        browser_->setSelectionIndexes(added, false);
        if (added.count()) browser_->scrollIndexToVisible(NSInteger(added.firstIndex()));
        imageBrowserSelectionDidChange(browser_);
    }
    // Run during an undo, this registration becomes the redo. The closure holds both lists, so
    // deleted entries stay alive as long as the undo action does.
    undo_->registerUndoWithTarget(this, [this, category, oldList, newList] { changeBrushes(category, newList, oldList); });
    // Kept in the preferences at once, not only at quit.
    writeDefaults();
}

NSUInteger ComQuenlarFxDBXBrushManager::numberOfItemsInImageBrowser(IKImageBrowserView*) {
    return NSUInteger(brushesInCategory(selectedCategory_).size());
}

IKImageBrowserItemRef ComQuenlarFxDBXBrushManager::itemAtIndex(IKImageBrowserView*, NSUInteger index) {
    const DBXBrushList& l = brushesInCategory(selectedCategory_);
    // An index past the end gives null.
    return index < l.size() ? IKImageBrowserItemRef(l[index]) : nullptr;
}

void ComQuenlarFxDBXBrushManager::imageBrowserSelectionDidChange(IKImageBrowserView* b) {
    const std::size_t n = b ? b->selectionIndexes().count() : 0;
    // Apply needs exactly one selected entry and someone to receive the brush; Delete needs only a
    // selection.
    if (apply_) apply_->setEnabled(n == 1 && delegate_ != nullptr);
    if (delete_) delete_->setEnabled(n > 0);
}

void ComQuenlarFxDBXBrushManager::cellWasDoubleClickedAtIndex(IKImageBrowserView*, NSUInteger) {
    // The order matters: cancelMenu clears the delegate, and applyBrushAction does nothing without
    // one.
    userApplyBrush();
    cancelMenu();
}

void ComQuenlarFxDBXBrushManager::userApplyBrush() {
    // Clicking the button in code reuses its enabled state as the check and shows the press to the
    // user.
    if (apply_ && apply_->isEnabled()) apply_->performClick(nullptr);
}
void ComQuenlarFxDBXBrushManager::userDeleteBrushes() {
    if (delete_ && delete_->isEnabled()) delete_->performClick(nullptr);
}
void ComQuenlarFxDBXBrushManager::cancelMenu() {
    if (menu_) menu_->cancelTracking();
    // The reset is done directly as well as on the removal notification; running it twice has the
    // same result as once.
    didHide();
}

void ComQuenlarFxDBXBrushManager::applyBrushAction() {
    if (!browser_ || !delegate_ || browser_->selectionIndexes().count() != 1) return;
    const NSUInteger i = browser_->selectionIndexes().firstIndex();
    const DBXBrushList& l = brushesInCategory(selectedCategory_);
    // An entry may have been stored without a brush, in which case there is nothing to apply.
    if (i >= l.size() || !l[i]->brush()) return;
    // The delegate gets the result of copyNode, not the library entry's own brush.
    delegate_->applyBrush(std::static_pointer_cast<ComQuenlarFxDBXBrush>(l[i]->brush()->copyNode()));
}

void ComQuenlarFxDBXBrushManager::addBrushAction() {
    if (!delegate_ || !titleField_) return;
    // Delete stays hidden while a title is being typed; endAdding or didHide shows it again.
    if (delete_) delete_->setHidden(true);
    titleField_->setStringValue("");
    titleField_->setHidden(false);
    if (NSWindow* w = titleField_->window()) w->makeFirstResponder(titleField_);
}

// False means that the title was refused and the field stays open. True means that adding has
// ended, even if the delegate had no brush to offer.
bool ComQuenlarFxDBXBrushManager::commitTitle() {
    if (!titleField_) return false;
    const std::string title = titleField_->stringValue();
    if (title.empty()) return false;
    const DBXBrushList& l = brushesInCategory(selectedCategory_);
    // Titles must be unique within the selected category only, and the comparison is exact, so
    // "Soft" and "soft" can both exist.
    if (std::any_of(l.begin(), l.end(), [&](const DBXBrushBrowserItemPtr& e) { return e->title() == title; })) {
        if (message_) message_->setStringValue("Title is already used");
        return false;
    }
    endAdding();
    DBXBrushPtr brush = delegate_ ? delegate_->currentBrush() : nullptr;
    if (!brush) return true;
    // Copied first, because l refers into categories_, which setBrushes is about to overwrite.
    DBXBrushList next = l;
    next.push_back(ComQuenlarFxDBXBrushBrowserItem::initWithBrush(brush, title));
    // The group makes the list change and its action name a single undo step.
    undo_->beginUndoGrouping();
    setBrushes(&next, selectedCategory_);
    undo_->setActionName("add Brush");
    undo_->endUndoGrouping();
    return true;
}

void ComQuenlarFxDBXBrushManager::cancelAdding() { endAdding(); }

void ComQuenlarFxDBXBrushManager::endAdding() {
    if (message_) message_->setStringValue("");
    if (titleField_) titleField_->setHidden(true);
    if (delete_) delete_->setHidden(false);
    if (browser_ && browser_->window()) browser_->window()->makeFirstResponder(browser_);
}

void ComQuenlarFxDBXBrushManager::deleteBrushAction(NSObject* sender) {
    // When the request does not come from the button itself, it is highlighted here for feedback;
    // each way out below switches that off again.
    if (delete_ && sender != delete_) delete_->highlight(true);
    if (!browser_ || browser_->selectionIndexes().count() == 0) {
        if (delete_) delete_->highlight(false);
        return;
    }
    DBXBrushList next;
    const DBXBrushList& l = brushesInCategory(selectedCategory_);
    // Browser indexes can be used on this list directly, because itemAtIndex serves the same
    // category in the same order.
    for (std::size_t i = 0; i < l.size(); ++i)
        if (!browser_->selectionIndexes().containsIndex(i)) next.push_back(l[i]);
    undo_->beginUndoGrouping();
    setBrushes(&next, selectedCategory_);
    undo_->setActionName("delete Brush(es)");
    undo_->endUndoGrouping();
    if (delete_) delete_->highlight(false);
}

// Affects the current brush and its settings view only; the library is left alone.
void ComQuenlarFxDBXBrushManager::resetBrushAction() { setCurrentBrush(ComQuenlarFxDBXRadialGradientBrush::getDefault()); }

void ComQuenlarFxDBXBrushManager::didShow() {
    // Gives the browser the keyboard focus, so that its keyDown shortcuts work as soon as the menu
    // opens.
    if (browser_ && browser_->window()) browser_->window()->makeFirstResponder(browser_);
}

void ComQuenlarFxDBXBrushManager::didHide() {
    if (titleField_) titleField_->setHidden(true);
    if (delete_) delete_->setHidden(false);
    if (message_) message_->setStringValue("");
    // From here on, applying and adding do nothing until contextMenuWithEvent supplies a delegate
    // again.
    delegate_ = nullptr;
}

// Writes the whole library each time, under the keys that load reads. It runs after each list
// change and on the write notification.
void ComQuenlarFxDBXBrushManager::writeDefaults() {
    fnd::Dictionary cats;
    for (const auto& [name, list] : categories_) {
        fnd::Array a;
        for (const auto& e : list) a.push_back(fnd::Value(std::static_pointer_cast<fnd::Object>(e)));
        cats[name] = fnd::Value(std::move(a));
    }
    fnd::Dictionary d{{"version", fnd::Value(1)},
                      {"brushCategories", fnd::Value(std::move(cats))},
                      {"currentBrushCategory", fnd::Value(selectedCategory_)}};
    // Left out when there is no current brush; load then falls back to the default radial brush.
    if (currentBrush_) d["currentBrush"] = fnd::Value(currentBrush_);
    // If no archiver can be made, the preferences keep their previous contents.
    if (auto a = ComQuenlarFxDBXArchiver::archiverWithNodes(d))
        ComQuenlarFxDBXUserDefaults::setDefaults(fnd::Value(a->archiveData()), kDBXBrushManagerDefaultsKey);
}

// ---- brush preview ----------------------------------------------------------------------------

ComQuenlarFxDBXBrushPreview::ComQuenlarFxDBXBrushPreview(NSRect frame) : NSView(frame) {
    // The action is registered before awakeFromNib creates the button that sends it.
    setActionHandler("clickButton:", [this](NSObject*) { clickButton(); });
    awakeFromNib();
}

void ComQuenlarFxDBXBrushPreview::awakeFromNib() {
    enabled_ = true;
    // Makes repeated calls harmless: a second one enables the view again but adds no second
    // button.
    if (button_) return;
    const NSRect b = bounds();
    // Sits 2 points in from the right and bottom edges: for bounds 100 wide starting at 0, it
    // covers x 86 to 98.
    button_ = std::make_shared<NSButton>(NSMakeRect(b.origin.x + b.size.width - 14, b.origin.y + 2, 12, 12));
    button_->setControlSize(NSControlSizeMini);
    button_->setBezelStyle(NSBezelStyleRounded);
    button_->setTitle("▶");
    button_->setFont(NSFont::fontWithName("Helvetica", 9));
    button_->setButtonType(NSButtonTypeMomentaryChange);
    button_->setBordered(false);
    button_->setTarget(this);
    button_->setAction("clickButton:");
    addSubview(button_);
}

void ComQuenlarFxDBXBrushPreview::setEnabled(bool on) {
    // drawRect shows the disabled state by halving the image's opacity and darkening the border.
    enabled_ = on;
    setNeedsDisplay(true);
}
void ComQuenlarFxDBXBrushPreview::setBrushImage(CIImageRef image) {
    brushImage_ = std::move(image);
    setNeedsDisplay(true);
}

void ComQuenlarFxDBXBrushPreview::clickButton() {
    NSWindow* w = window();
    NSEvent::Ref e = w ? w->currentEvent() : nullptr;
    std::shared_ptr<NSMenu> menu = ComQuenlarFxDBXBrushManager::sharedBrushManager().contextMenuWithEvent(e.get(), delegate_);
    // The popup is placed from the window's current event, so without a window or an event no menu
    // appears.
    if (menu && e) NSMenu::popUpContextMenu(menu, *e, this);
}

std::shared_ptr<NSMenu> ComQuenlarFxDBXBrushPreview::menuForEvent(NSEvent& e) {
    return ComQuenlarFxDBXBrushManager::sharedBrushManager().contextMenuWithEvent(&e, delegate_);
}

void ComQuenlarFxDBXBrushPreview::drawRect(const NSRect&) {
    const NSRect b = bounds();
    NSColor::blackColor()->setFill();
    NSRectFill(b);
    if (!brushImage_) {
        DXLOG("brush = nil");
    } else {
        const CGRect e = brushImage_->extent();
        // The image keeps its own size and is centred, so a large one runs over the edges: an
        // extent 80 wide in bounds 50 wide starts at -15.
        const NSRect target = NSMakeRect(b.origin.x + (b.size.width - e.size.width) / 2, b.origin.y + (b.size.height - e.size.height) / 2,
                                         e.size.width, e.size.height);
        // An empty or infinite extent cannot size an offscreen bitmap, so only the background and
        // border are drawn.
        if (target.size.width > 0 && target.size.height > 0 && !e.isInfinite()) {
            // The dab drawn into the middle half of an offscreen image of its extent's size.
            const CGAffineTransform centre = CGAffineTransformMakeTranslation(-(e.origin.x + e.size.width / 2), -(e.origin.y + e.size.height / 2));
            // dabThumbnail expects a dab centred on the origin: an extent at (10, 20) measuring 40
            // by 40 is first moved by (-30, -40).
            NSImage::Ref off = dabThumbnail(brushImage_->imageByApplyingTransform(centre), target.size, 0.5);
            off->drawInRect(target, NSZeroRect, NSCompositingOperationCopy, enabled_ ? 1.0 : 0.5);
        }
    }
    (enabled_ ? NSColor::grayColor() : NSColor::darkGrayColor())->setStroke();
    NSBezierPath::Ref border = NSBezierPath::bezierPathWithRect(b);
    // The path runs along the bounds, so half of the 2-point stroke falls inside the view.
    border->setLineWidth(2);
    border->stroke();
}
