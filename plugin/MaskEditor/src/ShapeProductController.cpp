/*
 * Decides, per product and shape mode, which shapes, feature sets, messages and transforms the
 * mask editor works with. The functions keep no state here: they branch on the product traits and
 * the mode string, and read or change shapes through the shape manager they are given. For the
 * full WBLE product the three modes form a chain, in which the surface follows the track shape and
 * the mask follows the surface. Entering surface mode fits an unplaced surface to the track shape.
 */
#include "maskeditor/ShapeProductController.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "effect/BaseEffect.h"
#include "maskeditor/ShapeManager.h"
#include "misc/Log.h"

namespace {

using Shapes = ComQuenlarFxShapeProductController::Shapes;
using maskeditor::kModeAdjustProjection;
using maskeditor::kModeProjectionMask;
using maskeditor::kModeTrackShape;

// Features that are not listed stay absent instead of being stored as false. The composition mode
// is the exception to the boolean entries, as it is stored as an integer.
fnd::Dictionary features(std::initializer_list<const char*> keys, bool compositionMode = false) {
  fnd::Dictionary d;
  for (const char* k : keys) d[k] = fnd::Value(true);
  if (compositionMode) d["featureMaskCompositionMode"] = fnd::Value(std::int64_t(2));
  return d;
}

const char* linkFeature(const ComQuenlarFxProductTraits& e) {
  return e.hasTransformTypeParameter ? "featureLinkApplyUserSpecified" : "featureLinkApplyHomography";
}

fnd::Dictionary withText(fnd::Dictionary d, const ComQuenlarFxProductTraits& e) {
  if (e.shapeTextEditor) d["featureAllowShapeText"] = fnd::Value(true);
  return d;
}

fnd::Dictionary hjozSet() { return features({"featureTrackFennick", "featureLinkApplyHomography", "featureRotationHandleDown"}); }
fnd::Dictionary trackSet() { return features({"featureTrackFennick", "featureLinkApplyHomography"}); }
fnd::Dictionary plainMaskSet() { return features({"featureMask", "featureUserTransform"}, true); }
fnd::Dictionary qvraSet(const ComQuenlarFxProductTraits& e) {
  return features({"featureTrackFennick", linkFeature(e), "featureMask", "featureUserTransform"}, true);
}
// Differs from qvraSet only in leaving out the composition mode entry.
fnd::Dictionary gradingSet(const ComQuenlarFxProductTraits& e) {
  return features({"featureTrackFennick", linkFeature(e), "featureMask", "featureUserTransform"});
}
fnd::Dictionary surfaceSet(const ComQuenlarFxProductTraits& e) {
  return withText(features({"featureLinkApplyUserSpecified", "featureProjection", "featureMask"}), e);
}
fnd::Dictionary surfaceMaskSet() {
  return features({"featureLinkApplyHomography", "featureMask", "featureUserTransform"}, true);
}

bool isProjection(const std::shared_ptr<ComQuenlarFxShape>& s) {
  return dynamic_cast<const ComQuenlarFxProjectionShape*>(s.get()) != nullptr;
}

bool isMode(const std::optional<std::string>& mode, const char* name) { return mode && *mode == name; }

// When a mode holds several shapes, the last one in the manager's list counts. The result is null
// for an empty mode, so callers have to check it.
std::shared_ptr<ComQuenlarFxShape> lastInMode(const ComQuenlarFxShapeManager& m, const char* mode) {
  auto shapes = m.shapesInMode(std::string(mode));
  return shapes.empty() ? nullptr : shapes.back();
}

std::shared_ptr<ComQuenlarFxShape> rect(double x, double y, double w, double h, fnd::Dictionary f) {
  auto s = ComQuenlarFxRoundedRectangleShape::initWithBounds({{x, y}, {w, h}});
  if (s) s->setFeatures(f);
  return s;
}

}  // namespace

