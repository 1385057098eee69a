/*
 * Stores an adjustment's basic state and gives access to it by string keys, with undo, change
 * reports, color evaluation, presets and copying. A write runs from setValueForKey or
 * setValueForKeyPath through setValueWithUndo and storeKeyPath to setProperty under lock_;
 * paramChanged then runs outside the lock, updates the interface and tells the owner. An undo
 * replays its record through the same setters, but its report waits on the main run loop. The undo
 * manager, color space and controller come from owner_, and without one a write is stored but
 * neither registered nor reported. Color output depends on a transformer, which
 * createColorTransformerWithOptions does not supply here.
 */
#include "grading/CGREffect.h"

#include <algorithm>
#include <cmath>

#include "foundation/archive.h"
#include "foundation/error.h"
#include "foundation/run_loop.h"
#include "grading/CGRLog.h"
#include "grading/CGRRenderer.h"

// Callers count on this not returning: storeKeyPath goes straight on to use the property it asked
// for.
void cgrThrowUnknownKey(const ComQuenlarFxCGREffect& effect, const std::string& key) {
    throw fnd::Exception("NSUnknownKeyException",
                         "[<" + effect.className() + "> setValue:forUndefinedKey:]: this class is not key value "
                         "coding-compliant for the key " + key + ".");
}

namespace {

[[noreturn]] void throwBadValue(const std::string& key, const fnd::Value& v) {
    throw fnd::Exception("NSInvalidArgumentException", "value of type " +
                                                           std::string(fnd::Value::typeName(v.type())) +
                                                           " cannot be set for key " + key);
}

// Throws for a value that is not a number and otherwise returns true, so setProperty can put it in
// front of the conversion in one expression. The member is assigned only after the check, so a bad
// value leaves it unchanged.
bool numberFor(const std::string& key, const fnd::Value& v) {
    if (!v.isNumber()) throwBadValue(key, v);
    return true;
}

// Null is a valid input and clears the property; other types than string and null throw.
std::optional<std::string> optionalString(const std::string& key, const fnd::Value& v) {
    if (v.isNull()) return std::nullopt;
    if (!v.isString()) throwBadValue(key, v);
    return *v.string();
}

fnd::Value valueOf(const std::optional<std::string>& s) { return s ? fnd::Value(*s) : fnd::Value(); }

}  // namespace

ComQuenlarFxCGREffect::~ComQuenlarFxCGREffect() {
    // A report delayed by undo must not reach a released adjustment.
    if (scheduledReport_.load()) fnd::RunLoop::main().cancelPreviousPerformRequestsWithTarget(this);
}

// A null title gives no object at all, while an empty string is accepted. The title is set without
// the lock because nothing else can see the new object yet.
CGREffectPtr ComQuenlarFxCGREffect::initWithTitle(const std::string* title) {
    if (title == nullptr) {
        CGR_LOG("title = nil");
        return nullptr;
    }
    auto e = std::make_shared<ComQuenlarFxCGREffect>();
    e->title_ = *title;
    return e;
}

CGREffectPtr ComQuenlarFxCGREffect::init() {
    CGR_LOG("Not allowed");
    return nullptr;
}

std::optional<std::string> ComQuenlarFxCGREffect::title() const {
    // The mutex is recursive because setValueWithUndo already holds it when a write to "title"
    // comes through here and through setTitle.
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return title_;
}

void ComQuenlarFxCGREffect::setTitle(std::optional<std::string> t) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    title_ = std::move(t);
}

std::optional<CGRColorSpace> ComQuenlarFxCGREffect::colorSpace() const {
    return owner_ ? owner_->colorSpace() : std::nullopt;
}

ComQuenlarFxCGREffectController* ComQuenlarFxCGREffect::controller() const {
    return owner_ ? owner_->controller() : nullptr;
}

fnd::Value ComQuenlarFxCGREffect::apiManager() const { return owner_ ? owner_->apiManager() : fnd::Value(); }

