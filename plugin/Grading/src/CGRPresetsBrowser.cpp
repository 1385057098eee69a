/*
 * Shows stored grading presets as thumbnails by category in a floating panel, and lets the user
 * load, rename and delete them with undo. One shared controller is data source and delegate for
 * the category table and the thumbnail view; a row or thumbnail index is a position in a sorted
 * name list read afresh from ComQuenlarFxCGRStackPresets. Store changes run through the do...
 * methods, which register their own inverse for undo. Items are built on demand, cached by name
 * for the selected category, and draw the controller's preview image through their own colour
 * cube. A changed image UID tells the view to fetch a new thumbnail.
 */
#include "grading/CGRPresetsBrowser.h"

#include <algorithm>
#include <cstdio>

#include "appkit/NSAlert.h"
#include "appkit/NSApplication.h"
#include "appkit/NSButton.h"
#include "appkit/NSEvent.h"
#include "appkit/NSFont.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSImage.h"
#include "appkit/NSMenu.h"
#include "appkit/NSSlider.h"
#include "appkit/NSTextField.h"
#include "foundation/archive.h"
#include "foundation/process.h"
#include "foundation/run_loop.h"
#include "grading/CGRGroupEffect.h"
#include "grading/CGRLog.h"
#include "grading/CGRObject.h"
#include "grading/CGRPresetStores.h"
#include "grading/CGRUtils.h"

#include "CGRGradingAlert.h"

// --- item --------------------------------------------------------------------------------------------

std::string ComQuenlarFxCGRPresetsBrowserItem::hashFromData(const fnd::Data& data, const std::string& title) {
    // The title is hashed after the archive bytes, so two presets with the same grading but
    // different names get different hashes. The digest becomes two uppercase hex digits a byte:
    // 0x0A followed by 0xFF gives "0AFF". Empty data gives an empty string.
    if (data.empty()) return {};
    fnd::Data bytes = data;
    bytes.insert(bytes.end(), title.begin(), title.end());
    const auto digest = fnd::md5(bytes.data(), bytes.size());
    std::string hex;
    char b[3];
    for (std::uint8_t v : digest) {
        std::snprintf(b, sizeof b, "%02X", v);
        hex += b;
    }
    return hex;
}

// Preset records come from the user's files: only grading classes decode.
fnd::Value ComQuenlarFxCGRPresetsBrowserItem::effectFromArchive(const fnd::Data* data) {
    if (!data) return {};
    cgr::ensureGradingClassesRegistered();
    // This check has to come before the unarchiver reads the data. A rejected archive gives a null
    // value, just like missing data, so callers need a single test.
    if (cgr::binaryPlistHasNulInStrings(*data)) return {};
    fnd::KeyedUnarchiver reader(*data);
    reader.setAllowedClasses(cgr::gradingClasses());
    return reader.decodeRootObject();
}

// Returns nullptr, with a log line, unless the record holds an archive that decodes to a root
// effect. The decoded effect is used here to bake the colour cube and is then dropped; the item
// keeps the raw archive bytes, from which applyStackPreset decodes again. The view is held as a
// plain pointer, so the item must not be used after its view is gone.
std::shared_ptr<ComQuenlarFxCGRPresetsBrowserItem> ComQuenlarFxCGRPresetsBrowserItem::initWithPresetDict(
    const fnd::Value* preset, const std::string* title, ComQuenlarFxCGRPresetsBrowserItemsView* view) {
    if (!preset || preset->isNull()) CGR_LOG("preset = nil");
    if (!title) CGR_LOG("title = nil");
    if (!preset || preset->isNull() || !title) return nullptr;
    const fnd::Data* data = (*preset)["archiveData"].data();
    if (!data) {
        CGR_LOG("Could not decode effect");
        return nullptr;
    }
    auto item = std::make_shared<ComQuenlarFxCGRPresetsBrowserItem>();
    item->title_ = *title;
    item->view_ = view;
    item->archiveData_ = *data;
    item->uuid_ = hashFromData(*data, *title);
    const fnd::Value decoded = effectFromArchive(data);
    if (decoded.isNull()) {
        CGR_LOG("Could not decode effect");
        return nullptr;
    }
    auto root = decoded.objectAs<ComQuenlarFxCGRRootEffect>();
    if (!root) {
        CGR_LOG("Not a root effect");
        return nullptr;
    }
    // 16 is the number of cube samples along each axis. imageRepresentation passes the same number
    // as inputCubeDimension, and Core Image needs the data size to match it, so the two must
    // change together.
    item->colorCubeData_ = root->colorCubeWithSize(16, nullptr);
    return item;
}

void ComQuenlarFxCGRPresetsBrowserItem::setTransition(float t) {
    transition_ = t;
    refresh();
}

// The raised count changes imageUID, so the reloaded view sees a new picture instead of reusing
// the thumbnail it has for the old UID.
void ComQuenlarFxCGRPresetsBrowserItem::refresh() {
    ++changeCount_;
    if (view_) view_->reloadData();
}

// Joins the three things a thumbnail depends on: the preset's content and title, the preview
// source and this item's own changes. With serial 26 and change count 3 the suffix is "__1A_3",
// the serial in hex and the count in decimal.
std::string ComQuenlarFxCGRPresetsBrowserItem::imageUID() const {
    char b[64];
    std::snprintf(b, sizeof b, "__%lX_%d",
                  static_cast<unsigned long>(ComQuenlarFxCGRPresetsBrowserController::sharedPresetsBrowserController()
                                                 .previewSourceSerial()),
                  changeCount_);
    return uuid_ + b;
}

