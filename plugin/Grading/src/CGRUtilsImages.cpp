// The images and colours the grading panels share: wheel bitmaps, icons, the dark appearance.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "appkit/NSBezierPath.h"
#include "appkit/NSColor.h"
#include "appkit/NSFont.h"
#include "appkit/NSImage.h"
#include "appkit/NSView.h"
#include "grading/CGRLog.h"
#include "grading/CGRUtils.h"
#include "misc/BundleResources.h"

namespace {

// Builds an n by n RGBA bitmap from rows packed at n * 4 bytes, with colour not premultiplied by
// alpha. The vector must hold n * n * 4 bytes, because its size isn't checked here. Returns null
// if the rep or its retagged form can't be made.
std::shared_ptr<NSBitmapImageRep> bitmapFromBytes(const std::vector<std::uint8_t>& bytes, int n,
                                                  const std::shared_ptr<NSColorSpace>& space) {
    auto rep = NSBitmapImageRep::initWithBitmapDataPlanes(nullptr, n, n, 8, 4, true, false, NSCalibratedRGBColorSpace,
                                                          NSBitmapFormatAlphaNonpremultiplied, 4 * n, 32);
    if (!rep) {
        CGR_LOG("Couldn't init color wheel bitmap");
        return nullptr;
    }
    // Rows are placed by the rep's own bytesPerRow while the source stays packed, so the two
    // strides are kept apart.
    for (int row = 0; row < n; ++row)
        std::memcpy(rep->bitmapData() + std::size_t(row) * std::size_t(rep->bytesPerRow()),
                    bytes.data() + std::size_t(row) * std::size_t(n) * 4u, std::size_t(n) * 4u);
    rep->setSize({double(n), double(n)});
    // With no space given the bitmap stays calibrated RGB. Retagging changes only the space the
    // samples are read in, so the computed bytes survive; a conversion would alter them.
    if (!space) return rep;
    auto tagged = rep->bitmapImageRepByRetaggingWithColorSpace(space);
    if (!tagged) CGR_LOG("Couldn't convert color wheel bitmap");
    return tagged;
}

// Clamps before the cast, so values outside 0 to 1 can't wrap round. The cast truncates: 0.5 gives
// 127.5 and is stored as 127.
std::uint8_t byteOf(float x) { return std::uint8_t(std::clamp(x * 255.0f, 0.0f, 255.0f)); }

NSStringAttributes symbolAttributes(double size, NSColor::Ref color) {
    NSStringAttributes a;
    // The symbol font may not be installed, so the system font of the same size stands in and the
    // text is still measured and drawn with a font.
    a.font = NSFont::fontWithName("Apple Symbols", size);
    if (!a.font) a.font = NSFont::systemFontOfSize(size);
    a.foregroundColor = std::move(color);
    return a;
}

}  // namespace

std::shared_ptr<NSBitmapImageRep> ComQuenlarFxCGRUtils::colorWheelWithSize(int n, float value,
                                                                           const std::shared_ptr<NSColorSpace>& space) {
    // The two-argument overload computes the pixels; this one only wraps them, and passes its
    // empty result on as null.
    auto bytes = colorWheelWithSize(n, value);
    if (!bytes) return nullptr;
    return bitmapFromBytes(*bytes, n, space);
}