fnd::UndoManager* ComQuenlarFxCGREffect::undoManager() { return owner_ ? owner_->undoManagerForEffect(*this) : nullptr; }

std::optional<std::string> ComQuenlarFxCGREffect::stack() {
    return owner_ ? owner_->stackForEffect(*this) : std::nullopt;
}

// ---- key-value coding ------------------------------------------------------------------------

bool ComQuenlarFxCGREffect::getProperty(const std::string& key, fnd::Value& out) const {
    if (key == "title") {
        out = valueOf(title());
    } else if (key == "comment") {
        out = valueOf(comment_);
    } else if (key == "enabled") {
        out = enabled_;
    } else if (key == "selected") {
        out = selected_;
    } else if (key == "undoEnabled") {
        out = undoEnabled_;
    } else if (key == "mix") {
        out = mix_;
    } else if (key == "version") {
        out = version_;
    } else if (key == "trackStartValue") {
        out = trackStartValue_;
    } else if (key == "mixCell") {
        out = mixCell_;
    } else {
        return false;
    }
    return true;
}

// Returns false for an unknown key and throws for a value of the wrong type. "version" is missing
// on purpose of access: getProperty can read it, but a write through the setters ends in the
// unknown-key exception.
bool ComQuenlarFxCGREffect::setProperty(const std::string& key, const fnd::Value& v) {
    if (key == "title") {
        setTitle(optionalString(key, v));
    } else if (key == "comment") {
        comment_ = optionalString(key, v);
    } else if (key == "enabled") {
        enabled_ = numberFor(key, v) && v.boolValue();
    } else if (key == "selected") {
        selected_ = numberFor(key, v) && v.boolValue();
    } else if (key == "undoEnabled") {
        undoEnabled_ = numberFor(key, v) && v.boolValue();
    } else if (key == "mix") {
        numberFor(key, v);
        mix_ = v.doubleValue();
    } else if (key == "trackStartValue") {
        trackStartValue_ = v;
    } else if (key == "mixCell") {
        mixCell_ = v;
    } else {
        return false;
    }
    return true;
}

// Reading an unknown key logs and returns null, whereas writing one throws.
fnd::Value ComQuenlarFxCGREffect::valueForKey(const std::string& key) const {
    fnd::Value out;
    if (!getProperty(key, out)) {
        CGR_LOG("[<" + className() + "> valueForUndefinedKey:]: this class is not key value coding-compliant for the key " +
                key + ".");
        return {};
    }
    return out;
}

// Splits at the first dot only: "mixCell.a.b" looks up the entry "a.b" in mixCell, which matches
// how storeKeyPath writes it.
fnd::Value ComQuenlarFxCGREffect::valueForKeyPath(const std::string& keyPath) const {
    const auto dot = keyPath.find('.');
    if (dot == std::string::npos) return valueForKey(keyPath);
    const fnd::Value container = valueForKey(keyPath.substr(0, dot));
    return container[keyPath.substr(dot + 1)];
}

