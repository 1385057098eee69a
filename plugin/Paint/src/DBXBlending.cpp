/*
 * Maps blend mode numbers 0 to 11 to display names and Core Image filters, builds the menu for
 * choosing one, and blends an image over a background. One table indexed by mode number serves all
 * three, while a separate list sets the menu order.
 */
#include "paint/DBXBlending.h"

#include <exception>

#include "misc/Log.h"

namespace {

struct Mode {
    const char* name;
    const char* filter;
};

// The row index is the mode number, so moving a row changes what existing numbers mean. To reorder
// the menu, edit kMenuOrder instead.
constexpr Mode kModes[12] = {
    {"Inherited", nullptr},
    {"Source Over", "CISourceOverCompositing"},
    {"Add", "CIAdditionCompositing"},
    {"Lighten", "CILightenBlendMode"},
    {"Darken", "CIDarkenBlendMode"},
    {"Screen", "CIScreenBlendMode"},
    {"Difference", "CIDifferenceBlendMode"},
    {"Color Dodge", "CIColorDodgeBlendMode"},
    {"Color Burn", "CIColorBurnBlendMode"},
    {"Subtract", "CISubtractBlendMode"},
    {"Maximum", "CIMaximumCompositing"},
    {"Minimum", "CIMinimumCompositing"},
};

constexpr std::int64_t kMinimum = 11;
constexpr std::int64_t kMenuOrder[] = {0, 1, 2, 9, 3, 4, 5, 6, 7, 8, 10, 11};

CGRect extentOf(const CIImageRef& image) { return image ? image->extent() : CGRectNull; }

}  // namespace

std::optional<std::string> ComQuenlarFxDBXBlending::nameForBlendMode(std::int64_t mode) {
    if (mode < 0 || mode > 11) return std::nullopt;
    return std::string(kModes[mode].name);
}

// The range starts at 1 because mode 0, "Inherited", has no filter. The caller has to resolve
// inheritance first, or blendImage returns null.
CIFilterRef ComQuenlarFxDBXBlending::filterForBlendMode(std::int64_t mode) {
    if (mode < 1 || mode > 11) return nullptr;
    try {
        return CIFilter::filterWithName(kModes[mode].filter);
    } catch (const std::exception& e) {
        DXLOG(e.what());
        return nullptr;
    }
}

CIImageRef ComQuenlarFxDBXBlending::blendImage(const CIImageRef& image, const CIImageRef& background,
                                               const CIImageRef& mask, std::int64_t mode) {
    CIFilterRef blend = filterForBlendMode(mode);
    if (!blend || !image) return nullptr;
    const CGRect imageExtent = extentOf(image), backgroundExtent = extentOf(background);
    // Where the mask is 0 the neutral colour shows, which leaves the background unchanged under the mode.
    const CIColor neutral = mode == kMinimum ? CIColor(1, 1, 1, 1) : CIColor(0, 0, 0, 0);
    // A colour image is infinite, hence the crop. For Minimum the neutral is white, as min(1, b) =
    // b; for Maximum it is clear black, as max(0, b) = b.
    CIImageRef neutralImage = CIImage::imageWithColor(neutral)->imageByCroppingToRect(imageExtent);
    CIImageRef masked = image;
    if (mask)
        masked = image->imageByApplyingFilter("CIBlendWithMask",
                                              {{kCIInputBackgroundImageKey, neutralImage}, {kCIInputMaskImageKey, mask}});
    blend->setValue(masked, kCIInputImageKey);
    blend->setValue(background ? background : CIImage::emptyImage(), kCIInputBackgroundImageKey);
    CIImageRef out = blend->outputImage();
    // A missing background has a null extent, and the union is then just the image's extent.
    return out ? out->imageByCroppingToRect(CGRectUnion(imageExtent, backgroundExtent)) : nullptr;
}

const std::int64_t* ComQuenlarFxDBXBlending::menuOrder(std::size_t* count) {
    if (count) *count = std::size(kMenuOrder);
    return kMenuOrder;
}

NSMenu::Ref ComQuenlarFxDBXBlending::blendMenu() {
    auto menu = std::make_shared<NSMenu>("Blend Menu");
    menu->setAutoenablesItems(false);
    // The tag carries the mode because position does not: after the separator and the reordering,
    // Subtract sits at index 4 but has tag 9.
    for (std::int64_t mode : kMenuOrder) {
        NSMenuItem::Ref item = menu->addItemWithTitle(kModes[mode].name, "", "");
        item->setTag(NSInteger(mode));
        if (mode == 0) menu->addItem(NSMenuItem::separatorItem());
    }
    return menu;
}