// A null effect yields default traits, so callers need no check of their own. The transform type
// flag is set as soon as one parameter carries the tag, and it steers linkFeature.
ComQuenlarFxProductTraits ComQuenlarFxProductTraits::of(const ComQuenlarFxBaseEffect* effect) {
  ComQuenlarFxProductTraits t;
  if (!effect) return t;
  t.product = effect->currentProduct();
  t.simpleLayerTracker = effect->containsTag("simpleLayerTracker");
  t.shapeTextEditor = effect->containsTag("ShapeTextEditor");
  t.hasTransformTypeParameter = !effect->parametersWithTag("TransformType").empty();
  return t;
}

std::optional<std::string> ComQuenlarFxShapeProductController::defaultModeForEffect(const ComQuenlarFxProductTraits& e) {
  if (e.isWBLEFull()) return std::string(kModeTrackShape);
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> ComQuenlarFxShapeProductController::modeControllerMenuForEffect(
    const ComQuenlarFxProductTraits& e) {
  if (!e.isWBLEFull()) return {};
  return {{"3. Mask", kModeProjectionMask}, {"-", ""}, {"2. Surface", kModeAdjustProjection}, {"-", ""},
          {"1. Track", kModeTrackShape}};
}

Shapes ComQuenlarFxShapeProductController::defaultShapesForEffect(const ComQuenlarFxProductTraits& e, double width,
                                                                  double height) {
  // Shapes are laid out with a height of 1 and a width equal to the aspect ratio. At 1920 by 1080
  // the ratio is about 1.78, so the 0.3/0.4 rectangle starts at x = 0.53 and is 0.71 wide, which
  // centres it. A height of zero falls back to a ratio of 1.
  const double a = height > 0 ? width / height : 1.0;
  std::shared_ptr<ComQuenlarFxShape> s;
  const std::string& p = e.product;
  if (p == "HJOZ") {
    s = rect(0.3 * a, 0.3, 0.4 * a, 0.4, hjozSet());
  } else if (e.isWBLE() && e.simpleLayerTracker) {
    s = rect(0.1 * a, 0.1, 0.8 * a, 0.8, withText(trackSet(), e));
  } else if (e.isWBLE()) {
    // Four coinciding corners enclose no area. globalPropertyChanged takes a surface without width
    // or height as not yet placed and moves its corners onto the track shape.
    const NSPoint corners[4] = {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}};
    const double zero = 0;
    s = ComQuenlarFxProjectionShape::initWithPoints(corners, &zero);
    if (s) {
      s->setMode(kModeAdjustProjection);
      s->setFeatures(surfaceSet(e));
    }
  } else if (p == "QVRA") {
    s = rect(0.1 * a, 0.1, 0.8 * a, 0.8, qvraSet(e));
  } else if (p == "ZEHY" || p == "FUPO") {
    s = rect(0.3 * a, 0.3, 0.4 * a, 0.4,
             features({"featureTrackFennick", "featureMask", "featureUserTransform", "featureLinkApplyHomography"}));
  } else {
    s = rect(0.1 * a, 0.1, 0.8 * a, 0.8, plainMaskSet());
  }
  // A failed creation gives an empty list, not a list holding a null shape.
  if (!s) return {};
  return {s};
}

Shapes ComQuenlarFxShapeProductController::shapesFromArchive(const Shapes* shapes, const ComQuenlarFxProductTraits& e) {
  if (!shapes) return {};
  Shapes out;
  const std::string& p = e.product;
  // Shapes of these products pass through with their stored features and version; only null
  // entries are dropped.
  const bool unchanged = p == "HJOZ" || p == "WBLE" || p == "ZEHY" || p == "FUPO";
  for (const auto& s : *shapes) {
    if (!s) continue;
    // Version 1 shapes get the feature set of the product and are raised to version 2, so loading
    // them again leaves them alone. The shapes are changed in place, and the returned list holds
    // the same objects.
    if (!unchanged && s->version() == 1) {
      s->setFeatures(p == "QVRA" ? qvraSet(e) : plainMaskSet());
      s->setVersion(2);
    }
    out.push_back(s);
  }
  return out;
}