// Stores the value and returns the one it replaces, which setValueWithUndo needs for its undo
// record. Both setters end here, so a dot is treated as a path separator even in a call to
// setValueForKey.
fnd::Value ComQuenlarFxCGREffect::storeKeyPath(const fnd::Value& value, const std::string& keyPath) {
    const auto dot = keyPath.find('.');
    fnd::Value old;
    if (dot == std::string::npos) {
        // The old value is read before the write, and an unknown key is thrown before anything has
        // changed.
        if (!getProperty(keyPath, old)) cgrThrowUnknownKey(*this, keyPath);
        if (!setProperty(keyPath, value)) cgrThrowUnknownKey(*this, keyPath);
        return old;
    }
    // A property name, a dot and the key of an entry inside that dictionary property.
    const std::string property = keyPath.substr(0, dot);
    const std::string entry = keyPath.substr(dot + 1);
    fnd::Value container;
    if (!getProperty(property, container)) cgrThrowUnknownKey(*this, property);
    if (!container.isDictionary()) {
        // A null property counts as an empty dictionary, so the first entry can be stored by path.
        // A property holding something else, such as the number in "mix.a", is refused.
        if (!container.isNull()) cgrThrowUnknownKey(*this, keyPath);
        container = fnd::Dictionary{};
    }
    // The entry is changed in a copy and the whole dictionary is then stored through setProperty,
    // so type checks made there apply to path writes as well.
    fnd::Dictionary replaced = *container.dictionary();
    if (auto it = replaced.find(entry); it != replaced.end()) old = it->second;
    // Null removes the entry. This makes undo exact: when "mixCell.a" is set for the first time,
    // the old value is null, and replaying that null takes the entry out again instead of leaving
    // an empty one.
    if (value.isNull()) {
        replaced.erase(entry);
    } else {
        replaced[entry] = value;
    }
    if (!setProperty(property, fnd::Value(std::move(replaced)))) cgrThrowUnknownKey(*this, property);
    return old;
}

// The common path of both setters. isPath only decides under which name the key is recorded, and
// so which setter the undo calls.
void ComQuenlarFxCGREffect::setValueWithUndo(const fnd::Value& value, const std::string& keyOrPath, bool isPath) {
    fnd::Value old;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        old = storeKeyPath(value, keyOrPath);
        fnd::UndoManager* um = undoManager();
        // Nothing is registered without an undo manager or while undoEnabled_ is off, as during
        // tracking, but the change is still stored and reported.
        if (um != nullptr && undoEnabled_) {
            fnd::Dictionary record{{"value", old}, {isPath ? "keyPath" : "key", keyOrPath}};
            // The closure holds a weak pointer, so an undo step left in the manager neither keeps
            // the adjustment alive nor calls one that is gone.
            std::weak_ptr<fnd::Object> weak = weak_from_this();
            um->registerUndoWithTarget(this, [weak, record] {
                if (auto self = std::static_pointer_cast<ComQuenlarFxCGREffect>(weak.lock())) self->_setValueWithUndo(record);
            });
        }
    }
    // Called after the lock is released, so the interface and the owner are not called while this
    // function holds it. The old value was saved inside the lock for this purpose.
    paramChanged(value, old, keyOrPath);
}

void ComQuenlarFxCGREffect::setValueForKey(const fnd::Value& value, const std::string* key) {
    if (key == nullptr) {
        CGR_LOG("key = nil");
        return;
    }
    setValueWithUndo(value, *key, false);
}

void ComQuenlarFxCGREffect::setValueForKeyPath(const fnd::Value& value, const std::string* keyPath) {
    if (keyPath == nullptr) {
        CGR_LOG("keyPath = nil");
        return;
    }
    setValueWithUndo(value, *keyPath, true);
}

// Replays a record through the public setter, so the replay registers its own inverse step and is
// reported like a normal change. A record without a value writes null; one without a string key is
// ignored.
void ComQuenlarFxCGREffect::_setValueWithUndo(const fnd::Dictionary& record) {
    auto value = record.find("value");
    const fnd::Value v = value == record.end() ? fnd::Value() : value->second;
    if (auto k = record.find("key"); k != record.end() && k->second.isString()) {
        setValueForKey(v, *k->second.string());
    } else if (auto p = record.find("keyPath"); p != record.end() && p->second.isString()) {
        setValueForKeyPath(v, *p->second.string());
    }
}

