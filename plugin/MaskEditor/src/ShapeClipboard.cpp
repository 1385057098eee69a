/*
 * Moves mask shapes and tracking data between a shape document and the pasteboard, track-data
 * files and shape property lists, and builds the menus that start these moves. Outgoing track data
 * is first flattened to plain property-list values; incoming track archives are decoded with no
 * classes allowed and checked before the tracking controller gets them. Shapes from every source
 * end in doc_.addShape and a save to the parameter. A pasted shape also has its user transform
 * turned into keyframe records, which are queued on the effect and later written to the host by
 * applyUserTransformKeyframes.
 */
#include "maskeditor/ShapeClipboard.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "appkit/NSAlert.h"
#include "appkit/NSSavePanel.h"
#include "effect/BaseEffect.h"
#include "foundation/archive.h"
#include "foundation/property_list.h"
#include "maskeditor/ShapeTrackingController.h"
#include "misc/Log.h"
#include "misc/Utilities.h"
#include "videoanalysis/VideoReader.h"
#include "osc/Pasteboard.h"

namespace {

using ShapePtr = ComQuenlarFxShapeClipboard::ShapePtr;

// Shape property lists are a few kilobytes; anything near this is not one.
constexpr std::uint64_t kMaxShapeFileBytes = std::uint64_t(4) << 20;
// 72 bytes, the exact size checkTrackData demands of each stored transform.
constexpr std::size_t kTransformBytes = 9 * sizeof(double);

// The only classes the unarchiver may create when a shape is pasted. A shape class that is not
// listed here cannot be pasted.
const fnd::ClassSet& shapeClasses() {
  static const fnd::ClassSet classes = {"ComQuenlarFxShape", "ComQuenlarFxBezierShape",
                                        "ComQuenlarFxRoundedRectangleShape", "ComQuenlarFxProjectionShape",
                                        "ComQuenlarFxHGTransform"};
  return classes;
}

// The stored form always carries the transforms, so track data counts only with some in it.
bool hasTrackTransforms(ComQuenlarFxShapeTrackingControllerBase* tracking) {
  // Null stands for a document without tracking and reads as no data, so callers may pass the
  // controller untested.
  if (!tracking) return false;
  const fnd::Value data = tracking->trackingData();
  const fnd::Dictionary* d = data.dictionary();
  if (!d) return false;
  auto it = d->find("trackTransformations");
  return it != d->end() && it->second.count() > 0;
}

// Track data from outside continues from where the shape is at the playhead.
void takeTrackData(ComQuenlarFxShapeTrackingControllerBase* tracking, const fnd::Dictionary& data) {
  // The tracking pointer must not be null: the fallback branch dereferences it, and every caller
  // tests it first.
  if (auto* controller = dynamic_cast<ComQuenlarFxShapeTrackingController*>(tracking))
    controller->pasteTrackDataFromDict(data);
  else
    tracking->readTrackingData(fnd::Value(data));
}

// Error strings are optional throughout; a null pointer means the caller does not want the reason.
void set(std::string* out, const std::string& text) {
  if (out) *out = text;
}

// The size test comes first because the subtraction would wrap on a shorter string. The match is
// case-sensitive, so "a.TXT" does not end in ".txt".
bool hasSuffix(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// All finite numbers, or none.
std::optional<std::vector<double>> numbers(const fnd::Value& v) {
  const fnd::Array* a = v.array();
  if (!a) return std::nullopt;
  std::vector<double> out;
  for (const fnd::Value& e : *a) {
    // One bad element voids the whole list. Skipping it would shift the later numbers by a place
    // and pair x values with the wrong y values.
    if (!e.isNumber() || e.isBool() || !std::isfinite(e.doubleValue())) return std::nullopt;
    out.push_back(e.doubleValue());
  }
  // An empty array gives an empty list, not nullopt; callers test the length themselves.
  return out;
}

// Each node is a point followed by two handles given as offsets from that point, not as absolute
// positions. A plain corner has zero offsets.
ShapePtr bezier(const std::vector<BezierRecord>& nodes, bool curved) {
  const int linear[3] = {1, 1, 1}, curve[3] = {2, 2, 2};
  return ComQuenlarFxBezierShape::initWithPoints(nodes, curved ? curve : linear, 0);
}

// Rectangles and ovals are Bézier outlines here: four corners, or four arcs of the inscribed ellipse.
ShapePtr boxShape(const fnd::Dictionary& p, const std::string& cls) {
  // The array holds x, y, width and height in that order.
  auto it = p.find("bounds");
  std::optional<std::vector<double>> b = it == p.end() ? std::nullopt : numbers(it->second);
  // The element count is tested before any index is used. numbers() has already turned away NaN,
  // so the comparisons with zero are enough to catch every box without an area.
  if (!b || b->size() != 4 || (*b)[2] <= 0 || (*b)[3] <= 0) {
    DXLOG("Shape bounds missing or empty");
    return nullptr;
  }
  const NSRect r{{(*b)[0], (*b)[1]}, {(*b)[2], (*b)[3]}};
  if (cls == "RoundedRectangleShape") return ComQuenlarFxRoundedRectangleShape::initWithBounds(r);
  // Opposite corners: bounds of 10, 20, 100, 50 give (10, 20) and (110, 70).
  const double x0 = r.origin.x, y0 = r.origin.y, x1 = x0 + r.size.width, y1 = y0 + r.size.height;
  if (cls == "RectangleShape")
    return bezier({{{x0, y0}, {0, 0}, {0, 0}}, {{x1, y0}, {0, 0}, {0, 0}}, {{x1, y1}, {0, 0}, {0, 0}},
                   {{x0, y1}, {0, 0}, {0, 0}}},
                  false);
  // The usual factor for a cubic curve that follows a quarter circle: each handle is k times the
  // radius. For a width of 100 the radius is 50 and kx about 27.6. The nodes sit at the middles of
  // the four sides, each with its incoming handle before its outgoing one, so swapping the pairs
  // would twist the arcs.
  const double k = 0.5522847498, cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
  const double kx = k * r.size.width / 2, ky = k * r.size.height / 2;
  return bezier({{{cx, y0}, {-kx, 0}, {kx, 0}}, {{x1, cy}, {0, -ky}, {0, ky}}, {{cx, y1}, {kx, 0}, {-kx, 0}},
                 {{x0, cy}, {0, ky}, {0, -ky}}},
                true);
}

}  // namespace

ComQuenlarFxShapeClipboard::ComQuenlarFxShapeClipboard(ComQuenlarFxShapeManager& document) : doc_(document) {
  // Done before the handlers exist, so the shape classes are registered by the time a menu action
  // can copy or paste one.
  ComQuenlarFxShape::registerArchiveClasses();
  // The handler names are the link to the menus: they must match, letter for letter, the action
  // strings used in populateContextMenu and defaultShapes. A sender that is no menu item, or an
  // item without a shape, passes null, and then only track data can be copied.
  setActionHandler("copyTrackDataAndShapeToPasteBoard:", [this](NSObject* sender) {
    auto* item = dynamic_cast<NSMenuItem*>(sender);
    copyTrackDataAndShapeToPasteBoard(item ? item->representedObject().objectAs<ComQuenlarFxShape>() : nullptr);
  });
  setActionHandler("pasteShapeFromPasteBoard:", [this](NSObject*) { pasteShapeFromPasteBoard(); });
  setActionHandler("pasteTrackDataFromPasteBoard:", [this](NSObject*) { pasteTrackDataFromPasteBoard(); });
  setActionHandler("pasteTrackDataAndShapeFromPasteBoard:",
                   [this](NSObject*) { pasteTrackDataAndShapeFromPasteBoard(); });
  setActionHandler("setShapeFromDefaultsMenu:",
                   [this](NSObject* sender) { setShapeFromDefaultsMenu(dynamic_cast<NSMenuItem*>(sender)); });
}

// The one way a failure is shown to the user: it is logged, handed to the caller if wanted, and
// shown in an alert that blocks until it is dismissed. It returns nothing, so callers must still
// return false themselves.
void ComQuenlarFxShapeClipboard::refuse(const std::string& title, const std::string& why, std::string* error) const {
  DXLOG(title + ": " + why);
  set(error, why);
  NSAlert::alertWithMessageText(title, "Ok", "", "", why)->runModal();
}

// --- context menu and pasteboard ---

void ComQuenlarFxShapeClipboard::populateContextMenu(NSMenu& menu) {
  // Divides these entries from those already in the menu; an empty menu gets no leading separator.
  if (menu.numberOfItems() > 0) menu.addItem(NSMenuItem::separatorItem());
  const auto shapes = doc_.shapesInCurrentMode();
  auto* tracking = doc_.shapeTrackingController();
  const bool hasTrack = hasTrackTransforms(tracking);

  auto copy = menu.addItemWithTitle("Copy", "copyTrackDataAndShapeToPasteBoard:", "");
  copy->setTarget(this);
  // Copy takes the last shape of the current mode, fixed when the menu is built rather than looked
  // up at the click. With track data but no shapes the item stays enabled and carries no object.
  if (!shapes.empty()) copy->setRepresentedObject(fnd::Value(shapes.back()));
  copy->setEnabled(!shapes.empty() || hasTrack);

  const bool pbTrack = ComQuenlarFxPasteboard::getDataForType(maskeditor::kPbTypeTrackingData).has_value();
  const bool pbShape = ComQuenlarFxPasteboard::getDataForType(maskeditor::kPbTypeShape).has_value();
  auto sub = std::make_shared<NSMenu>("Paste");
  // With automatic enabling on, the menu would work out the states itself and override the
  // setEnabled calls below.
  sub->setAutoenablesItems(false);
  const std::pair<const char*, const char*> entries[] = {{"Track Data", "pasteTrackDataFromPasteBoard:"},
                                                         {"Shape", "pasteShapeFromPasteBoard:"},
                                                         {"Track Data & Shape", "pasteTrackDataAndShapeFromPasteBoard:"}};
  // Paired with entries by index, so both arrays must keep the same order. The combined entry
  // needs both kinds of data.
  const bool enabled[] = {pbTrack, pbShape, pbTrack && pbShape};
  for (int i = 0; i < 3; ++i) {
    auto item = sub->addItemWithTitle(entries[i].first, entries[i].second, "");
    item->setTarget(this);
    item->setEnabled(enabled[i]);
  }
  auto paste = menu.addItemWithTitle("Paste", "", "");
  paste->setSubmenu(sub);
}

void ComQuenlarFxShapeClipboard::copyTrackDataAndShapeToPasteBoard(const ShapePtr& shape) {
  // Either part may be missing. Without transforms and without a shape, nothing is written to the
  // pasteboard at all.
  if (auto* tracking = doc_.shapeTrackingController(); hasTrackTransforms(tracking)) {
    const fnd::Value data = tracking->trackingData();
    {
      // A failed archive is passed over without a message, and the shape is still copied.
      if (auto archive = trackDataArchive(data)) ComQuenlarFxPasteboard::setData(*archive, maskeditor::kPbTypeTrackingData);
    }
  }
  if (shape) shape->copyToPasteBoard();
}

// Missing or unreadable data is only logged; an alert appears just when the document refuses the
// shape and gives a reason.
bool ComQuenlarFxShapeClipboard::pasteShapeFromPasteBoard() {
  const auto data = ComQuenlarFxPasteboard::getDataForType(maskeditor::kPbTypeShape);
  if (!data) {
    DXLOG("No shape data found on pasteboard");
    return false;
  }
  fnd::Error err;
  // The allowed classes include a bare transform, so a successful decode need not be a shape;
  // objectAs turns any other root into null.
  auto shape = fnd::KeyedUnarchiver::unarchivedObjectOfClasses(shapeClasses(), *data, &err).objectAs<ComQuenlarFxShape>();
  if (!shape) {
    DXLOG("Pasted shape unreadable: " + err.localizedDescription());
    return false;
  }
  std::string why;
  if (!doc_.addShape(shape, doc_.currentShapeMode(), &why)) {
    if (!why.empty()) refuse("Could not paste shape", why, nullptr);
    return false;
  }
  // Clearing first leaves the pasted shape as the only selected one.
  doc_.unselectAllShapes();
  shape->setSelected(true);
  // Parameter and keyframe writes are only allowed at a parameter change, so they are queued there.
  if (fnd::Value keys = userTransformKeyframesOf(*shape); !keys.isNull()) {
    // The queued call captures a raw this, and the shared handle goes along with it as its owner.
    // If this object is not held by a shared_ptr, or there is no effect, the keyframes are dropped
    // with a log line while the shape stays pasted.
    ComQuenlarFxBaseEffect* fx = doc_.effect();
    std::shared_ptr<fnd::Object> self = weak_from_this().lock();
    if (fx && self)
      fx->performParamChangedSelector(
          [this](const fnd::Value& k, const fnd::Value&) { applyUserTransformKeyframes(k); }, self, std::move(keys));
    else
      DXLOG("user-transform keyframes: no effect to write them to");
  }
  // Comes after the selection has been changed, so the document sees the final state before it is
  // saved. The paste counts as done even if the keyframes could not be queued.
  doc_.trackShapeSelectionChanges();
  doc_.saveToParameter();
  return true;
}

bool ComQuenlarFxShapeClipboard::pasteTrackDataFromPasteBoard() {
  // A track needs something to move, so an empty mode first tries to take the shape from the
  // pasteboard too. The result is ignored: the track data is applied either way.
  if (doc_.shapesInCurrentMode().empty()) pasteShapeFromPasteBoard();
  auto* tracking = doc_.shapeTrackingController();
  const auto data = ComQuenlarFxPasteboard::getDataForType(maskeditor::kPbTypeTrackingData);
  if (!tracking || !data) return false;
  std::string why;
  const auto dict = trackDataFromArchive(*data, &why);
  if (!dict) {
    refuse("Could not paste track data", why, nullptr);
    return false;
  }
  takeTrackData(tracking, *dict);
  return true;
}

bool ComQuenlarFxShapeClipboard::pasteTrackDataAndShapeFromPasteBoard() {
  auto* tracking = doc_.shapeTrackingController();
  const auto data = ComQuenlarFxPasteboard::getDataForType(maskeditor::kPbTypeTrackingData);
  bool pasted = false;
  // A missing controller or missing track data is passed over in silence; only data that fails to
  // decode or check raises an alert.
  if (tracking && data) {
    std::string why;
    if (const auto dict = trackDataFromArchive(*data, &why)) {
      takeTrackData(tracking, *dict);
      pasted = true;
    } else {
      refuse("Could not paste track data", why, nullptr);
    }
  }
  // The shape paste must stay the left operand. With the order reversed, failed track data would
  // skip the shape, whereas now the shape is pasted anyway and the result is true only if both
  // parts arrived.
  return pasteShapeFromPasteBoard() && pasted;
}

// --- track-data files ---

std::optional<std::string> ComQuenlarFxShapeClipboard::checkTrackData(const fnd::Dictionary& trackData) {
  // The result is the reason for refusal, so nullopt means acceptable. A dictionary without this
  // entry passes, since there is nothing in it to check.
  auto it = trackData.find("trackTransformations");
  if (it == trackData.end()) return std::nullopt;
  const fnd::Dictionary* transforms = it->second.dictionary();
  if (!transforms) return "trackTransformations is not a dictionary";
  // Tested before the walk, so an oversized dictionary is refused without visiting its entries.
  if (transforms->size() > maskeditor::kMaxTrackTransforms)
    return "too many track transforms (" + std::to_string(transforms->size()) + ")";
  for (const auto& [key, value] : *transforms) {
    // Keys are sample numbers. Text keys, NaN and infinity are refused because they name no
    // sample.
    if (!key.isNumber() || !std::isfinite(key.number())) return "a track transform has no sample number";
    // The size must match exactly, so that reading nine doubles from the bytes cannot run past
    // their end.
    if (!value.data() || value.data()->size() != kTransformBytes) return "a track transform is not nine doubles";
  }
  return std::nullopt;
}

// Works down recursively and rebuilds every container, leaving the input unchanged. A transform
// becomes its raw bytes and a time mapper a small dictionary: a frame duration of 1001 at time
// scale 30000 becomes {frameDuration: 1001, timeScale: 30000}.
fnd::Value ComQuenlarFxShapeClipboard::plainTrackData(const fnd::Value& v) {
  if (auto t = v.objectAs<ComQuenlarFxHGTransform>()) return fnd::Value(t->data());
  if (auto m = v.objectAs<ComQuenlarFxEqualDurSampleTimeMapper>())
    return fnd::Value(fnd::dict({{"frameDuration", m->frameDuration()}, {"timeScale", m->timeScale()}}));
  if (auto m = v.objectAs<ComQuenlarFxVariableDurSampleTimeMapper>()) {
    fnd::Array values;
    for (std::int64_t t : m->sampleTimeValues()) values.push_back(fnd::Value(t));
    return fnd::Value(fnd::dict({{"sampleTimeValues", fnd::Value(values)}, {"timeScale", m->timeScale()}}));
  }
  if (const fnd::Dictionary* d = v.dictionary()) {
    fnd::Dictionary out;
    // Entries that flatten to null lose their key altogether instead of being stored as null.
    // Arrays close up in the same way, so later elements move forward.
    for (const auto& [k, value] : *d)
      if (fnd::Value plain = plainTrackData(value); !plain.isNull()) out[k] = plain;
    return fnd::Value(std::move(out));
  }
  if (const fnd::Array* a = v.array()) {
    fnd::Array out;
    for (const auto& value : *a)
      if (fnd::Value plain = plainTrackData(value); !plain.isNull()) out.push_back(plain);
    return fnd::Value(std::move(out));
  }
  // Any object not handled above becomes null, which makes the enclosing container drop it.
  // Numbers, strings and data pass through as they are.
  return v.objectAs<fnd::Object>() ? fnd::Value() : v;
}

std::optional<fnd::Data> ComQuenlarFxShapeClipboard::trackDataArchive(const fnd::Value& objects, std::string* error) {
  // Flattening is required, not just tidy: trackDataFromArchive allows no classes, so an archive
  // that still held an object could not be pasted.
  const fnd::Value trackData = plainTrackData(objects);
  if (!trackData.dictionary()) {
    set(error, "track data is not a dictionary");
    return std::nullopt;
  }
  fnd::Error err;
  auto data = fnd::KeyedArchiver::archivedDataWithRootObject(trackData, &err);
  if (!data) set(error, err.localizedDescription());
  return data;
}

namespace {
// The decoded root when it is track data that can be handed on; otherwise none with the reason.
std::optional<fnd::Dictionary> checkedTrackData(const fnd::Value& root, const std::string& notADictionary,
                                                std::string* error) {
  // The wording for a wrong root comes from the caller, which alone knows whether decoding failed
  // or produced some other kind of value.
  const fnd::Dictionary* dict = root.dictionary();
  if (!dict) {
    set(error, notADictionary);
    return std::nullopt;
  }
  if (auto why = ComQuenlarFxShapeClipboard::checkTrackData(*dict)) {
    set(error, *why);
    return std::nullopt;
  }
  return *dict;
}
}  // namespace

std::optional<fnd::Dictionary> ComQuenlarFxShapeClipboard::trackDataFromArchive(const fnd::Data& data, std::string* error) {
  fnd::Error err;
  // No registered class may appear in track data: plain property-list values only.
  const fnd::Value root = fnd::KeyedUnarchiver::unarchivedObjectOfClasses({}, data, &err);
  // A null root with an error text means decoding failed, and that text is reported. Any other
  // root that is not a dictionary gets the general message.
  return checkedTrackData(root, root.isNull() && !err.localizedDescription().empty()
                                    ? err.localizedDescription()
                                    : "the pasteboard holds no track data",
                          error);
}

std::optional<fnd::Dictionary> ComQuenlarFxShapeClipboard::readTrackDataFile(const std::string& path, std::string* error) {
  // A NUL inside the string would end the path early in C file calls, so the file opened would not
  // be the one named.
  if (path.empty() || path.find('\0') != std::string::npos) {
    set(error, "not a usable file path");
    return std::nullopt;
  }
  fnd::Error err;
  // Only regular files, and none larger than a track can be.
  const auto data = fnd::readFile(path, &err, maskeditor::kMaxTrackFileBytes);
  if (!data) {
    set(error, err.localizedDescription());
    return std::nullopt;
  }
  // The bytes are parsed twice: here as a bare property list, to judge the header, and below by
  // the unarchiver. This way a file of another kind is refused before any object decoding starts.
  const auto plist = fnd::PropertyListSerialization::propertyListWithData(*data, nullptr, &err);
  // A standard keyed archive names NSKeyedArchiver here, so the pasteboard form of track data is
  // not accepted as a file.
  if (!plist || (*plist)["$archiver"].stringValue() != "NSArchiver") {
    set(error, "not a track-data file (damaged or of another kind)");
    return std::nullopt;
  }
  // The type is tested first, so a missing or textual version is refused too. The number must be
  // equal: neither older nor newer versions are read.
  const fnd::Value& version = (*plist)["$version"];
  if (!version.isInteger() || version.integerValue() != maskeditor::kTrackArchiveVersion) {
    set(error, "track-data file of an unsupported version (" + version.description() + ")");
    return std::nullopt;
  }
  // An empty set allows no class, the same rule as for the pasteboard.
  const fnd::ClassSet none;
  const fnd::Value root = fnd::Unarchiver::unarchiveObjectWithData(*data, &err, &none);
  return checkedTrackData(
      root, root.isNull() ? "damaged track-data file: " + err.localizedDescription() : "the file holds no track data",
      error);
}

// Having no track data returns false with only the error string set; every later failure goes
// through refuse and shows an alert.
bool ComQuenlarFxShapeClipboard::saveTrackDataToFile(const std::string& chosen, std::string* error) {
  auto* tracking = doc_.shapeTrackingController();
  const fnd::Value data = tracking ? plainTrackData(tracking->trackingData()) : fnd::Value();
  if (data.isNull()) {
    set(error, "no track data");
    return false;
  }
  if (chosen.empty() || chosen.find('\0') != std::string::npos) {
    refuse("Could not save tracking data", "not a usable file path", error);
    return false;
  }
  const std::string ext = std::string(".") + maskeditor::kTrackFileExtension;
  // The extension is appended, never exchanged: a chosen "walk.old" keeps ".old" and gets the
  // track extension after it. The checks below use this final path.
  const std::string path = hasSuffix(chosen, ext) ? chosen : chosen + ext;
  std::error_code ec;
  // symlink_status looks at the link itself, so a symbolic link counts as not regular and is
  // refused even if it points to a plain file. A path with nothing there passes.
  const auto st = std::filesystem::symlink_status(path, ec);
  if (!ec && std::filesystem::exists(st) && !std::filesystem::is_regular_file(st)) {
    refuse("Could not save tracking data", path + " exists and is not a regular file", error);
    return false;
  }
  // From here each stage runs only while why is empty, so the first failure is the one reported.
  // The data has to pass the same check that readTrackDataFile applies when loading.
  std::string why;
  if (data.dictionary()) {
    if (auto bad = checkTrackData(*data.dictionary())) why = *bad;
  } else {
    why = "track data is not a dictionary";
  }
  fnd::Error err;
  std::optional<fnd::Data> archive;
  if (why.empty()) {
    // Files use the non-keyed archiver, because readTrackDataFile looks for its header; the keyed
    // form serves only the pasteboard.
    archive = fnd::Archiver::archivedDataWithRootObject(data, &err);
    if (!archive) why = err.localizedDescription();
  }
  if (why.empty() && !fnd::writeFileAtomically(path, *archive, &err)) why = err.localizedDescription();
  if (!why.empty()) {
    refuse("Could not save tracking data", why, error);
    return false;
  }
  return true;
}

bool ComQuenlarFxShapeClipboard::loadTrackDataFromFile(const std::string& path, std::string* error) {
  auto* tracking = doc_.shapeTrackingController();
  std::string why;
  const auto dict = readTrackDataFile(path, &why);
  // The file is read before the controller is considered, so a bad file is reported as such even
  // in an effect that does not track.
  if (!dict || !tracking) {
    refuse("Could not load tracking data", dict ? "this effect does not track" : why, error);
    return false;
  }
  takeTrackData(tracking, *dict);
  return true;
}

void ComQuenlarFxShapeClipboard::saveTrackDataAs() {
  auto panel = NSSavePanel::savePanel();
  panel->setPrompt("Save Tracking Data");
  panel->setNameFieldStringValue("Tracking Data");
  // The result can be ignored because saveTrackDataToFile shows its own alerts. Cancelling the
  // panel does nothing.
  if (panel->runModal() == NSModalResponseOK) saveTrackDataToFile(panel->URL());
}

void ComQuenlarFxShapeClipboard::chooseTrackDataFile() {
  auto panel = NSOpenPanel::openPanel();
  panel->setAllowedFileTypes({maskeditor::kTrackFileExtension});
  panel->setPrompt("Choose Tracking Data File");
  // The emptiness test guards front(), which must not be called on an empty list.
  if (panel->runModal() == NSModalResponseOK && !panel->URLs().empty()) loadTrackDataFromFile(panel->URLs().front());
}

// --- shape library ---

std::optional<fnd::Dictionary> ComQuenlarFxShapeClipboard::shapePropertiesFromFile(const std::string& path) {
  // Failures here are logged without an alert, since shapesInFolder calls this for each property
  // list in a folder and just leaves out the bad ones.
  if (path.empty()) {
    DXLOG("filePath = nil");
    return std::nullopt;
  }
  fnd::Error err;
  const auto data = fnd::readFile(path, &err, kMaxShapeFileBytes);
  if (!data) {
    DXLOG("data = nil");
    return std::nullopt;
  }
  const auto plist = fnd::PropertyListSerialization::propertyListWithData(*data, nullptr, &err);
  if (!plist) {
    DXLOG(err.localizedDescription());
    return std::nullopt;
  }
  if (!plist->dictionary()) {
    DXLOG("shape property list " + path + " has no root dictionary");
    return std::nullopt;
  }
  return *plist->dictionary();
}

ShapePtr ComQuenlarFxShapeClipboard::shapeWithProperties(const fnd::Value& properties) {
  const fnd::Dictionary* p = properties.dictionary();
  if (!p) {
    DXLOG("");
    return nullptr;
  }
  auto it = p->find("shapeClass");
  // The type is tested as well as the presence, because string() is dereferenced below.
  if (it == p->end() || !it->second.isString()) {
    DXLOG("No shape class specified");
    return nullptr;
  }
  const std::string cls = *it->second.string();
  // These three classes share the bounds entry and differ only in the outline built from it.
  if (cls == "RectangleShape" || cls == "OvalShape" || cls == "RoundedRectangleShape") return boxShape(*p, cls);
  if (cls == "BezierShape") {
    auto pts = p->find("points");
    auto v = pts == p->end() ? std::nullopt : numbers(pts->second);
    // Six numbers make a node: the point's x and y, then x and y for each of the two handles.
    // Twelve numbers give two nodes; thirteen are refused rather than cut short.
    if (!v || v->size() % 6 != 0) {
      DXLOG("Bezier shape points missing or malformed");
      return nullptr;
    }
    std::vector<BezierRecord> nodes;
    for (size_t i = 0; i < v->size(); i += 6)
      nodes.push_back({{(*v)[i], (*v)[i + 1]}, {(*v)[i + 2], (*v)[i + 3]}, {(*v)[i + 4], (*v)[i + 5]}});
    return bezier(nodes, true);
  }
  if (cls == "ProjectionShape") {
    auto c = p->find("corners");
    auto v = c == p->end() ? std::nullopt : numbers(c->second);
    if (!v || v->size() != 8) {
      DXLOG("Projection shape corners missing or malformed");
      return nullptr;
    }
    NSPoint corners[4];
    // Numbers pair up as x, y in file order: corner 2 takes elements 4 and 5. The order is passed
    // on unchanged.
    for (int i = 0; i < 4; ++i) corners[i] = {(*v)[2 * i], (*v)[2 * i + 1]};
    const double zero = 0;
    return ComQuenlarFxProjectionShape::initWithPoints(corners, &zero);
  }
  DXLOG("Unrecognized Shape Class: " + cls);
  return nullptr;
}

std::vector<ShapePtr> ComQuenlarFxShapeClipboard::shapesInFolder(const std::string& folder) {
  std::vector<std::string> files;
  // The error_code forms keep a missing or unreadable folder from throwing; the loop then ends and
  // the shapes found so far are returned. Subfolders are not entered, and the extension test is
  // case-sensitive.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".plist") files.push_back(it->path().string());
  // Directory order is unspecified, so sorting keeps the menu stable between runs. It compares
  // characters, not numbers: "10.plist" comes before "2.plist".
  std::sort(files.begin(), files.end());
  std::vector<ShapePtr> shapes;
  for (const std::string& f : files) {
    const auto props = shapePropertiesFromFile(f);
    if (auto shape = props ? shapeWithProperties(fnd::Value(*props)) : nullptr) shapes.push_back(shape);
  }
  return shapes;
}

std::string ComQuenlarFxShapeClipboard::defaultShapeFolder(const std::string& appSupport) {
  // An empty result tells createMenuWithDefaultShapes to skip the folder. Joining onto an empty
  // string would instead name a folder at the root of the file system.
  return appSupport.empty() ? std::string() : appSupport + "/Brannock/Assets/Z4 Mask Shapes";
}

NSMenu::Ref ComQuenlarFxShapeClipboard::createMenuWithDefaultShapes(const std::string& userFolder,
                                                                    const std::string& localFolder) {
  auto menu = std::make_shared<NSMenu>("defaultShapes");
  const auto local = localFolder.empty() ? std::vector<ShapePtr>{} : shapesInFolder(localFolder);
  const auto user = userFolder.empty() ? std::vector<ShapePtr>{} : shapesInFolder(userFolder);
  auto add = [&](const std::vector<ShapePtr>& shapes) {
    for (const auto& s : shapes) {
      // The items carry just a shape, with no action or target. defaultShapes fills those in on
      // its own copy.
      auto item = std::make_shared<NSMenuItem>("", "", "");
      item->setRepresentedObject(fnd::Value(s));
      menu->addItem(item);
    }
  };
  add(user);
  // Needed only with shapes on both sides; otherwise the separator would stand at an edge of the
  // menu.
  if (!user.empty() && !local.empty()) menu->addItem(NSMenuItem::separatorItem());
  add(local);
  return menu;
}

NSMenu::Ref ComQuenlarFxShapeClipboard::classDefaultShapes() {
  // The folders are read once, at the first call, and the menu is then shared by all instances.
  // Shape files added later do not show up until the process starts again.
  static const NSMenu::Ref menu = createMenuWithDefaultShapes(
      defaultShapeFolder(ComQuenlarFxUtilities::appSupportFolderInDomain(1)),
      defaultShapeFolder(ComQuenlarFxUtilities::appSupportFolderInDomain(2)));
  return menu;
}

NSMenu::Ref ComQuenlarFxShapeClipboard::defaultShapes() {
  // Work on a copy, because the target differs from one clipboard object to the next while the
  // shared menu must stay neutral.
  auto menu = classDefaultShapes()->copyMenu();
  for (const auto& item : menu->itemArray()) {
    if (item->isSeparatorItem()) continue;
    item->setTarget(this);
    item->setAction("setShapeFromDefaultsMenu:");
  }
  return menu;
}

// Unlike pasteShapeFromPasteBoard, a refusal is only logged, and no user-transform keyframes are
// queued. With select false the present selection is left alone.
bool ComQuenlarFxShapeClipboard::addToCurrentMode(const ShapePtr& shape, bool select) {
  std::string why;
  if (!doc_.addShape(shape, doc_.currentShapeMode(), &why)) {
    if (!why.empty()) DXLOG(why);
    return false;
  }
  if (select) {
    doc_.unselectAllShapes();
    shape->setSelected(true);
    doc_.trackShapeSelectionChanges();
  }
  doc_.saveToParameter();
  return true;
}

bool ComQuenlarFxShapeClipboard::setShapeFromDefaultsMenu(const NSMenuItem* item) {
  if (!item) return false;
  auto original = item->representedObject().objectAs<ComQuenlarFxShape>();
  // The represented shape belongs to the shared menu. Adding it directly would let later edits in
  // the document change the menu entry, so a copy is used.
  auto shape = original ? std::dynamic_pointer_cast<ComQuenlarFxShape>(original->copy()) : nullptr;
  if (!shape) return false;
  double aspect = doc_.objectAspectRatio();
  // The negated comparison also catches NaN, which a plain aspect <= 0 would let through. An
  // unusable ratio becomes 1 and leaves the matrix unchanged.
  if (!(aspect > 0) || !std::isfinite(aspect)) aspect = 1;
  double m[9];
  shape->userTransformAtTime(0)->getMatrix(m);
  // Only this element is scaled by the aspect ratio: at a ratio of 1.5, a value of 0.2 becomes
  // 0.3.
  m[6] *= aspect;
  ComQuenlarFxHGTransform t;
  t.setMatrix(m);
  shape->setUserTransform(t, 0);
  return addToCurrentMode(shape, true);
}

bool ComQuenlarFxShapeClipboard::chooseShapeFromFile() {
  auto panel = NSOpenPanel::openPanel();
  panel->setAllowedFileTypes({"plist"});
  panel->setCanChooseDirectories(false);
  panel->setAllowsMultipleSelection(false);
  panel->setTitle("Choose Shape Plist");
  // Reopens the panel at the file that last gave a usable shape.
  if (!lastShapeFile_.empty()) {
    const std::filesystem::path last(lastShapeFile_);
    panel->setDirectoryURL(last.parent_path().string());
    panel->setNameFieldStringValue(last.filename().string());
  }
  if (panel->runModal() != NSModalResponseOK || panel->URLs().empty()) return false;
  const std::string path = panel->URLs().front();
  const auto props = shapePropertiesFromFile(path);
  auto shape = props ? shapeWithProperties(fnd::Value(*props)) : nullptr;
  if (!shape) return false;
  // Remembered only once the file has produced a shape, so a bad choice does not replace the last
  // good one.
  lastShapeFile_ = path;
  return addToCurrentMode(shape, false);
}

// --- user-transform keyframes ---

namespace {
// Layout of a timed entry: the info struct, then the value, then the CMTime, packed without gaps.
// Writer and reader copy the parts at these offsets, and the assertion stops the build if a struct
// changes size. An entry of only eight bytes is the other form, a constant value.
constexpr std::size_t kKeyframeEntryBytes = sizeof(FxKeyframeInfo) + sizeof(double) + sizeof(CMTime);
static_assert(kKeyframeEntryBytes == 88);
// Point parameters have an x and a y channel, value parameters a single number. Together the two
// tests also form the list of parameters applyUserTransformKeyframes agrees to write.
bool isPointParameter(FxParameterID p) { return p == 5030 || p == 5034 || p == 5035; }
bool isValueParameter(FxParameterID p) { return p == 5031 || p == 5032 || p == 5033; }
}  // namespace

fnd::Value ComQuenlarFxShapeClipboard::userTransformKeyframesOf(const ComQuenlarFxShape& shape) const {
  std::vector<double> frames;
  // Starts before every possible key and steps from each one found. The loop ends only because
  // nextKeyFrameTime gives a time later than its argument.
  for (auto f = shape.nextKeyFrameTime(-INFINITY); f; f = shape.nextKeyFrameTime(*f)) frames.push_back(*f);
  if (frames.empty()) return {};
  // A single key on a shape that is not keyframing is just a constant, stored later as a bare
  // double without a time.
  const bool keyframed = shape.isKeyFraming() || frames.size() > 1;
  ComQuenlarFxBaseEffect* fx = doc_.effect();
  const double fd = fx ? fx->frameDurationSeconds() : 0;
  // Hosts with rational times place keys by seconds, and a zero duration would pile all of them up
  // at time zero. Hosts that count frames use the frame number and need no duration.
  if (keyframed && !(fd > 0) && ComQuenlarFxUtilities::usesRationalTimes(doc_.apiManager())) {
    DXLOG("user-transform keyframes: no frame duration to time them");
    return {};
  }
  // Channels in parameter order: Position x, y; Scale X; Scale Y; Rotation; Anchor x, y.
  constexpr int kChannels = 7;
  fnd::Array entries[kChannels];
  double lastTurn = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const double frame = frames[i];
    const NSAffineTransformStruct a = shape.userTransformAtTime(frame)->affineTransformAtPosition({0, 0});
    // The linear part as a turn after a per-axis scale; a shear has no parameter and is dropped.
    const double sx = std::hypot(a.m11, a.m12);
    double turn = sx > 0 ? std::atan2(a.m12, a.m11) * 180 / M_PI : 0;
    // Determinant over x scale, which keeps the sign: a mirrored shape gets a negative y scale.
    // With m11 = 0, m12 = 2, m21 = -3, m22 = 0 the determinant is 6 and sy is 3. A zero sx would
    // divide by zero, hence the fallback.
    const double sy = sx > 0 ? (a.m11 * a.m22 - a.m21 * a.m12) / sx : a.m22;
    // The nearest equivalent turn, so the keyframes between never spin the long way round.
    if (i > 0) turn += 360 * std::round((lastTurn - turn) / 360);
    // After 170 degrees, a raw -170 becomes 190, since (170 + 170) / 360 rounds to 1. The adjusted
    // turn is kept so that the next key continues from it and several full turns can add up.
    lastTurn = turn;
    const double values[kChannels] = {a.tX, a.tY, sx, sy, turn, 0, 0};
    // Frame 48 at 1/24 second gives 2 seconds, or 1200000 units. A zero fd gets this far only for
    // a constant or for a host that counts frames, where this time does not matter.
    CMTime time = CMTimeMakeWithSeconds(frame * fd, 600000);
    for (int c = 0; c < kChannels; ++c) {
      const bool anchor = c >= 5;  // always the origin: one value, no keyframes
      if (anchor && i > 0) continue;
      if (!keyframed || anchor) {
        fnd::Data d(sizeof(double), 0);
        std::memcpy(d.data(), &values[c], sizeof(double));
        entries[c].push_back(fnd::Value(std::move(d)));
        continue;
      }
      FxKeyframeInfo info{};
      info.interpolation = kFxKeyframeInterpolation_LINEAR;
      // The frame goes into the info and the CMTime after the value, so the reader can use
      // whichever clock its host works with.
      info.time = FxTimeWithFrame(frame);
      info.flags = 1;  // the value follows through the setting API
      fnd::Data d(kKeyframeEntryBytes, 0);
      // Copied bytewise, because a byte buffer promises no alignment for these types.
      std::memcpy(d.data(), &info, sizeof info);
      std::memcpy(d.data() + sizeof info, &values[c], sizeof(double));
      std::memcpy(d.data() + sizeof info + sizeof(double), &time, sizeof time);
      entries[c].push_back(fnd::Value(std::move(d)));
    }
  }
  // Gathers the entry lists of one parameter. The position within the list becomes the channel
  // number when the keyframes are written, so x must come before y.
  auto channels = [&](std::initializer_list<int> cs) {
    fnd::Array out;
    for (int c : cs) out.push_back(fnd::Value(entries[c]));
    return fnd::Value(std::move(out));
  };
  return fnd::Value(fnd::Dictionary{{fnd::Key(5030.0), channels({0, 1})},
                                    {fnd::Key(5031.0), channels({2})},
                                    {fnd::Key(5032.0), channels({3})},
                                    {fnd::Key(5033.0), channels({4})},
                                    {fnd::Key(5034.0), channels({5, 6})}});
}

