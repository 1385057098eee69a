/*
 * Supplies the plug-in's drawing, image and view helpers together with a small preferences store.
 * The view helpers walk a view tree recursively, and overlay strokes go to OpenGL or to AppKit
 * depending on whether a GL context is current. Preferences live in one in-memory dictionary, read
 * from disk on first use and guarded by one recursive lock. A change lands in the dictionary at
 * once and queues a write on the main thread, so a burst of changes can end in a single file
 * write. Application quit writes the dictionary too.
 */
#include "paint/DBXUtils.h"

#include <cfloat>
#include <filesystem>
#include <mutex>

#include "appkit/NSApplication.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSTextField.h"
#include "appkit/NSWindow.h"
#include "foundation/files.h"
#include "foundation/notification.h"
#include "foundation/property_list.h"
#include "foundation/run_loop.h"
#include "customui/PolygonDrawing.h"
#include "gl/CGL.h"
#include "misc/Log.h"

std::shared_ptr<NSAppearance> ComQuenlarFxDBXUtils::appearance() {
    return NSAppearance::appearanceNamed(NSAppearanceNameVibrantDark);
}

namespace {
// Its address is what counts: a location known to lie inside this binary.
void bundleAnchor() {}
}  // namespace

// Inside a host application the main bundle is the host's, so the lookup starts from an address in
// this binary. The main bundle is the fallback when no bundle contains it.
std::shared_ptr<fnd::Bundle> ComQuenlarFxDBXUtils::pluginBundle() {
    if (auto own = fnd::Bundle::bundleContainingAddress(reinterpret_cast<const void*>(&bundleAnchor))) return own;
    return fnd::Bundle::mainBundle();
}

std::string ComQuenlarFxDBXUtils::pathForResource(const std::string& name, const std::string& type) {
    std::shared_ptr<fnd::Bundle> bundle = pluginBundle();
    return bundle ? bundle->pathForResource(name, type) : std::string();
}

NSImage::Ref ComQuenlarFxDBXUtils::bundleImage(const std::string& name, const std::string& type) {
    const std::string path = pathForResource(name, type);
    return path.empty() ? nullptr : NSImage::imageWithContentsOfFile(path);
}

// A set bit in stipple draws and a clear bit skips, lowest bit first; 0xFFFF means a solid line.
// The GL branch leaves its colour and line width set in the current context.
void ComQuenlarFxDBXUtils::strokeOverlayPath(const NSBezierPath& path, const NSColor& colour, double lineWidth,
                                             std::uint16_t stipple) {
    double rgba[4];
    colour.getSRGB(rgba);
    if (CGLGetCurrentContext() != nullptr) {
        glColor4d(rgba[0], rgba[1], rgba[2], rgba[3]);
        glLineWidth(GLfloat(lineWidth));
        if (stipple != 0xFFFF) {
            glEnable(GL_LINE_STIPPLE);
            glLineStipple(1, stipple);
        }
        ComQuenlarFxPolygonDrawing::strokePath(&path);
        // Runs for solid lines as well, so stippling is off for whatever is drawn next in this
        // context.
        glDisable(GL_LINE_STIPPLE);
        return;
    }
    // Width and dash go onto a copy, so the caller's path keeps its own.
    NSBezierPath::Ref p = path.copyPath();
    if (stipple != 0xFFFF) {
        // Runs of equal bits, lowest bit first, as on and off lengths starting with an on run.
        std::vector<double> dash;
        // 0x00FF gives 8 on, 8 off. 0xFF00 begins with a clear bit, so a zero-length on run is
        // pushed first and the list is 0, 8, 8.
        bool on = true;
        int run = 0;
        for (int bit = 0; bit < 16; ++bit) {
            if (bool((stipple >> bit) & 1) != on) {
                dash.push_back(run);
                on = !on;
                run = 0;
            }
            ++run;
        }
        dash.push_back(run);
        // An odd list would swap on and off at each repeat. A closing zero keeps the phase: 0, 8,
        // 8 becomes 0, 8, 8, 0, which still repeats every 16 units.
        if (dash.size() % 2) dash.push_back(0);
        p->setLineDash(dash.data(), NSInteger(dash.size()), 0);
    }
    p->setLineWidth(lineWidth);
    NSColor::colorWithSRGBRed(rgba[0], rgba[1], rgba[2], rgba[3])->setStroke();
    p->stroke();
}

NSImage::Ref ComQuenlarFxDBXUtils::daublyIcon() {
    // Loaded once per process; a failed load is remembered as null and not tried again.
    static const NSImage::Ref icon = bundleImage("DBX_Logo_White", "png");
    return icon;
}

NSImage::Ref ComQuenlarFxDBXUtils::squareIcon() {
    static const NSImage::Ref square = [] {
        NSImage::Ref icon = daublyIcon();
        if (!icon) return NSImage::Ref();
        const NSSize s = icon->size();
        NSImage::Ref out = NSImage::imageWithSize({s.width, s.width});
        out->lockFocus();
        // Centres the icon vertically: a 200 by 80 icon lands on a 200 by 200 canvas at y = 60,
        // with equal empty bands above and below.
        icon->drawInRect({{0, (s.width - s.height) / 2}, s}, NSZeroRect, NSCompositingOperationSourceOver, 1.0);
        out->unlockFocus();
        return out;
    }();
    return square;
}

