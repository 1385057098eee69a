// The per-product rules of the mask editor: default shapes and modes, feature sets, what may be
// added or deleted, hints, external transforms and tracker defaults. Stateless; every answer follows
// from the product code, the effect's tags and parameters and the document's contents.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/value.h"
#include "misc/Utilities.h"
#include "osc/HGTransform.h"
#include "osc/Shape.h"

class ComQuenlarFxBaseEffect;
class ComQuenlarFxShapeManager;

// What the rules read of an effect; taken from the live effect, or given directly.
struct ComQuenlarFxProductTraits {
  std::string product;           // four-letter code
  bool simpleLayerTracker = false;
  bool shapeTextEditor = false;
  bool hasTransformTypeParameter = false;
  static ComQuenlarFxProductTraits of(const ComQuenlarFxBaseEffect* effect);
  bool isWBLE() const { return product == "WBLE"; }
  bool isWBLEFull() const { return isWBLE() && !simpleLayerTracker; }
  // The products whose documents track shapes (and so have a tracking controller).
  bool hasShapeTracking() const {
    return product == "QVRA" || product == "WBLE" || product == "HJOZ" || product == "ZEHY" || product == "FUPO";
  }
};

class ComQuenlarFxShapeProductController {
 public:
  using Shapes = std::vector<std::shared_ptr<ComQuenlarFxShape>>;

  static std::optional<std::string> defaultModeForEffect(const ComQuenlarFxProductTraits& effect);
  // The mode switcher's items as (title, represented mode) pairs, "-" titles for separators.
  static std::vector<std::pair<std::string, std::string>> modeControllerMenuForEffect(
      const ComQuenlarFxProductTraits& effect);
  // Exactly one shape, in shape space of a frame of the size.
  static Shapes defaultShapesForEffect(const ComQuenlarFxProductTraits& effect, double width, double height);
  static Shapes shapesFromArchive(const Shapes* shapes, const ComQuenlarFxProductTraits& effect);
  static fnd::Dictionary featureSetForAdding(const ComQuenlarFxProductTraits& effect,
                                             const std::optional<std::string>& mode);
  // The shapes to add (the mode's shapes were removed first), or none with the refusal message.
  static Shapes allowAddShapes(const Shapes& shapes, ComQuenlarFxShapeManager& manager,
                               const std::optional<std::string>& mode, std::string* error);
  static Shapes allowDeleteShapes(const Shapes& shapes, const ComQuenlarFxShapeManager& manager,
                                  const std::optional<std::string>& mode);
  // Empty for no message.
  static std::string userMessageForShapeManager(const ComQuenlarFxShapeManager& manager,
                                                const std::optional<std::string>& mode, int tool);
  static bool disableRenderingDuringShapeEditingForEffect(const ComQuenlarFxProductTraits& effect);
  // 1, 0 or 0 for "trackModel", "trackQuality", "driftCompensation"; null (logged) otherwise.
  static fnd::Value defaultShapeTrackerPropertyForKey(const std::string& key, const ComQuenlarFxProductTraits& effect);
  // Never null: the identity stands in for every missing transform.
  static HGTransformPtr externalTransformForShape(const ComQuenlarFxShape* shape, ComQuenlarFxShapeManager& manager,
                                                  const TTime& time);
  static HGTransformPtr transformForShapeManager(ComQuenlarFxShapeManager& manager, double frame);
  static void globalPropertyChanged(const fnd::Dictionary& info, ComQuenlarFxShapeManager& manager);
  // The four surface corners from a track shape's handles (node parts 16 + 4i) or bounds.
  static std::vector<NSPoint> surfaceCornersForTrackShape(const ComQuenlarFxShape& track, double frame);
};