void ComQuenlarFxCGREffect::paramChanged(const fnd::Value& newValue, const fnd::Value& oldValue,
                                         const std::string& keyPath) {
    fnd::UndoManager* um = undoManager();
    if (um != nullptr && (um->isUndoing() || um->isRedoing())) {
        // One report for a burst of changes made by one undo: the last one, 0.1 s later.
        fnd::RunLoop& loop = fnd::RunLoop::main();
        // Dropping the pending request before adding a new one restarts the 0.1 s wait with each
        // change, so only the final request of a burst runs.
        loop.cancelPreviousPerformRequestsWithTarget(this);
        // Lets the destructor skip the run loop for adjustments that never scheduled a report.
        scheduledReport_.store(true);
        fnd::Dictionary record{{"newValue", newValue}, {"oldValue", oldValue}, {"keyPath", keyPath}};
        std::weak_ptr<fnd::Object> weak = weak_from_this();
        loop.performSelector(this, "_finalizeUndoRedo:", [weak, record] {
            if (auto self = std::static_pointer_cast<ComQuenlarFxCGREffect>(weak.lock())) self->_finalizeUndoRedo(record);
        }, 0.1);
        return;
    }
    updateUIWithValue(newValue, keyPath);
    effectChanged(*this, keyPath, newValue, oldValue);
}

// Calls paramChanged again with the saved values. The undo is normally over by then, so the call
// takes the direct route; if another one is running, the report is scheduled once more.
void ComQuenlarFxCGREffect::_finalizeUndoRedo(const fnd::Dictionary& record) {
    auto get = [&](const char* k) {
        auto it = record.find(k);
        return it == record.end() ? fnd::Value() : it->second;
    };
    paramChanged(get("newValue"), get("oldValue"), get("keyPath").stringValue());
}

void ComQuenlarFxCGREffect::updateUIWithValue(const fnd::Value&, const std::string& keyPath) {
    // Only these three keys refresh the adjustment's row in the controller; other changes go no
    // further here.
    if (keyPath == "enabled" || keyPath == "title" || keyPath == "mix") {
        if (ComQuenlarFxCGREffectController* c = controller()) {
            // The controller takes shared pointers, so an adjustment that no shared pointer owns
            // is skipped.
            if (auto self = std::static_pointer_cast<ComQuenlarFxCGREffect>(weak_from_this().lock())) {
                c->updateRowsForEffects({self});
            }
        }
    }
}

void ComQuenlarFxCGREffect::effectChanged(ComQuenlarFxCGREffect& effect, const std::string& key,
                                          const fnd::Value& newValue, const fnd::Value& oldValue) {
    if (owner_) owner_->effectChanged(effect, key, newValue, oldValue);
}

// Begins a continuous change such as a slider drag: it remembers the start value and stops undo
// registration, so that the intermediate values do not each become an undo step.
void ComQuenlarFxCGREffect::startTrackingParameter(const std::string& key) {
    trackStartValue_ = valueForKey(key);
    undoEnabled_ = false;
}

// Pairs with startTrackingParameter and must get the same key, because the start value is written
// back under it. If mix went from 1.0 to 0.4, this writes 1.0 with undo still off, switches undo
// on and writes 0.4, so the one registered step leads back to 1.0. Without the step back, undo
// would only return to the last value of the drag.
void ComQuenlarFxCGREffect::endTrackingParameter(const std::string& key) {
    const fnd::Value final = valueForKey(key);
    setValueForKey(trackStartValue_, key);  // not registered, reported
    undoEnabled_ = true;
    setValueForKey(final, key);  // one undo step from the start value
}

// ---- evaluation ------------------------------------------------------------------------------

CGRColorTransformerPtr ComQuenlarFxCGREffect::createColorTransformerWithOptions(const fnd::Dictionary&) const {
    CGR_LOG("overwrite");
    return nullptr;
}

// Changes the colors in place. Without a transformer they stay as they are.
void ComQuenlarFxCGREffect::transformCGRColor(CGRColor* colors, CGRColorRange range) const {
    if (auto t = createColorTransformerWithOptions({})) t->transformCGRColor(colors, range);
}

