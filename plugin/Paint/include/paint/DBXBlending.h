// The twelve layer blend modes: names, the Core Image compositing filter behind each, and the blend of
// a masked image over a background. Mode 0 ("Inherited") is resolved by the caller first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "appkit/NSMenu.h"
#include "coreimage/CoreImage.h"

class ComQuenlarFxDBXBlending {
public:
    static std::optional<std::string> nameForBlendMode(std::int64_t mode);
    // None for 0 and outside 1 … 11.
    static CIFilterRef filterForBlendMode(std::int64_t mode);
    // The image, masked so that where the mask is 0 the mode's neutral colour shows, blended over the
    // background and cropped to the union of both extents. None for an unresolved or invalid mode.
    static CIImageRef blendImage(const CIImageRef& image, const CIImageRef& background, const CIImageRef& mask,
                                 std::int64_t mode);
    // The mode numbers in the order the blend menu lists them, 0 first.
    static const std::int64_t* menuOrder(std::size_t* count);
    // A new pop-up menu "Blend Menu": items tagged with their mode, "Inherited" then a separator first.
    static NSMenu::Ref blendMenu();
};