// Renders the preview source through the preset's cube, blends graded and ungraded picture by
// transition_, and copies the result into a bitmap. Without a source image, or with an empty
// extent, the value is null.
fnd::Value ComQuenlarFxCGRPresetsBrowserItem::imageRepresentation() const {
    CIImageRef source = ComQuenlarFxCGRPresetsBrowserController::sharedPresetsBrowserController().previewSourceImage();
    if (!source) return {};
    CIImageRef graded = source;
    if (colorCubeData_) {
        auto cube = CIFilter::filterWithName("CIColorCubeWithColorSpace");
        cube->setValue(source, kCIInputImageKey);
        cube->setValue(CIValue(std::make_shared<std::vector<std::uint8_t>>(*colorCubeData_)), "inputCubeData");
        cube->setValue(16, "inputCubeDimension");
        // A filter that gives no output leaves the ungraded source in place, so the thumbnail
        // still shows a picture.
        if (auto out = cube->outputImage()) graded = out;
    }
    CIImageRef shown = graded;
    // At 1 the graded picture covers the whole thumbnail, so the swipe can be left out. Lower
    // values let the ungraded source show on part of it.
    if (transition_ != 1) {
        // One filter serves all items and keeps its inputs between calls. The source, target and
        // time must therefore be set again on every draw, or a thumbnail would show another
        // preset's picture.
        static const CIFilterRef swipe = [] {
            auto f = CIFilter::filterWithName("CIBarsSwipeTransition");
            f->setValue(3.1415925f, kCIInputAngleKey);
            f->setValue(0.0f, "inputWidth");
            f->setValue(10000.0f, "inputBarOffset");
            return f;
        }();
        swipe->setValue(source, kCIInputImageKey);
        swipe->setValue(graded, kCIInputTargetImageKey);
        swipe->setValue(double(transition_), kCIInputTimeKey);
        if (auto out = swipe->outputImage()) shown = out;
    }
    const CGRect extent = shown->extent();
    const int w = int(extent.size.width), h = int(extent.size.height);
    if (w <= 0 || h <= 0) return {};
    const std::vector<float> px = CIContext::contextWithOptions()->renderRGBAf(shown, extent);
    auto rep = NSBitmapImageRep::initWithBitmapDataPlanes(nullptr, w, h, 8, 4, true, false, "NSCalibratedRGBColorSpace",
                                                          NSBitmapFormatAlphaNonpremultiplied, w * 4, 32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float* p = &px[(size_t(y) * w + x) * 4];
            // The render is premultiplied but the bitmap is declared non-premultiplied, so colour
            // is divided by alpha: red 0.25 at alpha 0.5 is stored as 0.5. For alpha 0 the divisor
            // is 1, which avoids dividing by zero.
            const double a = p[3] > 0 ? p[3] : 1;
            const double c[4] = {p[0] / a, p[1] / a, p[2] / a, p[3]};
            // Core Image rows run bottom first, the bitmap's top first.
            rep->setPixelComponents(x, h - 1 - y, c);
        }
    auto image = NSImage::imageWithBitmap(rep);
    return fnd::Value(std::static_pointer_cast<fnd::Object>(image));
}

// Decodes the archive anew on each call, so the delegate receives effect objects that this item
// doesn't hold on to. Nothing happens when decoding fails or no delegate is set.
void ComQuenlarFxCGRPresetsBrowserItem::applyStackPreset() {
    auto root = effectFromArchive(&archiveData_).objectAs<ComQuenlarFxCGRGroupEffect>();
    auto* d = ComQuenlarFxCGRPresetsBrowserController::sharedPresetsBrowserController().delegate();
    if (root && d) d->loadRootEffect(root, title_);
}

std::shared_ptr<NSMenu> ComQuenlarFxCGRPresetsBrowserItem::contextMenu() {
    auto menu = std::make_shared<NSMenu>(title_);
    menu->setAutoenablesItems(false);
    auto item = std::make_shared<NSMenuItem>(cgr::format("Apply Preset '%s'", title_.c_str()), "applyStackPreset");
    // The handler holds the preset item weakly: an open menu doesn't keep it alive, and a choice
    // made after the cache was cleared does nothing if the item is gone.
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    item->setActionHandler("applyStackPreset", [weak](NSObject*) {
        if (auto self = std::static_pointer_cast<ComQuenlarFxCGRPresetsBrowserItem>(weak.lock()))
            self->applyStackPreset();
    });
    // The handler is registered on the menu item itself, so the menu item must also be the target
    // of its action.
    item->setTarget(item.get());
    menu->addItem(item);
    return menu;
}

// Turns the pointer position over the thumbnail into the split between graded and ungraded
// picture. The window location is first converted to view coordinates, the space in which the cell
// frames are measured.
void ComQuenlarFxCGRPresetsBrowserItem::mouseMoved(NSPoint windowLocation) {
    if (!view_) return;
    const NSPoint p = view_->convertPointFromView(windowLocation, nullptr);
    const NSInteger index = view_->indexOfItemAtPoint(p);
    if (index == NSNotFound) return;
    auto cell = view_->cellForItemAtIndex(NSUInteger(index));
    const NSRect frame = cell ? cell->imageFrame() : NSRect{};
    // The left edge of the picture gives 1, fully graded, and the right edge 0, the plain source.
    // With the picture at x 100 and 200 wide, a pointer at x 150 gives 1 - 50/200 = 0.75.
    setTransition(float(1.0 - (p.x - frame.origin.x) / frame.size.width));
}

// --- cell and view -----------------------------------------------------------------------------------

NSRect ComQuenlarFxCGRPresetsBrowserItemCell::selectionFrame() const {
    // Widens the picture frame by 8 points on each side: 100 by 60 becomes 116 by 76, with the
    // origin moved by -8 in both directions.
    const NSRect f = imageFrame();
    return {{f.origin.x - 8, f.origin.y - 8}, {f.size.width + 16, f.size.height + 16}};
}

ComQuenlarFxCGRPresetsBrowserItemsView::ComQuenlarFxCGRPresetsBrowserItemsView(NSRect frame)
    : IKImageBrowserView(frame), currentIdx_(NSNotFound) {
    label_ = std::make_shared<CATextLayer>();
    label_->string = "No Presets";
    label_->alignmentMode = NSTextAlignmentCenter;
    label_->opacity = 0.2;
    label_->contentsRect = {{0, 0.4}, {1, 1}};
    setForegroundLayer(label_);
    setToolTip("Double-Click to Load");
    adjustSpacing();
}

// Works out the height a picture as wide as the cell is high would have, and moves the rows by
// half the difference. For a cell height of 100 and a ratio of 2 that is (50 - 100) * 0.5 = -25,
// so wide pictures pull the rows together. The ratio must not be zero.
void ComQuenlarFxCGRPresetsBrowserItemsView::adjustSpacing() {
    const float h = float(cellSize().height);
    setIntercellSpacing({16, (h / float(imageAspectRatio_) - h) * 0.5});
}

// The base class must take the new zoom first, because adjustSpacing reads the cell size that
// results from it.
void ComQuenlarFxCGRPresetsBrowserItemsView::setZoomValue(double z) {
    IKImageBrowserView::setZoomValue(z);
    adjustSpacing();
}