// Evaluates a single color. The result is labeled with the owner's color space, or with the
// color's own if there is none; no conversion between the two takes place in this function. An
// input that yields no color components gives no result.
std::optional<CGRColorObject> ComQuenlarFxCGREffect::transformColor(const CGRColorObject& color) const {
    const std::optional<CGRColor> c = color.cgrColor();
    if (!c) return std::nullopt;
    const CGRColorSpace space = colorSpace().value_or(color.colorSpace);
    CGRColor one = *c;
    transformCGRColor(&one, CGRColorRange{0, 1});
    return CGRColorObject::withCGRColor(one, space);
}

std::optional<fnd::Data> ComQuenlarFxCGREffect::colorCubeWithSize(std::int32_t n, const fnd::Dictionary* options) const {
    // A static empty dictionary, so the reference and the pointer passed on remain valid when the
    // caller gives no options.
    static const fnd::Dictionary kEmpty;
    const fnd::Dictionary& opts = options ? *options : kEmpty;
    CGRColorTransformerPtr t = colorTransformerWithOptions(opts);
    if (!t) return std::nullopt;
    return ComQuenlarFxCGRRenderer::colorCubeWithSize(n, t, &opts);
}

std::optional<std::string> ComQuenlarFxCGREffect::exportToCubeFormatWithSize(std::int32_t n,
                                                                              const fnd::Dictionary* options) const {
    // The defaults are entered first and the caller's options overwrite them, so both range keys
    // are present when they are read below.
    fnd::Dictionary opts{{"inputRangeLow", 0.0}, {"inputRangeHigh", 1.0}};
    std::shared_ptr<fnd::Object> transfer;
    if (options) {
        for (const auto& [k, v] : *options) opts[k] = v;
        if (auto it = options->find("colorTransfer"); it != options->end()) transfer = it->second.object();
    }
    const std::optional<fnd::Data> cube = colorCubeWithSize(n, &opts);
    if (!cube) {
        CGR_LOG("data = nil");
        return std::nullopt;
    }
    if (cube->empty()) {
        CGR_LOG("color0 = nil");
        return std::nullopt;
    }
    const std::size_t records = cube->size() / sizeof(CGRColor);
    std::string text;
    // A line with values from 0 to below 10 takes 27 characters, three times 8 digits and points
    // plus two spaces and a newline. For n = 33 that means 35937 lines and about one million bytes
    // reserved in advance.
    text.reserve(28 * records);
    // Lines that begin with "#" are comments in the cube format, so the description of the color
    // transfer does not affect readers.
    if (transfer) text += "# " + transfer->description() + "\n";
    text += cgr::format("# Version: %1.1f\n", 1.0);
    text += "\n";
    text += cgr::format("LUT_3D_SIZE %d\n", n);
    // A lattice over another input range than [0, 1] states it, so that readers apply it over that
    // range instead of stretching it over [0, 1].
    const double low = opts["inputRangeLow"].doubleValue(), high = opts["inputRangeHigh"].doubleValue(1.0);
    if (low != 0.0 || high != 1.0) {
        text += cgr::format("DOMAIN_MIN %1.6f %1.6f %1.6f\n", low, low, low);
        text += cgr::format("DOMAIN_MAX %1.6f %1.6f %1.6f\n", high, high, high);
    }
    const CGRColor* c = ComQuenlarFxCGRRenderer::colors(*cube);
    char line[160];
    for (std::size_t k = 0; k < records; ++k) {
        const int len = std::snprintf(line, sizeof line, "%1.6f %1.6f %1.6f\n", static_cast<double>(c[k].red),
                                      static_cast<double>(c[k].green), static_cast<double>(c[k].blue));
        // snprintf returns the length it wanted to write, which could be more than the buffer
        // holds, hence the limit. The longest finite line has 144 characters: three floats of up
        // to 47, two spaces and a newline. Alpha is not written, as the format has three values
        // per line.
        if (len > 0) text.append(line, std::min<std::size_t>(static_cast<std::size_t>(len), sizeof line - 1));
    }
    return text;
}