std::shared_ptr<NSBitmapImageRep> ComQuenlarFxCGRUtils::colorWheelWithSize(int n, float value,
                                                                           const std::shared_ptr<NSColorSpace>& space,
                                                                           double innerRadius) {
    // A size of 1 would make the radius c zero and the divisions by c below meaningless. At the
    // upper limit the buffer takes 16384 * 16384 * 4 bytes, which is 1 GiB.
    if (n < 2 || n > 16384) {
        CGR_LOG("Couldn't init color wheel bitmap");
        return nullptr;
    }
    const float v = std::clamp(value, 0.0f, 1.0f);
    // c is both the centre index and the outer radius: for n = 101 it is 50, with 50 pixels on
    // either side of the middle one.
    const double c = (n - 1) * 0.5, ri = innerRadius;
    std::vector<std::uint8_t> bytes(std::size_t(n) * std::size_t(n) * 4u);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const double dx = j - c, dy = i - c, d = std::sqrt(dx * dx + dy * dy);
            // The outer rim fades over one pixel: with c = 50, a distance of 49 gives 1, 49.5
            // gives 0.5, and 50 or more gives 0, which clears the corners.
            double alpha = d >= c ? 0 : (d >= c - 1 ? c - d : 1);
            // The hole gets the same one-pixel fade: with ri = 20, a distance of 20.25 gives 0.25.
            // This step comes second, so near the hole it replaces the rim's alpha.
            if (d < ri) alpha = 0;
            else if (d <= ri + 1) alpha = d - ri;
            // Rows count downwards, so dy is negated to measure the angle with y up. Adding 0.75
            // keeps the sum positive for fmod and puts hue 0 at the top: there the angle is 0.25
            // of a turn, and 0.25 + 0.75 wraps to 0. The right edge gets 0.75.
            const double hue = std::fmod(std::atan2(-dy / c, dx / c) / (2 * M_PI) + 0.75, 1.0);
            // Reaches 1 at distance c and goes beyond it in the corners, where alpha is already 0.
            const double sat = std::sqrt((dx / c) * (dx / c) + (dy / c) * (dy / c));
            CGRColor hsv;
            hsv.hue = float(hue);
            hsv.saturation = float(sat);
            hsv.value = v;
            hsv.alpha = 1;
            const CGRColor rgb = hsv2rgb(hsv);
            std::uint8_t* o = &bytes[(std::size_t(i) * std::size_t(n) + std::size_t(j)) * 4u];
            o[0] = byteOf(rgb.red);
            o[1] = byteOf(rgb.green);
            o[2] = byteOf(rgb.blue);
            o[3] = byteOf(float(alpha));
        }
    return bitmapFromBytes(bytes, n, space);
}

std::shared_ptr<NSImage> ComQuenlarFxCGRUtils::colorWheelIconWithSize(int n) {
    auto wheel = colorWheelWithSize(n, 0.6f, NSColorSpace::genericRGBColorSpace());
    if (!wheel) return nullptr;
    auto image = NSImage::imageWithSize({double(n), double(n)});
    image->addRepresentation(wheel);
    return image;
}

std::shared_ptr<NSImage> ComQuenlarFxCGRUtils::rgbBarsIconWithSize(int s, bool hasLuma) {
    // Integer sizes: s = 32 gives bars 8 wide, 12 apart, starting at 2. With four bars the image
    // is 48 wide and the last bar covers 38 to 46.
    const int q = s / 4, step = s / 4 + s / 8, x = s / 16, bars = hasLuma ? 4 : 3;
    auto image = NSImage::imageWithSize({double(bars * step), double(s)});
    image->lockFocus();
    std::vector<NSColor::Ref> colors{NSColor::redColor(), NSColor::greenColor(), NSColor::blueColor()};
    // The luma bar goes in front, making it the leftmost, and brings the list to the four entries
    // the loop indexes.
    if (hasLuma) colors.insert(colors.begin(), NSColor::lightGrayColor());
    for (int i = 0; i < bars; ++i) {
        colors[std::size_t(i)]->colorWithAlphaComponent(0.5)->setFill();
        NSBezierPath::fillRect(NSMakeRect(x + i * step, 0, q, s));
    }
    image->unlockFocus();
    return image;
}

