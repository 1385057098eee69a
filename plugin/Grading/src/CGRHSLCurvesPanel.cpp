// The HSL curves' plot backgrounds: each curve's axes pictured in the colours they stand for.
#include <cmath>

#include "appkit/NSBezierPath.h"
#include "appkit/NSColor.h"
#include "appkit/NSImage.h"
#include "grading/CGRHSLCurvesEffect.h"
#include "grading/CGRLog.h"
#include "grading/CGRUtils.h"

namespace {

using Space = std::optional<CGRColorSpace>;

// The colours are built for the given space, and alpha sets how strongly the hues cover what lies
// beneath.
std::shared_ptr<NSGradient> spectrum(const Space& space, double alpha) {
    std::vector<NSColor::Ref> colors;
    for (const CGRColorObject& c : ComQuenlarFxCGRUtils::colorSpectrumGradientWithColorSpace(space, alpha))
        colors.push_back(ComQuenlarFxCGRUtils::colorWithCGRColor(*c.cgrColor(), c.colorSpace));
    return NSGradient::gradientWithColors(colors);
}

std::shared_ptr<NSGradient> ramp(CGRColor from, CGRColor to, const Space& space) {
    return NSGradient::gradientWithColors(
        {ComQuenlarFxCGRUtils::colorWithCGRColor(from, space), ComQuenlarFxCGRUtils::colorWithCGRColor(to, space)});
}

void fill(CGRColor c, const NSRect& r, const Space& space) {
    ComQuenlarFxCGRUtils::colorWithCGRColor(c, space)->setFill();
    NSBezierPath::fillRect(r);
}

// The reddish purple the saturation pictures fade towards.
const CGRColor kSaturated = CGRColorMake(0.4f, 0.1f, 0.2f, 1);

// Paints into whatever has the drawing focus, so the caller must have locked it on an image. A key
// without a branch here paints nothing.
void drawBackground(const std::string& key, const NSRect& all, const Space& space) {
    const double w = all.size.width, h = all.size.height;
    if (key == "hueHueChannel") {
        spectrum(space, 0.6)->drawInRect(all, 0);
    } else if (key == "hueSatChannel") {
        fill(CGRColorMake(1.0f / 3, 1.0f / 3, 1.0f / 3, 1), all, space);
        // The hues fade in towards the top.
        for (double y = 0; y < h; y += 2) spectrum(space, std::pow((y + 2) / h, 1.6))->drawInRect(NSMakeRect(0, y, w, 2), 0);
    } else if (key == "lumSatChannel") {
        for (double y = 0; y < h; y += 1) {
            // The right end of each row is mixed anew, with a weight from 1/h in the bottom row to
            // 1 in the top one, while the left end stays black.
            const CGRColor top = ComQuenlarFxCGRUtils::mixColor(CGRColorMake(1, 1, 1, 1), kSaturated, (y + 1) / h);
            ramp(CGRColorMake(0, 0, 0, 1), top, space)->drawInRect(NSMakeRect(0, y, w, 1), 0);
        }
    } else if (key == "satSatChannel") {
        fill(CGRColorMake(0.5f, 0.5f, 0.5f, 1), all, space);
        auto g = ramp(CGRColorMake(0.4f, 0.4f, 0.4f, 0), kSaturated, space);
        g->drawInRect(all, 0);
        // The second pass runs bottom to top over the first, which ran left to right. Both start
        // transparent, so the grey ground shows most at the bottom left.
        g->drawInRect(all, 90);
    } else if (key == "lumLumChannel") {
        auto g = ramp(CGRColorMake(0, 0, 0, 0), CGRColorMake(1, 1, 1, 0.74f), space);
        g->drawInRect(all, 0);
        // Two passes at alpha 0.74 meet at the top right, where they cover 1 - 0.26 * 0.26, about
        // 0.93. No ground is filled, so the opposite corner stays transparent.
        g->drawInRect(all, 90);
    }
}

}  // namespace

// Keeps one picture per channel and reuses it while the requested size stays the same; a new size
// replaces it. Only the size of the bounds matters, since the picture is drawn from the origin 0,
// 0.
std::shared_ptr<NSImage> ComQuenlarFxCGRHSLCurvesEffect::getCurveBackgroundForChannel(const std::string* channelKey,
                                                                                     const CGRRect& bounds) {
    if (!channelKey) {
        CGR_LOG("channelKey = nil");
        return nullptr;
    }
    const NSSize size{bounds.size.width, bounds.size.height};
    auto cached = chachedCurveBackgrounds.find(*channelKey);
    if (cached != chachedCurveBackgrounds.end() && cached->second->size() == size) return cached->second;
    // A plot without area has no picture (the image could not hold one).
    if (!(size.width > 0 && size.height > 0) || size.width > 16384 || size.height > 16384) {
        CGR_LOG("image = nil");
        return nullptr;
    }
    auto image = NSImage::imageWithSize(size);
    image->lockFocus();
    drawBackground(*channelKey, {{0, 0}, size}, colorSpace());
    image->unlockFocus();
    chachedCurveBackgrounds[*channelKey] = image;
    return image;
}

// An inactive curve gets no background at all. The picture goes first so that what the base class
// draws lies on top, and when there is no picture the base class still draws.
void ComQuenlarFxCGRHSLCurvesEffect::drawBackgroundForCurve(ComQuenlarFxCGRCurve& curve, bool active,
                                                            const CGRRect& bounds) {
    if (!active) return;
    if (auto image = getCurveBackgroundForChannel(&curve.channelKey(), bounds))
        image->drawInRect(NSMakeRect(bounds.origin.x, bounds.origin.y, bounds.size.width, bounds.size.height));
    ComQuenlarFxCGRCurvesEffect::drawBackgroundForCurve(curve, active, bounds);
}