NSModalResponse ComQuenlarFxDBXUtils::runModalAlert(NSAlert& alert) {
    if (NSPanel* w = alert.window()) w->setAppearance(appearance());
    if (NSImage::Ref icon = squareIcon()) alert.setIcon(icon);
    return alert.runModal();
}

NSColor::Ref ComQuenlarFxDBXUtils::panelBoundsLineColor() { return NSColor::colorWithCalibratedWhite(0.2, 1.0); }
NSColor::Ref ComQuenlarFxDBXUtils::normalControlColor() { return NSColor::controlTextColor(); }
NSColor::Ref ComQuenlarFxDBXUtils::disabledControlColor() { return NSColor::darkGrayColor(); }
NSColor::Ref ComQuenlarFxDBXUtils::selectionControlColor(bool emphasized) {
    return emphasized ? NSColor::colorWithSRGBRed(0.22, 0.25, 0.51, 1.0) : NSColor::colorWithSRGBRed(0.31, 0.31, 0.31, 1.0);
}

// Recurses through plain container views as well, so passing a group reaches the controls nested
// in it. Text fields also get a matching text colour. A null view is ignored.
void DBXSetEnabled(NSView* view, bool enabled) {
    if (!view) return;
    if (auto* control = dynamic_cast<NSControl*>(view)) {
        control->setEnabled(enabled);
        if (auto* field = dynamic_cast<NSTextField*>(view))
            field->setTextColor(enabled ? ComQuenlarFxDBXUtils::normalControlColor()
                                        : ComQuenlarFxDBXUtils::disabledControlColor());
    }
    for (const NSView::Ref& v : view->subviews()) DBXSetEnabled(v.get(), enabled);
}

void DBXUpdateSubviewsAtTime(NSView* view, CMTime time, const fnd::Dictionary& options) {
    if (!view) return;
    // A copy: a refresh may add or remove views.
    const std::vector<NSView::Ref> subviews = view->subviews();
    // Hidden views are skipped with their whole subtree. The copied references also keep a view
    // alive if an earlier refresh removes it from its parent.
    for (const NSView::Ref& v : subviews)
        if (!v->isHidden()) DBXUpdateAtTime(v.get(), time, options);
}

// A view that implements the updating interface takes over its own subtree: the walk stops there,
// and it must call DBXUpdateSubviewsAtTime itself if its children need the refresh. Other views
// are just passed through.
void DBXUpdateAtTime(NSView* view, CMTime time, const fnd::Dictionary& options) {
    if (auto* t = dynamic_cast<ComQuenlarFxDBXTimeUpdating*>(view))
        t->updateAtTime(time, options);
    else
        DBXUpdateSubviewsAtTime(view, time, options);
}

// Maps the four corners of the image's extent through the transform and lets Core Image warp the
// picture to them. Returns null for a missing, empty or infinite image, since none of these has
// usable corners.
CIImageRef DBXTransformImageThrough(const ComQuenlarFxHGTransform& transform, const CIImageRef& image) {
    const CGRect e = image ? image->extent() : CGRectNull;
    if (image && (e.size.width >= DBL_MAX || e.size.height >= DBL_MAX || e.isInfinite())) {
        DXLOG("Invalid extent");
        return nullptr;
    }
    if (!image || e.isEmpty()) {
        DXLOG("Empty extent");
        return nullptr;
    }
    // Clockwise from top left, with y pointing up: a 100 by 50 image at the origin gives (0,50),
    // (100,50), (100,0), (0,0). The filter inputs below rely on this order.
    const fnd::Point corners[4] = {{e.minX(), e.maxY()}, {e.maxX(), e.maxY()}, {e.maxX(), e.minY()}, {e.minX(), e.minY()}};
    fnd::Point mapped[4];
    transform.transformPoints(corners, mapped, 4);
    CIFilterRef f = CIFilter::filterWithName("CIPerspectiveTransform");
    if (!f) return nullptr;
    f->setValue(image, kCIInputImageKey);
    f->setValue(CIVector(mapped[0].x, mapped[0].y), "inputTopLeft");
    f->setValue(CIVector(mapped[1].x, mapped[1].y), "inputTopRight");
    f->setValue(CIVector(mapped[2].x, mapped[2].y), "inputBottomRight");
    f->setValue(CIVector(mapped[3].x, mapped[3].y), "inputBottomLeft");
    return f->outputImage();
}

// ---- preferences ------------------------------------------------------------------------------