void ComQuenlarFxCGRPresetsBrowserItemsView::setImageAspectRatio(double ratio) {
    imageAspectRatio_ = ratio;
    adjustSpacing();
    setNeedsDisplay(true);
}

std::shared_ptr<IKImageBrowserCell> ComQuenlarFxCGRPresetsBrowserItemsView::newCellForRepresentedItem(
    const IKImageBrowserItemRef&) {
    return std::make_shared<ComQuenlarFxCGRPresetsBrowserItemCell>();
}

// The "No Presets" label is brought up to date at each draw, before the base class paints, so no
// code that adds or deletes presets has to care about it.
void ComQuenlarFxCGRPresetsBrowserItemsView::drawRect(const NSRect& r) {
    label_->hidden = dataSource() && dataSource()->numberOfItemsInImageBrowser(this) > 0;
    IKImageBrowserView::drawRect(r);
}

// The base class handles the key first, so a selection it changes is already in place when the
// controller looks for the delete key.
void ComQuenlarFxCGRPresetsBrowserItemsView::keyDown(NSEvent& e) {
    IKImageBrowserView::keyDown(e);
    ComQuenlarFxCGRPresetsBrowserController::sharedPresetsBrowserController().browserKeyDown(e);
}

// Turns raw mouse events into entered, moved and exited calls on the items, by comparing the item
// under the pointer with the one at the index remembered from the last event.
void ComQuenlarFxCGRPresetsBrowserItemsView::handleMouseEvent(NSEvent& e) {
    auto* source = dataSource();
    const NSInteger index = indexOfItemAtPoint(convertPointFromView(e.locationInWindow(), nullptr));
    auto item = [&](NSInteger i) -> std::shared_ptr<ComQuenlarFxCGRPresetsBrowserItem> {
        // The remembered index may date from before a reload and lie past the end of a shorter
        // list. Such an index counts as no item, as does NSNotFound.
        if (!source || i == NSNotFound || i < 0 || NSUInteger(i) >= source->numberOfItemsInImageBrowser(this))
            return nullptr;
        return std::dynamic_pointer_cast<ComQuenlarFxCGRPresetsBrowserItem>(source->itemAtIndex(this, NSUInteger(i)));
    };
    auto now = item(index), before = item(currentIdx_);
    // Comparing pointers works because itemAtIndex hands out the cached object, so the same preset
    // gives the same item on both lookups.
    if (now && now == before) now->mouseMoved(e.locationInWindow());
    else {
        if (now) now->mouseEntered(e.locationInWindow());
        if (before) before->mouseExited();
    }
    currentIdx_ = index;
}

// --- controller --------------------------------------------------------------------------------------

ComQuenlarFxCGRPresetsBrowserController& ComQuenlarFxCGRPresetsBrowserController::sharedPresetsBrowserController() {
    // Built once, on first use, and kept until the process ends. build() runs while this static is
    // still being initialised, so nothing it calls directly may ask for the shared controller: C++
    // leaves such re-entry undefined.
    static ComQuenlarFxCGRPresetsBrowserController* shared = [] {
        // Tidy the store first: the old default category takes the name "Untitled"; none at all
        // gets an empty "Untitled".
        const std::string old = "defaultCategory", untitled = "Untitled";
        // The rename comes before the test for an empty store, and both come before build(), which
        // reads the categories and selects one.
        const auto names = ComQuenlarFxCGRStackPresets::presetCategoryNames();
        if (std::find(names.begin(), names.end(), old) != names.end())
            ComQuenlarFxCGRStackPresets::changeCategoryName(&old, &untitled);
        if (ComQuenlarFxCGRStackPresets::presetCategoryNames().empty()) ComQuenlarFxCGRStackPresets::addCategory(&untitled);
        auto* c = new ComQuenlarFxCGRPresetsBrowserController();
        c->build();
        return c;
    }();
    return *shared;
}

// Callers can't make a second controller this way; sharedPresetsBrowserController is the way in.
std::shared_ptr<ComQuenlarFxCGRPresetsBrowserController> ComQuenlarFxCGRPresetsBrowserController::init() {
    CGR_LOG("Not allowed");
    return nullptr;
}

ComQuenlarFxCGRPresetsBrowserController::ComQuenlarFxCGRPresetsBrowserController() = default;

namespace {

// The interface file "CGRPresetsBrowser": the panel with the categories and the thumbnails side by side
// in a split view, the category buttons, delete and reload buttons, the logo and the zoom slider below.
bool buildPresetsBrowser(NSNibLoadContext& ctx) {
    // The outlet and action names used below must match the strings in setOutlet and build(). An
    // outlet that is missing or of the wrong type makes build() give up the whole panel.
    auto window = std::make_shared<NSPanel>(NSRect{{100, 100}, {720, 420}},
                                            NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskResizable);
    window->setTitle("Stack Presets");
    window->setBackgroundColor(NSColor::colorWithCalibratedWhite(0.12, 1));
    ctx.addTopLevelObject(window);
    NSView* content = window->contentView();

    // The split view starts 40 points up, which leaves a strip for the buttons: 40 + 380 = 420,
    // the height of the panel. Across, 200 for the table, 1 for the divider and 519 for the
    // thumbnails make 720.
    auto split = std::make_shared<ComQuenlarFxCGRPresetsBrowserSplitView>(NSRect{{0, 40}, {720, 380}});
    split->setVertical(true);
    split->setDividerStyle(NSSplitViewDividerStyleThin);
    split->setAutoresizingMask(NSViewWidthSizable | NSViewHeightSizable);
    auto table = std::make_shared<ComQuenlarFxCGRPresetsBrowserCategoriesTableView>(NSRect{{0, 0}, {200, 380}});
    table->setBackgroundColor(NSColor::colorWithSRGBRed(0.09, 0.09, 0.09, 1));
    auto column = std::make_shared<NSTableColumn>("categoryName");
    column->setWidth(196);
    auto cell = std::make_shared<ComQuenlarFxCGRPresetsBrowserTextFieldCell>();
    cell->setTextColor(NSColor::whiteColor());
    cell->setEditable(true);
    column->setDataCell(cell);
    table->addTableColumn(column);
    auto browser = std::make_shared<ComQuenlarFxCGRPresetsBrowserItemsView>(NSRect{{201, 0}, {519, 380}});
    browser->setAllowsMultipleSelection(true);
    split->addSubview(table);
    split->addSubview(browser);
    content->addSubview(split);
    ctx.connectOutlet("_splitView", split);
    ctx.connectOutlet("_categoryTable", table);
    ctx.connectOutlet("_browserView", browser);

    // Passing nullptr as the outlet gives a button that the controller keeps no pointer to, as for
    // the logo.
    auto button = [&](const char* title, NSRect frame, const char* action, const char* outlet) {
        auto b = std::make_shared<NSButton>(frame);
        b->setTitle(title);
        b->setBezelStyle(NSBezelStyleTexturedSquare);
        ctx.connectAction(b.get(), action);
        content->addSubview(b);
        if (outlet) ctx.connectOutlet(outlet, b);
        return b;
    };
    button("+", {{4, 10}, {24, 20}}, "addNewCategory:", "_addCategoryButton");
    button("\u2212", {{32, 10}, {24, 20}}, "deleteCategory:", "_deleteCategoryButton");
    button("Delete", {{210, 10}, {70, 20}}, "deleteSelectedPresets:", "_deletePresetsButton");
    button("", {{290, 10}, {24, 20}}, "reloadPreviewSourceImageButton:", "_reloadPreviewSourceImageButton");
    auto logo = button("", {{520, 6}, {28, 28}}, "logoButtonAction:", nullptr);
    logo->setBordered(false);
    logo->setImage(ComQuenlarFxCGRUtils::alertIcon());
    logo->setImageScaling(NSImageScaleProportionallyUpOrDown);
    auto slider = std::make_shared<NSSlider>(NSRect{{560, 10}, {150, 20}});
    slider->setMinValue(0);
    slider->setMaxValue(1);
    ctx.connectAction(slider.get(), "browserItemScaleSliderAction:");
    content->addSubview(slider);
    ctx.connectOutlet("_browserItemScaleSlider", slider);
    ctx.connectOutlet("_window", window);
    return true;
}

// Registers the builder during static initialisation under the name that build() later passes to
// loadNibNamed.
NSNibRegistration gPresetsBrowserInterface("CGRPresetsBrowser", buildPresetsBrowser);

}  // namespace

