/*
 * Turns a property list into a checked composition: a fragment program, a GLSL version and ordered
 * lists of typed input and output ports. The factories form a chain, from file to data to property
 * list, and the last one does the validation, so every entry path gets the same checks. Inputs are
 * read before outputs because an output may echo an input by key. A failed check gives a null
 * pointer and an error instead of a half-filled composition. The image type holds either a GL
 * texture name or float pixels.
 */
#include "composer/QCComposition.h"

#include "foundation/property_list.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace qc {

namespace {

fnd::Error makeError(std::int64_t code, const std::string& text) {
  return fnd::Error::make(QCErrorDomain, code, text);
}

// The match is exact, case included, and *t is written only on success. The spellings mirror those
// in portTypeName, so a new type has to be added in both places.
bool parseType(const std::string& s, PortType* t) {
  static const std::pair<const char*, PortType> kTypes[] = {
      {"number", PortType::Number}, {"index", PortType::Index},   {"boolean", PortType::Boolean},
      {"color", PortType::Color},   {"point", PortType::Point},   {"string", PortType::String},
      {"image", PortType::Image},   {"structure", PortType::Structure}, {"cube", PortType::Cube}};
  for (const auto& [name, type] : kTypes)
    if (s == name) {
      *t = type;
      return true;
    }
  return false;
}

// Port keys become uniform names in the generated shader header, hence the GLSL identifier rules.
// The casts to unsigned char matter because isalpha and isalnum are undefined for negative char
// values.
bool validIdentifier(const std::string& key) {
  if (key.empty() || !(std::isalpha(static_cast<unsigned char>(key[0])) || key[0] == '_')) return false;
  // GLSL reserves gl_, and the renderer declares its own names such as qc_time and qc_size under
  // qc_, so a port with either prefix could clash with them.
  if (key.rfind("gl_", 0) == 0 || key.rfind("qc_", 0) == 0) return false;
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// Appends ports in list order and stops at the first bad entry. Ports accepted before the failure
// stay in *ports, so the caller has to drop the whole list. error must point to a real object.
bool readPorts(const fnd::Value& list, bool outputs, std::vector<QCPort>* ports, fnd::Error* error) {
  if (list.isNull()) return true;
  if (!list.isArray()) {
    *error = makeError(QCErrorCompositionInvalid, std::string(outputs ? "outputs" : "inputs") + " is not an array");
    return false;
  }
  for (const fnd::Value& entry : *list.array()) {
    QCPort port;
    const fnd::Value& key = entry["key"];
    const fnd::Value& type = entry["type"];
    if (!key.isString() || !validIdentifier(*key.string())) {
      *error = makeError(QCErrorCompositionInvalid,
                         "port key '" + key.stringValue() + "' is not a GLSL identifier");
      return false;
    }
    port.key = *key.string();
    if (!type.isString() || !parseType(*type.string(), &port.type)) {
      *error = makeError(QCErrorCompositionInvalid,
                         "port '" + port.key + "' has unknown type '" + type.stringValue() + "'");
      return false;
    }
    // Duplicates are sought within this list alone, so an input and an output may share a key.
    for (const QCPort& other : *ports)
      if (other.key == port.key) {
        *error = makeError(QCErrorCompositionInvalid, "port '" + port.key + "' appears twice");
        return false;
      }
    port.defaultValue = entry["default"];
    port.source = entry["source"].stringValue();
    port.fragment = entry["fragment"].stringValue();
    port.member = entry["member"].stringValue();
    // For the member "face.box.x" the parent is "face", which must already have been read as a
    // structure input. The remaining parts are looked up only when a value arrives, since the
    // structure's contents are not known yet.
    if (!outputs && !port.member.empty()) {
      const std::string from = port.member.substr(0, port.member.find('.'));
      // Points into *ports, so it must not be used after the push_back below, which may move the
      // elements.
      const QCPort* parent = nullptr;
      for (const QCPort& other : *ports)
        if (other.key == from) parent = &other;
      // Without a dot, find gives npos and substr copies the whole member, so from equals it. That
      // last comparison is what refuses a bare "face".
      if (!parent || parent->type != PortType::Structure || from == port.member) {
        *error = makeError(QCErrorCompositionInvalid, "input '" + port.key + "': member '" + port.member +
                                                          "' names no entry of an earlier structure input");
        return false;
      }
    }
    // An output echoes an input or, for images alone, draws its own program. Whether the source
    // exists is checked in compositionWithPropertyList, once both lists are complete.
    if (outputs && port.source.empty() && (port.type != PortType::Image || port.fragment.empty())) {
      *error = makeError(QCErrorCompositionInvalid,
                         "output '" + port.key + "' needs a source input or, for images, a fragment program");
      return false;
    }
    ports->push_back(std::move(port));
  }
  return true;
}

}  // namespace

const char* portTypeName(PortType t) {
  switch (t) {
    case PortType::Number: return "number";
    case PortType::Index: return "index";
    case PortType::Boolean: return "boolean";
    case PortType::Color: return "color";
    case PortType::Point: return "point";
    case PortType::String: return "string";
    case PortType::Image: return "image";
    case PortType::Structure: return "structure";
    case PortType::Cube: return "cube";
  }
  return "unknown";
}

// --- QCImage -------------------------------------------------------------------------------------

std::shared_ptr<QCImage> QCImage::withTexture(GLuint name, GLenum target, int width, int height) {
  // Zero is not a usable texture name in GL. Such an image keeps no pixels, so pixel() answers
  // zeros for it.
  if (!name || width <= 0 || height <= 0) return nullptr;
  auto image = std::make_shared<QCImage>();
  image->texture_ = name;
  image->target_ = target;
  image->width_ = width;
  image->height_ = height;
  return image;
}

std::shared_ptr<QCImage> QCImage::withPixels(int width, int height, std::vector<float> rgba) {
  // Four floats per pixel: a 2 by 3 image needs exactly 24. The cast makes the whole product
  // size_t, so large sizes are not multiplied as int.
  if (width <= 0 || height <= 0 || rgba.size() != static_cast<size_t>(width) * height * 4) return nullptr;
  auto image = std::make_shared<QCImage>();
  image->width_ = width;
  image->height_ = height;
  image->pixels_ = std::move(rgba);
  return image;
}

std::array<float, 4> QCImage::pixel(int x, int y) const {
  if (pixels_.empty() || x < 0 || y < 0 || x >= width_ || y >= height_) return {0, 0, 0, 0};
  // Rows follow one another without padding: in an image 10 wide, x 3 and y 2 start at (2 * 10 +
  // 3) * 4 = 92.
  const float* p = &pixels_[(static_cast<size_t>(y) * width_ + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// --- QCComposition -------------------------------------------------------------------------------

std::shared_ptr<QCComposition> QCComposition::compositionWithData(const fnd::Data& data, fnd::Error* error) {
  // Parse errors are collected locally because the caller may pass a null error; their text is
  // carried into the composition error.
  fnd::Error err;
  auto plist = fnd::PropertyListSerialization::propertyListWithData(data, nullptr, &err);
  if (!plist) {
    if (error) *error = makeError(QCErrorCompositionInvalid, "composition data is not a property list: " +
                                                                 err.localizedDescription());
    return nullptr;
  }
  return compositionWithPropertyList(*plist, error);
}

std::shared_ptr<QCComposition> QCComposition::compositionWithFile(const std::string& path, fnd::Error* error) {
  fnd::Error err;
  auto data = fnd::readFile(path, &err);
  if (!data) {
    if (error) {
      *error = makeError(QCErrorCompositionInvalid, "cannot read composition file '" + path + "': " +
                                                        err.localizedDescription());
      error->setUserInfoValue(fnd::NSFilePathErrorKey, path);
    }
    return nullptr;
  }
  auto composition = compositionWithData(*data, error);
  // The error is already filled in at this point; the path is added so that a message about, say,
  // a bad port can be traced to its file.
  if (!composition && error) error->setUserInfoValue(fnd::NSFilePathErrorKey, path);
  return composition;
}

std::shared_ptr<QCComposition> QCComposition::compositionWithPropertyList(const fnd::Value& plist,
                                                                          fnd::Error* error) {
  // readPorts writes through its error pointer, so a null one from the caller is replaced by a
  // local object.
  fnd::Error local;
  fnd::Error* err = error ? error : &local;
  if (!plist.isDictionary()) {
    *err = makeError(QCErrorCompositionInvalid, "a composition is a dictionary");
    return nullptr;
  }
  auto c = std::make_shared<QCComposition>();
  c->name_ = plist["name"].stringValue();
  const fnd::Value& fragment = plist["fragment"];
  if (!fragment.isString() || fragment.string()->empty()) {
    *err = makeError(QCErrorCompositionInvalid, "composition has no fragment program");
    return nullptr;
  }
  c->fragment_ = *fragment.string();
  // A composition that gives no version is built as GLSL 1.20.
  c->glslVersion_ = static_cast<int>(plist["glslVersion"].integerValue(120));
  if (!readPorts(plist["inputs"], false, &c->inputs_, err) || !readPorts(plist["outputs"], true, &c->outputs_, err))
    return nullptr;
  for (const QCPort& out : c->outputs_)
    if (!out.source.empty() && !c->inputPort(out.source)) {
      *err = makeError(QCErrorCompositionInvalid,
                       "output '" + out.key + "' echoes unknown input '" + out.source + "'");
      return nullptr;
    }
  return c;
}

std::vector<std::string> QCComposition::inputKeys() const {
  std::vector<std::string> keys;
  for (const QCPort& p : inputs_) keys.push_back(p.key);
  return keys;
}

std::vector<std::string> QCComposition::outputKeys() const {
  std::vector<std::string> keys;
  for (const QCPort& p : outputs_) keys.push_back(p.key);
  return keys;
}

// Ports without a default simply lack the default entry, so readers can tell "none" from a real
// value.
fnd::Dictionary QCComposition::attributes() const {
  fnd::Dictionary d;
  d[QCCompositionAttributeNameKey] = name_;
  auto add = [&d](const QCPort& p) {
    fnd::Dictionary a;
    a[QCPortAttributeTypeKey] = portTypeName(p.type);
    if (!p.defaultValue.isNull()) a[QCPortAttributeDefaultValueKey] = p.defaultValue;
    d[p.key] = std::move(a);
  };
  for (const QCPort& p : inputs_) add(p);
  for (const QCPort& p : outputs_) add(p);
  return d;
}

// The pointer refers to this composition's own storage, so it must not outlive the composition.
const QCPort* QCComposition::inputPort(const std::string& key) const {
  for (const QCPort& p : inputs_)
    if (p.key == key) return &p;
  return nullptr;
}

const QCPort* QCComposition::outputPort(const std::string& key) const {
  for (const QCPort& p : outputs_)
    if (p.key == key) return &p;
  return nullptr;
}

}  // namespace qc