fnd::Dictionary ComQuenlarFxShapeProductController::featureSetForAdding(const ComQuenlarFxProductTraits& e,
                                                                       const std::optional<std::string>& mode) {
  const std::string& p = e.product;
  if (p == "HJOZ") return hjozSet();
  if (p == "FUPO" || p == "ZEHY") return gradingSet(e);
  if (p == "QVRA") return qvraSet(e);
  if (e.isWBLE() && e.simpleLayerTracker) return withText(trackSet(), e);
  // Must come after the simple layer tracker test, which is also a WBLE case but ignores the mode.
  // With no mode, or an unknown one, the shape gets no features.
  if (e.isWBLE()) {
    if (isMode(mode, kModeTrackShape)) return trackSet();
    if (isMode(mode, kModeAdjustProjection)) return surfaceSet(e);
    if (isMode(mode, kModeProjectionMask)) return surfaceMaskSet();
    return {};
  }
  return plainMaskSet();
}

// Returns the shapes that may be added, already prepared for the mode, or an empty list when they
// are refused. The reason goes to error if the caller passed one, and it is cleared first so that
// an old message can't linger.
Shapes ComQuenlarFxShapeProductController::allowAddShapes(const Shapes& shapes, ComQuenlarFxShapeManager& manager,
                                                          const std::optional<std::string>& mode, std::string* error) {
  if (error) error->clear();
  const auto e = manager.traits();
  const std::string& p = e.product;
  // A mixed list has anyProjection true and allProjection false, so it is refused in track, mask
  // and surface mode alike. For an empty list the two are false and true, so neither test refuses
  // it.
  const bool anyProjection = std::any_of(shapes.begin(), shapes.end(), isProjection);
  const bool allProjection = std::all_of(shapes.begin(), shapes.end(), isProjection);
  bool accepted = !anyProjection;
  bool versionTwo = false;
  std::string refusal = "Only pasting of non Surface shapes is allowed.";
  if (p == "FUPO" || p == "QVRA" || p == "ZEHY") {
    refusal = "In Mask Mode only pasting of non Surface shapes is allowed.";
    versionTwo = true;
  } else if (e.isWBLEFull()) {
    if (isMode(mode, kModeTrackShape)) {
      refusal = "In Track Mode only pasting of non Surface shapes is allowed.";
    } else if (isMode(mode, kModeAdjustProjection)) {
      accepted = allProjection;
      refusal = "In Surface Mode only pasting of Surface shapes is allowed.";
    } else if (isMode(mode, kModeProjectionMask)) {
      refusal = "In Mask Mode only pasting of non Surface shapes is allowed.";
    } else {
      return {};  // no other mode takes shapes, and says nothing
    }
  } else if (p != "HJOZ" && !e.isWBLE()) {
    versionTwo = true;
  }
  // This has to precede the removal below, so that a refused paste leaves the existing shapes of
  // the mode untouched.
  if (!accepted) {
    if (error) *error = refusal;
    return {};
  }
  // Adding always replaces the shapes of the mode.
  manager.removeShapesInArray(manager.shapesInMode(mode));
  // The set follows the target mode, not the origin of the shape: one copied in track mode and
  // pasted in mask mode of the full WBLE product receives surfaceMaskSet.
  const fnd::Dictionary set = featureSetForAdding(e, mode);
  for (const auto& s : shapes) {
    s->setFeatures(set);
    // Marking the shape as version 2 keeps shapesFromArchive from assigning features again for the
    // products it upgrades.
    if (versionTwo) s->setVersion(2);
  }
  return shapes;
}

// Returns the subset that may be deleted, which is either the whole list or nothing. Surfaces
// can't be deleted, since surface mode falls through to the empty result, and neither can shapes
// of products other than WBLE.
Shapes ComQuenlarFxShapeProductController::allowDeleteShapes(const Shapes& shapes, const ComQuenlarFxShapeManager& m,
                                                             const std::optional<std::string>& mode) {
  const auto e = m.traits();
  if (e.isWBLE() && (isMode(mode, kModeTrackShape) || isMode(mode, kModeProjectionMask))) return shapes;
  return {};
}