// Stores an interface object in the matching field and returns false for an unknown name or a
// wrong type. The window is kept as a shared pointer; the views are plain pointers that live as
// long as the loaded interface.
bool ComQuenlarFxCGRPresetsBrowserController::setOutlet(const std::string& name, const id& object) {
    // The target type is taken from the field itself. A failed cast leaves the field null, which
    // build() then detects.
    auto as = [&](auto*& field) {
        field = dynamic_cast<std::remove_reference_t<decltype(*field)>*>(object.get());
        return field != nullptr;
    };
    if (name == "_window") return (window_ = std::dynamic_pointer_cast<NSWindow>(object)) != nullptr;
    if (name == "_splitView") return as(splitView_);
    if (name == "_categoryTable") return as(categoryTable_);
    if (name == "_browserView") return as(browserView_);
    if (name == "_browserItemScaleSlider") return as(slider_);
    if (name == "_addCategoryButton") return as(addCategoryButton_);
    if (name == "_deleteCategoryButton") return as(deleteCategoryButton_);
    if (name == "_deletePresetsButton") return as(deletePresetsButton_);
    if (name == "_reloadPreviewSourceImageButton") return as(reloadButton_);
    return false;
}

void ComQuenlarFxCGRPresetsBrowserController::build() {
    auto on = [this](const char* sel, std::function<void()> f) {
        setActionHandler(sel, [f = std::move(f)](NSObject*) { f(); });
    };
    on("addNewCategory:", [this] { addNewCategory(); });
    on("deleteCategory:", [this] { deleteCategory(); });
    on("delete:", [this] { deleteCategory(); });
    on("deleteSelectedPresets:", [this] { deleteSelectedPresets(); });
    // Runs half a second later from the main run loop, not inside the button's action.
    on("reloadPreviewSourceImageButton:", [this] {
        fnd::RunLoop::main().performSelector(this, "updatePreviews", [this] { updatePreviews(); }, 0.5);
    });
    on("browserItemScaleSliderAction:", [this] { browserItemScaleSliderAction(); });
    on("logoButtonAction:", [] {});
    // Loading calls setOutlet for the connected names, so the pointers are tested right after it.
    // One missing object is enough to stop.
    if (!NSNib::loadNibNamed("CGRPresetsBrowser", this) || !window_ || !splitView_ || !categoryTable_ ||
        !browserView_ || !slider_ || !addCategoryButton_ || !deleteCategoryButton_ || !deletePresetsButton_ ||
        !reloadButton_) {
        CGR_LOG("Could not load CGRPresetsBrowser.xib file.");
        // A null window_ marks the panel as not built: show, hide and isVisible test it and then
        // do nothing or report false.
        window_.reset();
        return;
    }
    window_->setAcceptsMouseMovedEvents(true);
    NSStringAttributes title;
    title.font = NSFont::controlContentFontOfSize(10);
    title.foregroundColor = NSColor::whiteColor();
    browserView_->setValue(NSColor::colorWithCalibratedWhite(0.6, 1), IKImageBrowserSelectionColorKey);
    browserView_->setValue(title, IKImageBrowserCellsTitleAttributesKey);
    browserView_->setValue(title, IKImageBrowserCellsHighlightedTitleAttributesKey);
    browserView_->setValue(NSColor::colorWithSRGBRed(0.09, 0.09, 0.09, 1), IKImageBrowserBackgroundColorKey);
    window_->setLevel(NSFloatingWindowLevel);
    cgrDarken(window_.get());
    window_->setDelegate(this);
    splitView_->setDelegate(this);
    splitView_->setPosition(200, 0);
    categoryTable_->setDataSource(this);
    categoryTable_->setDelegate(this);
    browserView_->setDataSource(this);
    browserView_->setDelegate(this);
    deletePresetsButton_->setEnabled(false);
    deleteCategoryButton_->setEnabled(categories().size() > 1);
    const fnd::Dictionary settings = ComQuenlarFxCGRStackPresets::settings();
    auto current = settings.find("currentCategory");
    // Both branches end in categoryChanged, so the buttons and thumbnails are set up even when no
    // category was saved or the saved one no longer exists.
    if (current != settings.end() && current->second.isString()) selectCategory(*current->second.string());
    else categoryChanged();
    auto scale = settings.find("presetItemScale");
    // A missing or non-numeric scale falls back to 0.5. The view and the slider get the same
    // value, so they agree from the start.
    const double zoom = scale != settings.end() && scale->second.isNumber() ? scale->second.doubleValue() : 0.5;
    browserView_->setZoomValue(zoom);
    slider_->setDoubleValue(zoom);
    reloadButton_->setTitle("\u27F2");
    // The panel follows the grading window: it comes back with it when the user had it open.
    auto& nc = fnd::NotificationCenter::defaultCenter();
    // build() can run again through reloadForTesting. Without removing the old tokens, each
    // notification would be handled twice after that.
    for (auto t : observers_) nc.removeObserverToken(t);
    observers_.clear();
    observers_.push_back(nc.addObserverForName("com.quenlar.cgr.window.didShow", nullptr, [this](const fnd::Notification&) {
        if (latentlyVisible_ && window_) window_->makeKeyAndOrderFront();
    }));
    // Calls orderOut directly instead of hide(), which would clear latentlyVisible_. The flag
    // stays set, so the next didShow brings the panel back.
    observers_.push_back(nc.addObserverForName("com.quenlar.cgr.window.willClose", nullptr, [this](const fnd::Notification&) {
        if (isVisible()) window_->orderOut();
    }));
    observers_.push_back(
        nc.addObserverForName("com.quenlar.cgr.controller.clientAttached", nullptr, [this](const fnd::Notification&) {
            // Visibility is tested when the notification arrives, not when the delay has passed.
            if (isVisible()) fnd::RunLoop::main().performSelector(this, "updatePreviews", [this] { updatePreviews(); }, 0.5);
        }));
}