std::shared_ptr<NSImage> ComQuenlarFxCGRUtils::resetButtonIcon() {
    static std::shared_ptr<NSImage> icon;
    static std::once_flag once;
    // Drawn once, even with several threads asking. Callers share the one image, so a change made
    // to it shows wherever it is used.
    std::call_once(once, [] {
        const std::string glyph = "\u293A";
        const NSStringAttributes a = symbolAttributes(28, NSColor::whiteColor());
        const NSSize size = NSStringSize(glyph, a);
        // The measured glyph size is rounded up, so a fractional width doesn't cut off its edge.
        icon = NSImage::imageWithSize({std::ceil(size.width), std::ceil(size.height)});
        icon->lockFocus();
        NSStringDrawAtPoint(glyph, {0, 0}, a);
        icon->unlockFocus();
    });
    return icon;
}

std::shared_ptr<NSImage> ComQuenlarFxCGRUtils::alertIcon() {
    static std::shared_ptr<NSImage> icon;
    static std::once_flag once;
    std::call_once(once, [] {
        icon = NSImage::imageWithSize({128, 128});
        icon->lockFocus();
        // If the resource is missing the icon is still a 128 by 128 image, only blank, and it
        // stays so because the block doesn't run again.
        if (auto art = dorvix::plugInImageResource("kolvane-processed-v3(1) 128", "png")) {
            const NSSize s = art->size();
            // Centres the art on whole points: art 100 wide starts at 14. Larger art gets a
            // negative start and is cropped on both sides.
            art->drawAtPoint({std::floor((128 - s.width) / 2), std::floor((128 - s.height) / 2)}, {},
                             NSCompositingOperationSourceOver, 1);
        }
        icon->unlockFocus();
    });
    return icon;
}

std::shared_ptr<NSImage> ComQuenlarFxCGRUtils::compareBufferIcon(int buffer, bool hasBuffer) {
    auto image = NSImage::imageWithSize({26, 16});
    image->lockFocus();
    // Buffer 0 is A; other numbers read as B.
    const std::string letter = buffer == 0 ? "A" : "B";
    NSColor::Ref letterColor;
    if (hasBuffer) {
        NSColor::lightGrayColor()->setFill();
        NSBezierPath::bezierPathWithRoundedRect(NSMakeRect(0, 0, 26, 16), 3, 3)->fill();
        letterColor = NSColor::darkGrayColor();
    } else {
        NSColor::grayColor()->setStroke();
        // Insetting by half a point puts a one-point line wholly inside the 26 by 16 image instead
        // of cutting off its outer half.
        NSBezierPath::bezierPathWithRoundedRect(NSMakeRect(0.5, 0.5, 25, 15), 3, 3)->stroke();
        letterColor = NSColor::lightGrayColor();
    }
    const NSStringAttributes a = symbolAttributes(18, letterColor);
    // The measured width centres the letter on x = 12.5: a letter 11 wide starts at 7. The
    // negative y lowers it into the plate.
    NSStringDrawAtPoint(letter, {12.5 - NSStringSize(letter, a).width / 2, -1.5}, a);
    image->unlockFocus();
    return image;
}

std::shared_ptr<NSAppearance> ComQuenlarFxCGRUtils::appearance() {
    return NSAppearance::appearanceNamed(NSAppearanceNameVibrantDark);
}

std::shared_ptr<NSColor> ComQuenlarFxCGRUtils::panelBoundsLineColor() { return NSColor::colorWithCalibratedWhite(0.2, 1); }

std::shared_ptr<NSColorSpace> ComQuenlarFxCGRUtils::colorSpaceNamed(const std::optional<CGRColorSpace>& space) {
    // An absent name and names other than sRGB both fall back to generic RGB.
    return space && *space == kCGRSRGBColorSpace ? NSColorSpace::sRGBColorSpace() : NSColorSpace::genericRGBColorSpace();
}

std::shared_ptr<NSColor> ComQuenlarFxCGRUtils::colorWithCGRColor(CGRColor c, const std::optional<CGRColorSpace>& space) {
    // The components are handed over unconverted, alpha last; the space only says how to read
    // them.
    const double k[4] = {c.red, c.green, c.blue, c.alpha};
    return NSColor::colorWithColorSpace(colorSpaceNamed(space), k, 4);
}