// An empty string means there is nothing to tell the user. The track and mask hints depend on the
// tool and on the mode being empty, while the surface hint depends only on whether the surface has
// been placed.
std::string ComQuenlarFxShapeProductController::userMessageForShapeManager(const ComQuenlarFxShapeManager& m,
                                                                          const std::optional<std::string>& mode,
                                                                          int tool) {
  const auto e = m.traits();
  if (!e.isWBLE()) return {};
  if (isMode(mode, kModeTrackShape) && tool == 1 && m.shapesInMode(mode).empty())
    return "Please create a shape for tracking\nand track motion.";
  if (isMode(mode, kModeAdjustProjection)) {
    auto surface = lastInMode(m, kModeAdjustProjection);
    // A missing surface gets a zero rectangle and so leads to the same message as one that is
    // still unplaced.
    const NSRect b = surface ? surface->boundsAtTime(0) : NSRect{};
    if (b.size.width <= 0 || b.size.height <= 0)
      return "Please switch to 'Track' mode first, create\na shape for tracking, and track motion.";
  }
  if (isMode(mode, kModeProjectionMask) && tool == 1 && m.shapesInMode(mode).empty())
    return "Optionally create a shape for masking. You can control and\n animate the mask via the parameters in the "
           "effect panel.";
  return {};
}

bool ComQuenlarFxShapeProductController::disableRenderingDuringShapeEditingForEffect(const ComQuenlarFxProductTraits& e) {
  return !e.isWBLEFull();
}

fnd::Value ComQuenlarFxShapeProductController::defaultShapeTrackerPropertyForKey(const std::string& key,
                                                                                 const ComQuenlarFxProductTraits& e) {
  // The conditional applies to the whole "or" expression, so HJOZ and the full WBLE product give 1
  // and the others 0.
  if (key == "trackModel") return fnd::Value(std::int64_t(e.product == "HJOZ" || e.isWBLEFull() ? 1 : 0));
  if (key == "trackQuality") return fnd::Value(std::int64_t(1));
  if (key == "driftCompensation") return fnd::Value(std::int64_t(0));
  DXLOG("Unexpected property key: " + key);
  return {};
}

HGTransformPtr ComQuenlarFxShapeProductController::externalTransformForShape(const ComQuenlarFxShape* shape,
                                                                             ComQuenlarFxShapeManager& manager,
                                                                             const TTime& time) {
  const auto e = manager.traits();
  const std::string& p = e.product;
  std::optional<std::string> mode = manager.currentShapeMode();
  // The mode of the shape wins over the current one, so a shape gets the transform of its own mode
  // even while another mode is active. An empty mode string becomes no mode, which for WBLE ends
  // in the manager's track transform.
  if (shape) mode = shape->mode().empty() ? std::nullopt : std::optional<std::string>(shape->mode());
  HGTransformPtr t;
  if (p == "HJOZ" || p == "FUPO" || p == "QVRA" || p == "ZEHY") {
    t = manager.trackTransformAtTime(time);
  } else if (e.isWBLE()) {
    if (isMode(mode, kModeAdjustProjection)) {
      // The surface follows the last track shape directly; the manager's track transform serves
      // only when there is none.
      auto track = lastInMode(manager, kModeTrackShape);
      t = track ? track->totalTransformAtTime(time.frame) : manager.trackTransformAtTime(time);
    } else if (isMode(mode, kModeProjectionMask)) {
      auto surface = lastInMode(manager, kModeAdjustProjection);
      // Without a surface the mask has nothing to follow, and the null result is replaced by the
      // default transform at the end.
      t = surface ? surface->externalTransformAtTime(time.frame) : nullptr;
    } else {
      t = manager.trackTransformAtTime(time);
    }
  }
  return t ? t : ComQuenlarFxHGTransform::transform();
}