// Sets the divider back to 200 after the subviews have been adjusted, so a resize of the panel
// goes to the thumbnails and not to the category list.
bool ComQuenlarFxCGRPresetsBrowserController::resizeSubviewsWithOldSize(NSSplitView* s, NSSize) {
    s->adjustSubviews();
    s->setPosition(200, 0);
    return true;
}

// Paints selected rows blue while the table has the keyboard focus in the key window, and grey
// otherwise. Only rows that touch the clip rectangle are visited.
void ComQuenlarFxCGRPresetsBrowserCategoriesTableView::highlightSelectionInClipRect(const NSRect& clip) {
    const bool active = window() && window()->isKeyWindow() && window()->firstResponder() == this;
    (active ? NSColor::colorWithSRGBRed(0.22, 0.25, 0.51, 1) : NSColor::colorWithSRGBRed(0.31, 0.31, 0.31, 1))->setFill();
    const auto [first, count] = rowsInRect(clip);
    for (NSInteger row = first; row < first + count; ++row)
        if (isRowSelected(row)) NSRectFill(rectOfRow(row));
}

// Cached items point to the view, so they are dropped before the interface is released. The plain
// view pointers are nulled because releasing the top-level objects may destroy what they point to.
void ComQuenlarFxCGRPresetsBrowserController::reloadForTesting() {
    cachedPresets_.clear();
    previewSourceImage_.reset();
    if (window_) window_->orderOut();
    NSNib::releaseTopLevelObjectsForOwner(this);
    window_.reset();
    splitView_ = nullptr;
    categoryTable_ = nullptr;
    browserView_ = nullptr;
    slider_ = nullptr;
    addCategoryButton_ = deleteCategoryButton_ = deletePresetsButton_ = reloadButton_ = nullptr;
    build();
}

// With update false the thumbnails keep the preview source they had. The flag set at the end
// records that the user wants the panel, even while it is off screen along with the grading
// window.
void ComQuenlarFxCGRPresetsBrowserController::show(bool update) {
    if (!window_) return;
    window_->makeKeyAndOrderFront();
    if (update) updatePreviews();
    latentlyVisible_ = true;
}

void ComQuenlarFxCGRPresetsBrowserController::hide() {
    if (window_) window_->orderOut();
    latentlyVisible_ = false;
}

bool ComQuenlarFxCGRPresetsBrowserController::isVisible() const { return window_ && window_->isVisible(); }