bool ComQuenlarFxShapeClipboard::applyUserTransformKeyframes(const fnd::Value& keyframes) {
  PROAPIAccessing* api = doc_.apiManager();
  auto* keys = api ? api->apiFor<FxKeyframeAPI>() : nullptr;
  auto* set3 = api ? api->apiFor<FxParameterSettingAPI_v3>() : nullptr;
  auto* set4 = api ? api->apiFor<FxParameterSettingAPI_v4>() : nullptr;
  auto* get4 = api ? api->apiFor<FxParameterRetrievalAPI_v4>() : nullptr;
  auto* get5 = api ? api->apiFor<FxParameterRetrievalAPI_v5>() : nullptr;
  const fnd::Dictionary* params = keyframes.dictionary();
  const bool rational = ComQuenlarFxUtilities::usesRationalTimes(api);
  // Rational hosts need the newer setter and getter, the others the older pair. Testing all of it
  // first means nothing is removed or written unless the whole set is there.
  if (!params || !keys || (rational ? !set4 || !get5 : !set3 || !get4)) {
    DXLOG("user-transform keyframes: nothing to write or no host to write them to");
    return false;
  }
  bool ok = true;
  fnd::Error last;
  // Remembers the latest host error and marks the run as failed without stopping it, so one bad
  // keyframe does not cost the rest.
  auto note = [&](fnd::Error e) {
    if (!e) return;
    last = std::move(e);
    ok = false;
  };
  for (const auto& [key, channels] : *params) {
    // Keys may be numbers or digits as text; text that is not a number becomes 0, which the next
    // test refuses.
    const double id = key.isNumber() ? key.number() : (key.isString() ? std::atof(key.string().c_str()) : 0);
    const FxParameterID p = FxParameterID(id);
    // Comparing back catches fractions: 5031.5 is cut to 5031 and no longer equals the key.
    if (double(p) != id || (!isPointParameter(p) && !isValueParameter(p)) || !channels.array()) {
      DXLOG("user-transform keyframes: not a transformation parameter");
      ok = false;
      continue;
    }
    const fnd::Array& list = *channels.array();
    for (std::uint32_t c = 0; c < list.size(); ++c) {
      // Old keyframes go first, or they would remain between the new ones. This happens even for a
      // channel whose new entry list is empty.
      note(keys->removeAllKeyframesForParam(p, c));
      const fnd::Array* entries = list[c].array();
      if (!entries) continue;
      for (const fnd::Value& entry : *entries) {
        const fnd::Data* d = entry.data();
        // The zero time and frame stay in force for a bare eight-byte value, which is therefore
        // written at time zero.
        double value = 0;
        CMTime time = kCMTimeZero;
        double frame = 0;
        if (d && d->size() == kKeyframeEntryBytes) {
          FxKeyframeInfo info;
          std::memcpy(&info, d->data(), sizeof info);
          std::memcpy(&value, d->data() + sizeof info, sizeof value);
          std::memcpy(&time, d->data() + sizeof info + sizeof value, sizeof time);
          // Invalid, indefinite and infinite times cannot place a key and fall back to zero.
          if (!CMTIME_IS_NUMERIC(time)) time = kCMTimeZero;
          // The record's own time field is a pointer or a frame of the copying host: never followed.
          frame = rational ? 0 : info.time.frame;
          if (!std::isfinite(frame)) frame = 0;
          // The time is rebuilt for the present host. In the rational case it is made from the
          // address of the local variable time, so it must not be used beyond this pass of the
          // loop.
          info.time = rational ? FxTimeWithCMTime(&time) : FxTimeWithFrame(frame);
          note(keys->addKeyframe(info, p, c));
        } else if (d && d->size() == sizeof(double)) {
          std::memcpy(&value, d->data(), sizeof value);
        } else {
          DXLOG("user-transform keyframes: malformed entry");
          ok = false;
          continue;
        }
        if (!std::isfinite(value)) {
          ok = false;
          continue;
        }
        // The same time as the keyframe just added, so that the value lands on that key.
        const FxTime at = rational ? FxTimeWithCMTime(&time) : FxTimeWithFrame(frame);
        if (isValueParameter(p)) {
          // The running result comes last in the expression so that the setter is called even
          // after an earlier failure.
          ok = (rational ? set4->setFloatValueAtFxTime(value, p, at) : set3->setFloatValue(value, p, frame)) && ok;
          continue;
        }
        // The host sets x and y together, but an entry carries one of them. The current pair is
        // read, one half replaced and both written back: channel 0 writes (5, old y), then channel
        // 1 reads that and writes (5, 7). Starting from zeros would wipe out the other coordinate.
        double x = 0, y = 0;
        if (!(rational ? get5->getXValueAtFxTime(&x, &y, p, at) : get4->getXValue(&x, &y, p, frame))) {
          DXLOG("getXValue:YValue:... failed: " + std::to_string(p));
          ok = false;
          continue;
        }
        (c == 0 ? x : y) = value;
        if (!(rational ? set4->setXValueAtFxTime(x, y, p, at) : set3->setXValue(x, y, p, frame))) {
          DXLOG("setXValue:YValue:... failed: " + std::to_string(p));
          ok = false;
        }
      }
    }
  }
  // Only the last host error is logged; the result still reports any failure.
  if (last) DXLOG(last.description());
  return ok;
}
