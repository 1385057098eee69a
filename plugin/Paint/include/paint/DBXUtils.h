// Shared services of the paint editor: its look, recursive view-tree operations, positions of objects
// in arrays, images through projective transforms and the editor's own preferences file.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appkit/NSAlert.h"
#include "appkit/NSBezierPath.h"
#include "appkit/NSColor.h"
#include "appkit/NSGeometry.h"
#include "appkit/NSImage.h"
#include "appkit/NSView.h"
#include "coreimage/CoreImage.h"
#include "coremedia/CMTime.h"
#include "foundation/bundle.h"
#include "foundation/value.h"
#include "osc/HGTransform.h"

inline constexpr const char* kDBXUserDefaultsWriteDataNotification = "com.quenlar.dbx.userDefaults.writeData";
inline constexpr const char* kDBXUserDefaultsFileName = "com.brannock.daubly.plist";

class ComQuenlarFxDBXUtils {
public:
    static std::shared_ptr<NSAppearance> appearance();
    // The plug-in's bundle: the one holding this code, else (the editor linked into a program) the
    // main bundle.
    static std::shared_ptr<fnd::Bundle> pluginBundle();
    // The path of the plug-in bundle's resource of that name and type; empty when it is missing.
    static std::string pathForResource(const std::string& name, const std::string& type);
    // The plug-in bundle's image of that name and type; none when missing or unreadable.
    static NSImage::Ref bundleImage(const std::string& name, const std::string& type);
    // Strokes a path given in view coordinates on the canvas's overlay: through OpenGL (the polygon
    // stroker with the line stipple, factor 1) while a GL context is current, else through the graphics
    // context with the stipple as a dash pattern. A stipple of 0xFFFF is a solid line.
    static void strokeOverlayPath(const NSBezierPath& path, const NSColor& colour, double lineWidth,
                                  std::uint16_t stipple = 0xFFFF);
    // The bundle image "DBX_Logo_White" (png), loaded once; none when the resource is missing.
    static NSImage::Ref daublyIcon();
    // Runs the alert modally in the editor's look, with the square module icon; its response.
    static NSModalResponse runModalAlert(NSAlert& alert);
    // The icon centred vertically in a square of its width (made once).
    static NSImage::Ref squareIcon();
    static NSColor::Ref panelBoundsLineColor();
    static NSColor::Ref normalControlColor();
    static NSColor::Ref disabledControlColor();
    static NSColor::Ref selectionControlColor(bool emphasized);
};

// Views with something to show at a time; they call DBXUpdateSubviewsAtTime to reach their subviews.
class ComQuenlarFxDBXTimeUpdating {
public:
    virtual ~ComQuenlarFxDBXTimeUpdating() = default;
    virtual void updateAtTime(CMTime time, const fnd::Dictionary& options) = 0;
};

// Enables or disables every control at and below view; text fields also take the normal or the
// disabled control colour, so a whole settings view greys out at once.
void DBXSetEnabled(NSView* view, bool enabled);
// Passes the time to every visible subview (hidden ones and all below them are skipped).
void DBXUpdateSubviewsAtTime(NSView* view, CMTime time, const fnd::Dictionary& options);
// The view itself when it shows something at a time, else its subviews.
void DBXUpdateAtTime(NSView* view, CMTime time, const fnd::Dictionary& options);

// The first position in items of each of objects (by equality); absent objects are skipped.
template <class T>
NSIndexSet DBXIndexesOfObjects(const std::vector<T>& items, const std::vector<T>& objects) {
    NSIndexSet out;
    for (const T& o : objects) {
        auto it = std::find(items.begin(), items.end(), o);
        if (it != items.end()) out.addIndex(NSUInteger(it - items.begin()));
    }
    return out;
}

// The image's extent corners mapped through the transform by a perspective filter. None (logged) for
// no image, an empty extent or an infinite one.
CIImageRef DBXTransformImageThrough(const ComQuenlarFxHGTransform& transform, const CIImageRef& image);

// The editor's preferences: one process-wide dictionary, read once from the user's
// Library/Preferences/com.brannock.daubly.plist and written back as a binary property list.
// Besides the write at quit, a change is written on the next turn of the main run loop, so a crash of
// the host loses nothing; a file that cannot be read is kept beside as "<name>.corrupt", not overwritten.
class ComQuenlarFxDBXUserDefaults {
public:
    static std::string userDefaultsPresetsFilePath();
    // None for an absent key; an empty key logs "key = nil".
    static fnd::Value defaultsForKey(const std::string& key);
    // A null value removes the key; an empty key logs "key = nil" and changes nothing.
    static void setDefaults(const fnd::Value& value, const std::string& key);
    // Posts the write-data notification, then writes the dictionary when it holds a key. False when
    // writing failed (logged).
    static bool synchronize();
    // Forgets the loaded dictionary and pending writes; the next use reads the file again.
    static void resetForTesting();
};