// Table rows are positions in this sorted list, so code that maps between row and name must go
// through it. The order is by byte value: "Zebra" comes before "apple".
std::vector<std::string> ComQuenlarFxCGRPresetsBrowserController::categories() const {
    auto names = ComQuenlarFxCGRStackPresets::presetCategoryNames();
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> ComQuenlarFxCGRPresetsBrowserController::selectedCategory() const {
    if (!categoryTable_) return std::nullopt;
    const NSUInteger row = categoryTable_->selectedRowIndexes().firstIndex();
    const auto names = categories();
    // firstIndex gives NSNotFound when nothing is selected, and a row can lie past the end just
    // after a category was deleted. Both cases mean no category.
    if (row == NSUInteger(NSNotFound) || row >= names.size()) return std::nullopt;
    return names[row];
}

// A name that isn't in the list leaves the selection as it is, but the refresh at the end still
// runs.
void ComQuenlarFxCGRPresetsBrowserController::selectCategory(const std::string& name) {
    const auto names = categories();
    auto it = std::find(names.begin(), names.end(), name);
    const NSUInteger row = NSUInteger(it - names.begin());
    if (it != names.end() && categoryTable_ && categoryTable_->selectedRowIndexes().firstIndex() != row) {
        categoryTable_->selectRowIndexes(NSIndexSet{row}, false);
    }
    // A selection set by the program is not announced by the table, and a row may now hold another
    // category than before: the buttons and the thumbnails follow in any case.
    categoryChanged();
}

// Brings everything that depends on the selected category up to date. It runs for clicks in the
// table, through tableViewSelectionDidChange, and for changes made by the program, so it may run
// twice for one change and must stay repeatable.
void ComQuenlarFxCGRPresetsBrowserController::categoryChanged() {
    const auto selected = selectedCategory();
    if (deleteCategoryButton_) deleteCategoryButton_->setEnabled(selected && categories().size() >= 2);
    // The settings are read, changed and written back whole, so that other entries such as
    // presetItemScale are kept.
    fnd::Dictionary settings = ComQuenlarFxCGRStackPresets::settings();
    if (selected) settings["currentCategory"] = *selected;
    ComQuenlarFxCGRStackPresets::setSettings(settings);
    // The cache is keyed by preset name alone. Two categories may both hold a preset called
    // "Warm", and without this step the second would show the item of the first.
    cachedPresets_.clear();
    if (browserView_) browserView_->reloadData();
}

// A thumbnail index is a position in this sorted list. Without a selected category the list is
// empty.
std::vector<std::string> ComQuenlarFxCGRPresetsBrowserController::presetNames() const {
    const auto category = selectedCategory();
    if (!category) return {};
    auto presets = ComQuenlarFxCGRStackPresets::presetsForCategory(&*category);
    std::vector<std::string> names;
    if (presets)
        for (const auto& [k, v] : *presets) names.push_back(k.string());
    std::sort(names.begin(), names.end());
    return names;
}

// True when the category exists and has no preset of exactly this name. Both arguments are tested
// before the return, so the log shows both if both are missing.
bool ComQuenlarFxCGRPresetsBrowserController::isAcceptablePresetName(const std::string* name,
                                                                     const std::string* category) const {
    if (!category) CGR_LOG("category = nil");
    if (!name) CGR_LOG("presetName = nil");
    if (!category || !name) return false;
    auto presets = ComQuenlarFxCGRStackPresets::presetsForCategory(category);
    if (!presets) {
        CGR_LOG("category not found");
        return false;
    }
    return !presets->count(*name);
}

// Archives the effect and stores it as a preset, then selects the category so the new preset can
// be seen. Returns false, with nothing stored, when an argument is missing, the category is
// unknown or archiving fails.
bool ComQuenlarFxCGRPresetsBrowserController::addPresetWithEffect(const std::shared_ptr<ComQuenlarFxCGRGroupEffect>& root,
                                                                  const std::string* name,
                                                                  const std::string* category) {
    if (!root) CGR_LOG("rootEffect = nil");
    if (!name) CGR_LOG("No presetName specified");
    if (!category) CGR_LOG("No categoryName specified");
    if (!root || !name || !category) return false;
    const auto names = categories();
    if (std::find(names.begin(), names.end(), *category) == names.end()) {
        CGR_LOG("category not found");
        return false;
    }
    auto data = fnd::KeyedArchiver::archivedDataWithRootObject(fnd::Value(std::static_pointer_cast<fnd::Object>(root)));
    if (!data || data->empty()) {
        // Nothing could be kept: say so rather than report a preset that was never stored.
        CGR_LOG("archiveData = nil");
        return false;
    }
    const fnd::Dictionary record{{"archiveData", *data}, {"archiveVersion", 1}};
    doAddPresets({{"presets", fnd::Dictionary{{*name, record}}}, {"categoryName", *category}});
    // The name is set after doAddPresets, because that call registers the undo step the name
    // belongs to.
    if (auto* u = undoManager()) u->setActionName(cgr::format("Add Preset '%s'", name->c_str()));
    selectCategory(*category);
    return true;
}

// Indices past the end are skipped, so a selection that is older than the current list does no
// harm here.
std::vector<std::string> ComQuenlarFxCGRPresetsBrowserController::presetNamesAtIndexSet(const NSIndexSet& indexes) const {
    const auto names = presetNames();
    std::vector<std::string> out;
    for (NSUInteger i : indexes)
        if (i < names.size()) out.push_back(names[i]);
    return out;
}

// Names not found in the selected category are left out, so the result may hold fewer indices than
// names were given.
NSIndexSet ComQuenlarFxCGRPresetsBrowserController::indicesOfPresetNames(const std::vector<std::string>& wanted) const {
    const auto names = presetNames();
    NSIndexSet out;
    for (const auto& n : wanted) {
        auto it = std::find(names.begin(), names.end(), n);
        if (it != names.end()) out.addIndex(NSUInteger(it - names.begin()));
    }
    return out;
}

namespace {
// The presets and the category of a change record; none (logged without a category) for nothing to do.
const fnd::Dictionary* changeRecord(const fnd::Dictionary& change, std::string* category) {
    // On success the returned pointer refers into the change record itself and is valid just as
    // long as that record.
    auto c = change.find("categoryName");
    if (c == change.end() || !c->second.isString()) {
        CGR_LOG("categoryName = nil");
        return nullptr;
    }
    *category = *c->second.string();
    auto p = change.find("presets");
    if (p == change.end() || !p->second.isDictionary() || p->second.count() == 0) return nullptr;
    return p->second.dictionary();
}
}  // namespace

// Stores the records, selects their category and then the new thumbnails. It is the inverse of
// doDeletePresets: each registers the other with the same change record, and the undo manager
// files a step registered during undo as redo.
void ComQuenlarFxCGRPresetsBrowserController::doAddPresets(const fnd::Dictionary& change) {
    std::string name;
    const fnd::Dictionary* presets = changeRecord(change, &name);
    if (!presets) return;
    std::vector<std::string> added;
    for (const auto& [k, record] : *presets) {
        const std::string preset = k.string();
        ComQuenlarFxCGRStackPresets::setPreset(record, &preset, &name);
        added.push_back(preset);
    }
    cachedPresets_.clear();
    // The category must be selected before indicesOfPresetNames runs, since that looks the names
    // up in the selected category.
    selectCategory(name);
    browserView_->reloadData();
    const NSIndexSet indexes = indicesOfPresetNames(added);
    browserView_->setSelectionIndexes(indexes, false);
    // An empty index set has no first index to scroll to, hence the test.
    if (indexes.count()) browserView_->scrollIndexToVisible(NSInteger(indexes.firstIndex()));
    // The lambda keeps its own copy of the change, because the undo step may run long after the
    // caller's record is gone.
    if (auto* u = undoManager()) u->registerUndoWithTarget(this, [this, change] { doDeletePresets(change); });
}

// Deletes by name and category; the record contents aren't needed here, but they travel with the
// change so that undo can store the presets again.
void ComQuenlarFxCGRPresetsBrowserController::doDeletePresets(const fnd::Dictionary& change) {
    std::string name;
    const fnd::Dictionary* presets = changeRecord(change, &name);
    if (!presets) return;
    for (const auto& [k, record] : *presets) {
        const std::string preset = k.string();
        ComQuenlarFxCGRStackPresets::deletePresetWithName(&preset, &name);
    }
    cachedPresets_.clear();
    selectCategory(name);
    browserView_->reloadData();
    if (auto* u = undoManager()) u->registerUndoWithTarget(this, [this, change] { doAddPresets(change); });
}

void ComQuenlarFxCGRPresetsBrowserController::deleteSelectedPresets() {
    const auto category = selectedCategory();
    if (!category) return;
    // The records must be read before the deletion, as they are what undo puts back.
    fnd::Dictionary presets;
    for (const auto& name : presetNamesAtIndexSet(browserView_->selectionIndexes()))
        presets[name] = ComQuenlarFxCGRStackPresets::presetForName(&name, &*category);
    doDeletePresets({{"presets", presets}, {"categoryName", *category}});
    if (auto* u = undoManager()) u->setActionName("Delete Preset(s)");
}

void ComQuenlarFxCGRPresetsBrowserController::sheet(const std::string& message, const std::string& informative) {
    cgrGradingAlert(message, informative, {"Ok"})->runModal();
}

// Asks for a name until a free one is entered or the user cancels. Both alerts are modal, so the
// list of names read at the start is used for the whole dialogue.
void ComQuenlarFxCGRPresetsBrowserController::addNewCategory() {
    const auto names = categories();
    auto taken = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    std::string proposal = "New Category";
    // Finds the first free proposal: with "New Category" and "New Category 1" taken, the loop
    // stops at "New Category 2".
    for (int i = 1; taken(proposal); ++i) proposal = cgr::format("New Category %d", i);
    for (;;) {
        auto alert = cgrGradingAlert("Create New Presets Category", "", {"Ok", "Cancel"});
        auto field = std::make_shared<NSTextField>(NSRect{{0, 0}, {240, 22}});
        field->setControlSize(NSControlSizeSmall);
        field->setStringValue(proposal);
        field->setFrameSize({240, field->fittingSize().height});
        field->setFocusRingType(NSFocusRingTypeNone);
        alert->setAccessoryView(field);
        cgrDarken(alert->window());
        if (alert->runModal() != NSAlertFirstButtonReturn) return;
        const std::string name = field->stringValue();
        if (!taken(name)) {
            doCreateNewCategory(&name);
            if (auto* u = undoManager()) u->setActionName(cgr::format("Create new category '%s'", name.c_str()));
            return;
        }
        auto exists = cgrGradingAlert(
            "Category Exists Already",
            cgr::format("A category with name '%s' exists already. Please choose another category name.", name.c_str()),
            {"Other Category Name...", "Cancel"});
        // The first button goes round the loop again, and the name field then starts from the
        // proposal, not from the rejected entry.
        if (exists->runModal() != NSAlertFirstButtonReturn) return;
    }
}

// A category brought back by undo comes back with the presets it had when it was deleted.
void ComQuenlarFxCGRPresetsBrowserController::doCreateNewCategory(const std::string* name,
                                                                  const fnd::Dictionary* presets) {
    // presets is null for a new category and filled when undo restores one. An existing name is
    // refused with a log line, so stored presets aren't mixed with restored ones.
    if (!name) {
        CGR_LOG("categoryName = nil");
        return;
    }
    const auto names = categories();
    if (std::find(names.begin(), names.end(), *name) != names.end()) {
        CGR_LOG("categoryName already exists");
        return;
    }
    ComQuenlarFxCGRStackPresets::addCategory(name);
    if (presets)
        for (const auto& [k, record] : *presets) {
            const std::string preset = k.string();
            ComQuenlarFxCGRStackPresets::setPreset(record, &preset, name);
        }
    // The table must know the new row before selectCategory can select it.
    categoryTable_->reloadData();
    selectCategory(*name);
    // The undo lambda needs a string of its own; the pointer passed in belongs to the caller and
    // may be dangling by the time undo runs.
    const std::string kept = *name;
    if (auto* u = undoManager()) u->registerUndoWithTarget(this, [this, kept] { doDeleteCategory(&kept); });
}

// At least one category has to remain. The test is repeated here because the "delete:" action also
// leads here, whatever the state of the button.
void ComQuenlarFxCGRPresetsBrowserController::deleteCategory() {
    const auto category = selectedCategory();
    if (categories().size() <= 1 || !category) {
        NSBeep();
        return;
    }
    doDeleteCategory(&*category);
    if (auto* u = undoManager()) u->setActionName(cgr::format("Delete category '%s'", category->c_str()));
}

void ComQuenlarFxCGRPresetsBrowserController::doDeleteCategory(const std::string* name) {
    if (!name) {
        CGR_LOG("categoryName = nil");
        return;
    }
    // The presets are copied before the category goes, since undo restores them from this copy.
    const fnd::Dictionary presets = ComQuenlarFxCGRStackPresets::presetsForCategory(name).value_or(fnd::Dictionary{});
    ComQuenlarFxCGRStackPresets::deleteCategory(name);
    categoryTable_->reloadData();
    // The selected row number may now stand for another category, so the buttons, the saved
    // setting and the thumbnails are refreshed from whatever is selected.
    categoryChanged();
    const std::string kept = *name;
    if (auto* u = undoManager())
        u->registerUndoWithTarget(this, [this, kept, presets] { doCreateNewCategory(&kept, &presets); });
}

// Renames in the store and registers the same call with the names swapped: after "A" to "B", undo
// runs "B" to "A" and so registers the redo.
void ComQuenlarFxCGRPresetsBrowserController::doChangeCategoryName(const fnd::Dictionary& rename) {
    auto o = rename.find("oldName"), n = rename.find("newName");
    if (o == rename.end() || n == rename.end() || !o->second.isString() || !n->second.isString()) {
        CGR_LOG("oldName == nil || newName == nil");
        return;
    }
    const std::string oldName = *o->second.string(), newName = *n->second.string();
    ComQuenlarFxCGRStackPresets::changeCategoryName(&oldName, &newName);
    categoryTable_->reloadData();
    // A new name can move the row in the sorted list, so the category is found again by its new
    // name.
    selectCategory(newName);
    if (auto* u = undoManager())
        u->registerUndoWithTarget(this, [this, oldName, newName] {
            doChangeCategoryName({{"oldName", newName}, {"newName", oldName}});
        });
}

void ComQuenlarFxCGRPresetsBrowserController::browserItemScaleSliderAction() {
    const double z = slider_->doubleValue();
    browserView_->setZoomValue(z);
    browserView_->setNeedsDisplay(true);
    fnd::Dictionary settings = ComQuenlarFxCGRStackPresets::settings();
    // The value is rounded to float precision before it is saved, so the stored number can differ
    // slightly from the slider's: 0.1 becomes about 0.1000000015.
    settings["presetItemScale"] = double(float(z));
    ComQuenlarFxCGRStackPresets::setSettings(settings);
}

void ComQuenlarFxCGRPresetsBrowserController::browserKeyDown(NSEvent& e) {
    const std::string& c = e.charactersIgnoringModifiers();
    // 127 is the DEL character, which the Backspace key sends on macOS. An event without
    // characters is ignored.
    if (!c.empty() && c[0] == 127) deleteSelectedPresets();
}

// Fetches the current frame from the delegate, shrinks it when it is wider than 1024, and makes it
// the source for all thumbnails. Without a delegate or a frame the previous source stays in use.
void ComQuenlarFxCGRPresetsBrowserController::updatePreviews() {
    CIImageRef image = delegate_ ? delegate_->getPreviewSourceImage() : nullptr;
    if (!image) return;
    CGRect e = image->extent();
    if (e.size.width > 1024) {
        double w = e.size.width, h = e.size.height;
        // Halves until the width is at most 1024: 3840 by 2160 becomes 1920 by 1080, then 960 by
        // 540. The height follows but isn't limited itself.
        while (w > 1024) {
            w /= 2;
            h /= 2;
        }
        w = std::floor(w);
        h = std::floor(h);
        // The factors come from the rounded sizes, so the scaled frame fills whole pixels. For
        // 1500 by 1001 the target is 750 by 500, and the vertical factor is 500/1001 instead of
        // 0.5.
        const CGAffineTransform scale{w / e.size.width, 0, 0, h / e.size.height, 0, 0};
        const CIImageRef small = image->imageByApplyingTransform(scale);
        // The origin is taken from the scaled image, because a frame's extent need not start at
        // zero.
        const CGRect r = CGRectMake(small->extent().origin.x, small->extent().origin.y, w, h);
        std::vector<float> px = CIContext::contextWithOptions()->renderRGBAf(small, r);
        // An 8-bit bitmap of the reduced frame, as the thumbnails are drawn from.
        std::vector<std::uint8_t> bytes(px.size());
        // Values outside 0 to 1 are clamped first, as they wouldn't fit a byte: 1.7 becomes 255,
        // and 0.5 gives 127.5, which rounds to 128.
        for (size_t i = 0; i < px.size(); ++i) bytes[i] = std::uint8_t(std::lround(std::clamp(px[i], 0.0f, 1.0f) * 255));
        if (auto reduced = CIImage::imageWithBitmapData(bytes.data(), bytes.size(), size_t(w) * 4, CGSize{w, h},
                                                        kCIFormatRGBA8, nullptr))
            image = reduced;
        else
            CGR_LOG("Could not create bitmap");
    }
    previewSourceImage_ = image;
    // A new serial gives the thumbnails new UIDs, so the reload below draws them from the new
    // source.
    ++previewSerial_;
    const CGRect x = image->extent();
    // The ratio is used as a divisor for the row spacing; an image without height falls back to 1.
    browserView_->setImageAspectRatio(x.size.height > 0 ? x.size.width / x.size.height : 1.0);
    browserView_->reloadData();
}

NSInteger ComQuenlarFxCGRPresetsBrowserController::numberOfRowsInTableView(NSTableView*) {
    return NSInteger(categories().size());
}

fnd::Value ComQuenlarFxCGRPresetsBrowserController::objectValueForTableColumn(NSTableView*, NSTableColumn*, NSInteger row) {
    const auto names = categories();
    return row >= 0 && size_t(row) < names.size() ? fnd::Value(names[size_t(row)]) : fnd::Value();
}

// Called when a category name was edited in the table. Rows out of range and values that aren't
// strings are ignored, and a name already in the list is refused with an alert.
void ComQuenlarFxCGRPresetsBrowserController::setObjectValue(NSTableView*, const fnd::Value& v, NSTableColumn*,
                                                             NSInteger row) {
    const auto names = categories();
    if (row < 0 || size_t(row) >= names.size() || !v.isString()) return;
    const std::string name = *v.string();
    if (std::find(names.begin(), names.end(), name) != names.end()) {
        sheet("Category Exists Already",
              cgr::format("A category with name '%s' exists already. Please choose another name.", name.c_str()));
        return;
    }
    // The row still refers to the list from before the rename, so the old name is taken from that
    // list.
    doChangeCategoryName({{"oldName", names[size_t(row)]}, {"newName", name}});
    if (auto* u = undoManager()) u->setActionName(cgr::format("Change Catergory Name to '%s'", name.c_str()));
}

void ComQuenlarFxCGRPresetsBrowserController::tableViewSelectionDidChange(NSTableView*) { categoryChanged(); }

// Counts names, not decoded items: a preset whose archive can't be decoded is included here, while
// itemAtIndex returns nullptr for it.
NSUInteger ComQuenlarFxCGRPresetsBrowserController::numberOfItemsInImageBrowser(IKImageBrowserView*) {
    return NSUInteger(presetNames().size());
}

// Builds an item the first time its thumbnail is asked for and then returns the cached one, which
// also keeps the item's transition and change count between draws.
IKImageBrowserItemRef ComQuenlarFxCGRPresetsBrowserController::itemAtIndex(IKImageBrowserView*, NSUInteger index) {
    const auto category = selectedCategory();
    const auto names = presetNames();
    if (!category || index >= names.size()) return nullptr;
    const std::string& name = names[index];
    // operator[] inserts an empty entry for a new name, and the reference lets the code below fill
    // it in place.
    auto& cached = cachedPresets_[name];
    if (!cached) {
        const fnd::Value record = ComQuenlarFxCGRStackPresets::presetForName(&name, &*category);
        cached = ComQuenlarFxCGRPresetsBrowserItem::initWithPresetDict(&record, &name, browserView_);
        if (!cached) {
            // The empty entry is removed, so a later request tries to decode again. The reference
            // is dangling after this, which is why nullptr is returned and not cached.
            cachedPresets_.erase(name);
            return nullptr;
        }
    }
    return cached;
}

// Keeps the delete button in step with the selection; build() starts with it disabled.
void ComQuenlarFxCGRPresetsBrowserController::imageBrowserSelectionDidChange(IKImageBrowserView* b) {
    deletePresetsButton_->setEnabled(b->selectionIndexes().count() > 0);
}

// The cast gives null for a missing item as well, so a double click on a preset that can't be
// decoded does nothing.
void ComQuenlarFxCGRPresetsBrowserController::cellWasDoubleClickedAtIndex(IKImageBrowserView* b, NSUInteger index) {
    if (auto item = std::dynamic_pointer_cast<ComQuenlarFxCGRPresetsBrowserItem>(itemAtIndex(b, index)))
        item->wasDoubleClicked();
}