namespace {

// The lock is recursive because the queued write holds it while calling synchronize, which takes
// it again. An unset dict means not loaded yet, unlike an empty one, which means loaded without
// entries.
struct Store {
    std::recursive_mutex lock;
    std::optional<fnd::Dictionary> dict;
    fnd::ObserverToken quitObserver = 0;
    bool writePending = false;
};
Store& store() {
    static Store s;
    return s;
}

// Loads once; the caller holds the lock.
fnd::Dictionary& loaded() {
    Store& s = store();
    if (s.dict) return *s.dict;
    const std::string path = ComQuenlarFxDBXUserDefaults::userDefaultsPresetsFilePath();
    fnd::Error error;
    if (std::optional<fnd::Data> data = fnd::readFile(path, &error)) {
        if (std::optional<fnd::Value> v = fnd::PropertyListSerialization::propertyListWithData(*data, nullptr, &error))
            if (fnd::Dictionary* d = v->dictionary()) s.dict = std::move(*d);
        // The data parsed but its top level is another type, so no error was reported; this one
        // gives the log a reason.
        if (!s.dict && error.code() == 0)
            error = fnd::Error::make("DBXUserDefaults", 1, "The preferences file holds no dictionary.");
    }
    if (!s.dict) {
        if (error.code() != fnd::NSFileReadNoSuchFileError) {
            DXLOG(error.description());
            // Kept for the user rather than replaced by the next write.
            std::error_code ec;
            // A rename that fails is ignored, and loading goes on with an empty dictionary.
            std::filesystem::rename(path, path + ".corrupt", ec);
        }
        // Marks the store as loaded, so a missing or bad file isn't read again on each access.
        s.dict.emplace();
    }
    if (s.quitObserver == 0)
        s.quitObserver = fnd::NotificationCenter::defaultCenter().addObserverForName(
            NSApplicationWillTerminateNotification, nullptr,
            [](const fnd::Notification&) { ComQuenlarFxDBXUserDefaults::synchronize(); });
    return *s.dict;
}

// The caller holds the lock. While a write is pending further calls do nothing, so ten changes
// before the main thread gets round to it cost one write.
void scheduleWrite() {
    Store& s = store();
    if (s.writePending) return;
    s.writePending = true;
    fnd::performOnMainThread(
        [] {
            Store& st = store();
            std::lock_guard<std::recursive_mutex> g(st.lock);
            // A synchronize or reset since queuing has cleared the flag, which leaves nothing to
            // do.
            if (!st.writePending) return;
            ComQuenlarFxDBXUserDefaults::synchronize();
        },
        false);
}

}  // namespace

std::string ComQuenlarFxDBXUserDefaults::userDefaultsPresetsFilePath() {
    // The platform's user Library/Preferences folder.
    const std::vector<std::string> dirs =
        fnd::searchPathForDirectoriesInDomains(fnd::SearchPathDirectory::Preferences, fnd::NSUserDomainMask, true);
    const std::string dir = dirs.empty() ? fnd::stringByAppendingPathComponent(fnd::homeDirectory(), ".config") : dirs.back();
    return fnd::stringByAppendingPathComponent(dir, kDBXUserDefaultsFileName);
}

fnd::Value ComQuenlarFxDBXUserDefaults::defaultsForKey(const std::string& key) {
    if (key.empty()) {
        DXLOG("key = nil");
        return {};
    }
    std::lock_guard<std::recursive_mutex> g(store().lock);
    const fnd::Dictionary& d = loaded();
    auto it = d.find(key);
    return it == d.end() ? fnd::Value() : it->second;
}

void ComQuenlarFxDBXUserDefaults::setDefaults(const fnd::Value& value, const std::string& key) {
    if (key.empty()) {
        DXLOG("key = nil");
        return;
    }
    std::lock_guard<std::recursive_mutex> g(store().lock);
    fnd::Dictionary& d = loaded();
    // Storing a null value removes the key, so a later read returns null just as for a key never
    // set.
    if (value.isNull())
        d.erase(key);
    else
        d[key] = value;
    scheduleWrite();
}

bool ComQuenlarFxDBXUserDefaults::synchronize() {
    // Posted before the flag is cleared and the dictionary written, so values that observers store
    // in response go into this write.
    fnd::NotificationCenter::defaultCenter().postNotificationName(kDBXUserDefaultsWriteDataNotification,
                                                                  &store());
    Store& s = store();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    // Also cancels a write queued earlier: its block finds the flag clear and returns.
    s.writePending = false;
    const fnd::Dictionary& d = loaded();
    if (d.empty()) return true;
    const std::string path = userDefaultsPresetsFilePath();
    std::error_code ec;
    // The error code is not checked here; if the folder can't be made, the write below fails and
    // reports it.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    fnd::Error error;
    if (!fnd::writePropertyListFile(fnd::Value(d), path, fnd::PropertyListFormat::Binary, &error, true)) {
        DXLOG(error.description());
        return false;
    }
    return true;
}

// Drops unsaved changes, so the next access reads the file again. The quit observer stays
// registered, which keeps loaded from adding a second one.
void ComQuenlarFxDBXUserDefaults::resetForTesting() {
    Store& s = store();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    s.dict.reset();
    s.writePending = false;
}