HGTransformPtr ComQuenlarFxShapeProductController::transformForShapeManager(ComQuenlarFxShapeManager& manager,
                                                                            double frame) {
  TTime t;
  t.frame = frame;
  // Passing no shape makes the manager's current mode decide which transform is used.
  return externalTransformForShape(nullptr, manager, t);
}

std::vector<NSPoint> ComQuenlarFxShapeProductController::surfaceCornersForTrackShape(const ComQuenlarFxShape& track,
                                                                                     double frame) {
  std::vector<NSPoint> nodes;
  for (const ShapeHandle& h : track.handlesAtTime(frame))
    if (h.part >= 16 && h.part % 4 == 0) nodes.push_back(h.point);
  if (nodes.size() == 4) {
    double cx = 0, cy = 0;
    for (const NSPoint& p : nodes) cx += p.x / 4, cy += p.y / 4;
    // Sorted by angle around the centroid; equal angles keep all four points (a stable sort, not a
    // keyed map that would collapse them).
    std::vector<std::pair<double, NSPoint>> byAngle;
    // With x passed first, the angle is measured from the positive y axis towards positive x. For
    // a square around the centroid, (-1, -1) gives -135 degrees, (-1, 1) gives -45, (1, 1) gives
    // 45 and (1, -1) gives 135.
    for (const NSPoint& p : nodes) byAngle.push_back({std::atan2(p.x - cx, p.y - cy), p});
    std::stable_sort(byAngle.begin(), byAngle.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Starting at the second entry turns that order into (-1, 1), (1, 1), (1, -1), (-1, -1), the
    // same corner order as the bounding box fallback. The surface handles are assigned by index,
    // so both paths have to agree.
    return {byAngle[1].second, byAngle[2].second, byAngle[3].second, byAngle[0].second};
  }
  const NSRect b = track.boundsAtTime(frame);
  const double x = b.origin.x, y = b.origin.y, w = b.size.width, h = b.size.height;
  return {{x, y + h}, {x + w, y + h}, {x + w, y}, {x, y}};
}

void ComQuenlarFxShapeProductController::globalPropertyChanged(const fnd::Dictionary& info,
                                                               ComQuenlarFxShapeManager& manager) {
  const auto e = manager.traits();
  if (!e.isWBLEFull()) return;
  auto it = info.find("shapeModeChanged");
  // Only a switch into surface mode matters here; notices about other properties or modes are
  // ignored.
  if (it == info.end() || it->second.stringValue() != kModeAdjustProjection) return;
  if (manager.shapeTool() != maskeditor::kToolArrow) manager.setTool(maskeditor::kToolArrow);
  auto surface = lastInMode(manager, kModeAdjustProjection);
  if (!surface) {
    DXLOG("No projection shape found");
    return;
  }
  // The corners are fitted once. Without this test, each return to surface mode would overwrite a
  // surface that was already placed.
  const NSRect b = surface->boundsAtTime(0);
  if (b.size.width > 0 && b.size.height > 0) return;  // placed before
  surface->setSelected(true);
  auto track = lastInMode(manager, kModeTrackShape);
  auto* projection = dynamic_cast<ComQuenlarFxProjectionShape*>(surface.get());
  // With no track shape the surface stays unplaced, so the next switch into surface mode tries
  // again, and userMessageForShapeManager keeps asking for a track shape until then.
  if (!track || !projection) return;
  const double frame = manager.currentFrame();
  const auto corners = surfaceCornersForTrackShape(*track, frame);
  // Corner 0 goes to handle 16, corner 1 to 20, corner 2 to 24 and corner 3 to 28, all at the
  // current frame.
  for (size_t i = 0; i < corners.size(); ++i) projection->moveHandle(16 + 4 * std::int32_t(i), corners[i], frame);
  surface->setUserTransform(ComQuenlarFxHGTransform(), frame);
  manager.setDirty();
}