// Limits the first n × n × n colors to 0 through 1 in place. The lock is shared by all callers, so
// two cubes are not clipped at the same time. Sizes below 2 are refused, since a lattice needs two
// points per axis.
void ComQuenlarFxCGREffect::clipColorCube(fnd::Data* cube, std::int32_t n) {
    static std::mutex classLock;
    std::lock_guard<std::mutex> lock(classLock);
    if (cube == nullptr) {
        CGR_LOG("color = nil");
        return;
    }
    if (n < 2) {
        CGR_LOG("size < 2");
        return;
    }
    // The product can wrap for a huge n, but the next condition compares n with kMaxCubeSize
    // before the product is used. For n = 33 it is 35937.
    const std::size_t records = static_cast<std::size_t>(n) * static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    // Never clamp past the bytes that are there.
    if (n > ComQuenlarFxCGRRenderer::kMaxCubeSize || cube->size() < records * sizeof(CGRColor)) {
        CGR_LOG_CODE("Cube smaller than its size", n);
        return;
    }
    CGRColor* c = ComQuenlarFxCGRRenderer::colors(*cube);
    // NaN needs its own case: both comparisons inside std::clamp are false for it, so it would
    // come out unchanged.
    auto clip = [](float& v) { v = std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); };
    for (std::size_t k = 0; k < records; ++k) {
        clip(c[k].red);
        clip(c[k].green);
        clip(c[k].blue);
        clip(c[k].alpha);
    }
}

// ---- presets, copy, archive ------------------------------------------------------------------

fnd::Value ComQuenlarFxCGREffect::getPreset() const {
    auto self = std::const_pointer_cast<fnd::Object>(weak_from_this().lock());
    if (!self) return {};
    cgr::ensureGradingClassesRegistered();
    fnd::Error error;
    std::optional<fnd::Data> data = fnd::KeyedArchiver::archivedDataWithRootObject(fnd::Value(self), &error);
    if (!data) {
        CGR_LOG(error.description());
        return {};
    }
    return fnd::Dictionary{{"archiveData", fnd::Value(std::move(*data))}, {"archiveVersion", 1}};
}

// Turns a preset back into an adjustment, or returns null when the input is not a dictionary,
// holds no data, or does not decode to an adjustment. Exceptions thrown while decoding are logged
// here and do not reach the caller.
CGREffectPtr ComQuenlarFxCGREffect::effectFromPreset(const fnd::Value& record) {
    if (!record.isDictionary()) {
        CGR_LOG("Preset is not a dictionary");
        return nullptr;
    }
    const fnd::Value& data = record["archiveData"];
    if (!data.isData()) return nullptr;
    // Checked on the raw bytes before the unarchiver sees them, so such an archive is rejected as
    // a whole.
    if (cgr::binaryPlistHasNulInStrings(*data.data())) {
        CGR_LOG("Preset archive holds a string with a NUL character");
        return nullptr;
    }
    // The class list has to be registered before decoding, as getPreset does before encoding.
    cgr::ensureGradingClassesRegistered();
    try {
        fnd::Error error;
        fnd::Value v = fnd::KeyedUnarchiver::unarchivedObjectOfClasses(cgr::gradingClasses(), *data.data(), &error);
        if (error) CGR_LOG(error.description());
        // An error is logged but does not end the function; the result depends on whether the
        // decoded value is an adjustment.
        return v.objectAs<ComQuenlarFxCGREffect>();
    } catch (const std::exception& e) {
        CGR_LOG(e.what());
    }
    return nullptr;
}

void ComQuenlarFxCGREffect::loadUI() { CGR_LOG("overwrite"); }

fnd::Value ComQuenlarFxCGREffect::parameterView() {
    CGR_LOG("overwrite");
    return {};
}

// Copies the descriptive state only. The owner, the undo switch and the tracking value stay as
// they are in the target. A new field that copies should carry has to be added here, and to the
// two archive methods below if presets should keep it.
void ComQuenlarFxCGREffect::copyInto(ComQuenlarFxCGREffect& target) const {
    target.title_ = title();
    target.comment_ = comment_;
    target.version_ = version_;
    target.enabled_ = enabled_;
    target.selected_ = selected_;
    target.mix_ = mix_;
}

// newInstance decides the type of the object, and copyInto then fills it.
std::shared_ptr<fnd::Object> ComQuenlarFxCGREffect::copy() const {
    CGREffectPtr e = newInstance();
    copyInto(*e);
    return e;
}

void ComQuenlarFxCGREffect::encodeWithCoder(fnd::Coder& coder) const {
    CGR_REQUIRE_KEYED(coder);
    // An absent title or comment writes no key, which initWithCoder reads back as absent; an empty
    // string is stored and stays distinct from it.
    if (auto t = title()) coder.encodeObject(fnd::Value(*t), "title");
    if (comment_) coder.encodeObject(fnd::Value(*comment_), "comment");
    coder.encodeInt32(version_, "version");
    coder.encodeBool(enabled_, "enabled");
    coder.encodeBool(selected_, "selected");
    coder.encodeDouble(mix_, "mix");
}

void ComQuenlarFxCGREffect::initWithCoder(fnd::Coder& coder) {
    CGR_REQUIRE_KEYED(coder);
    const fnd::Value t = coder.decodeObjectForKey("title");
    title_ = t.isString() ? std::optional<std::string>(*t.string()) : std::nullopt;
    const fnd::Value c = coder.decodeObjectForKey("comment");
    comment_ = c.isString() ? std::optional<std::string>(*c.string()) : std::nullopt;
    version_ = coder.decodeInt32ForKey("version");
    enabled_ = coder.decodeBoolForKey("enabled");
    selected_ = coder.decodeBoolForKey("selected");
    // An archive without "mix" gets 1.0, where a plain decode of a missing number would give 0.
    mix_ = coder.containsValueForKey("mix") ? coder.decodeDoubleForKey("mix") : 1.0;
    // Neither value is in the archive: a decoded adjustment starts with undo switched on and
    // without an owner.
    undoEnabled_ = true;
    owner_ = nullptr;
}

// Puts the named entries of a dictionary property back to their defaults in a single write, hence
// at most one undo step. With defaults a = 0, b = 1 and a current a = 0.3, b = 1, only a is
// replaced and the result is true. If nothing differs, nothing is written or registered and the
// result is false.
bool ComQuenlarFxCGREffect::resetDictionaryParts(const fnd::Dictionary& defaults, const std::vector<std::string>& parts,
                                                 const std::string& key) {
    const fnd::Value current = valueForKey(key);
    if (!current.isDictionary()) return false;
    fnd::Dictionary next = *current.dictionary();
    bool changed = false;
    for (const auto& part : parts) {
        auto def = defaults.find(part);
        // A part without a default is left alone.
        if (def == defaults.end()) continue;
        auto cur = next.find(part);
        // Only a number exactly equal to the default counts as unchanged; a missing entry or one
        // of another type is replaced.
        if (cur != next.end() && cur->second.isNumber() && cur->second.doubleValue() == def->second.doubleValue())
            continue;
        next[part] = def->second;
        changed = true;
    }
    if (changed) setValueForKey(fnd::Value(std::move(next)), key);
    return changed;
}

// Equal sizes together with a match for each default key mean that both dictionaries have the same
// keys, so an extra entry makes the result false. Values are compared exactly: 0.999 is not the
// default 1.
bool ComQuenlarFxCGREffect::dictionaryIsDefault(const fnd::Dictionary& defaults, const std::string& key) const {
    const fnd::Value current = valueForKey(key);
    if (!current.isDictionary() || current.dictionary()->size() != defaults.size()) return false;
    for (const auto& [k, v] : defaults) {
        auto it = current.dictionary()->find(k);
        if (it == current.dictionary()->end() || !it->second.isNumber() || it->second.doubleValue() != v.doubleValue())
            return false;
    }
    return true;
}
