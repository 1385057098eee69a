/*
 * Treats a group of colour adjustments as one adjustment, runs its children in order over colours,
 * and saves and restores named stacks of such groups. A group shares ownership of its children
 * while they point back to it, so requests for undo, redraw, image and source colour climb from
 * owner to owner. The edit methods copy the child list, change the copy and write it back under
 * the "effects" key, whose setter swaps the list under lock_ and then tells the controller.
 * Archives store the same list form.
 */
#include "grading/CGRGroupEffect.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "grading/CGRLog.h"

namespace {

// Keeps the order of the array. A value that is not an array, null included, gives an empty list
// rather than an error, so callers that must refuse such input test for it first, as setProperty
// does.
std::vector<CGREffectPtr> effectsFrom(const fnd::Value& v) {
    std::vector<CGREffectPtr> out;
    if (const fnd::Array* a = v.array()) {
        for (const auto& e : *a) {
            // Only adjustments stay: placeholders of classes this build lacks, and anything else, drop.
            if (auto effect = e.objectAs<ComQuenlarFxCGREffect>()) out.push_back(effect);
        }
    }
    return out;
}

// Compares pointers, so an equal copy of an effect is not found. The result is -1 when the effect
// is absent and must be tested before it serves as an index.
std::ptrdiff_t indexOf(const std::vector<CGREffectPtr>& list, const CGREffectPtr& e) {
    auto it = std::find(list.begin(), list.end(), e);
    return it == list.end() ? -1 : it - list.begin();
}

}  // namespace

// Children are shared and can outlive the group, so their pointers back to it are cleared here. A
// child that another owner has taken over since is left alone.
ComQuenlarFxCGRGroupEffect::~ComQuenlarFxCGRGroupEffect() {
    for (auto& e : effects_) {
        if (e->owner() == this) e->setOwner(nullptr);
    }
}

std::shared_ptr<ComQuenlarFxCGRGroupEffect> ComQuenlarFxCGRGroupEffect::initWithTitle(const std::string* title) {
    return initWithTitle(title, nullptr);
}

// A null title gives no group, while a null list gives an empty one. Children go straight into
// effects_, so unlike setEffects this sends no layout change to a controller.
std::shared_ptr<ComQuenlarFxCGRGroupEffect> ComQuenlarFxCGRGroupEffect::initWithTitle(
    const std::string* title, const std::vector<CGREffectPtr>* effects) {
    if (title == nullptr) {
        CGR_LOG("title = nil");
        return nullptr;
    }
    auto g = std::make_shared<ComQuenlarFxCGRGroupEffect>();
    g->setTitle(*title);
    if (effects) {
        for (const auto& e : *effects) {
            if (!e) continue;
            e->setOwner(nullptr);
            e->setOwner(g.get());
            g->effects_.push_back(e);
        }
    }
    return g;
}

std::shared_ptr<ComQuenlarFxCGRRootEffect> ComQuenlarFxCGRRootEffect::initWithTitle(const std::string* title) {
    if (title == nullptr) {
        CGR_LOG("title = nil");
        return nullptr;
    }
    auto r = std::make_shared<ComQuenlarFxCGRRootEffect>();
    r->setTitle(*title);
    return r;
}

// Returns a copy made under the lock. Callers can walk it while the group's own list changes, and
// they call into children without holding lock_.
std::vector<CGREffectPtr> ComQuenlarFxCGRGroupEffect::effects() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return effects_;
}

// Replaces the whole list; a null list empties the group and null entries are skipped. Old
// children are released before the new ones are adopted, so a child present in both lists ends up
// owned by this group.
void ComQuenlarFxCGRGroupEffect::setEffects(const std::vector<CGREffectPtr>* list) {
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        for (auto& e : effects_) {
            // A child already adopted elsewhere keeps its new owner.
            if (e->owner() == this) e->setOwner(nullptr);
        }
        effects_.clear();
        if (list) {
            for (const auto& e : *list) {
                if (e) effects_.push_back(e);
            }
        }
        for (auto& e : effects_) e->setOwner(this);
    }
    // Sent after the locked block has ended, so this call no longer holds lock_ while the
    // controller reacts.
    if (ComQuenlarFxCGREffectController* c = controller()) c->effectsLayoutChanged();
}

// The bounds test and the read use one snapshot, so a change of the list in between cannot make
// the index stale. An index past the end gives null.
CGREffectPtr ComQuenlarFxCGRGroupEffect::effectAtIndex(std::size_t index) const {
    auto list = effects();
    return index < list.size() ? list[index] : nullptr;
}

// Searches nested groups to any depth. A nested group that is itself disabled still counts when
// something inside it is enabled, because its children are checked regardless of its own state.
bool ComQuenlarFxCGRGroupEffect::hasEnabledEffects() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    for (const auto& e : effects_) {
        if (e->isEnabled()) return true;
        if (auto g = std::dynamic_pointer_cast<ComQuenlarFxCGRGroupEffect>(e); g && g->hasEnabledEffects()) return true;
    }
    return false;
}

std::vector<CGREffectPtr> ComQuenlarFxCGRGroupEffect::selectedEffects() const {
    std::vector<CGREffectPtr> out;
    for (const auto& e : effects()) {
        if (e->selected()) out.push_back(e);
    }
    return out;
}

std::vector<std::size_t> ComQuenlarFxCGRGroupEffect::selectedEffectsIndexes() const {
    std::vector<std::size_t> out;
    auto list = effects();
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i]->selected()) out.push_back(i);
    }
    return out;
}

// Makes the selection match the indexes exactly: children not listed are deselected, and null
// deselects all. Indexes past the end match nothing, and setSelected is called only where the
// state differs.
void ComQuenlarFxCGRGroupEffect::setSelectedEffectsIndexes(const std::vector<std::size_t>* indexes) {
    auto list = effects();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const bool want = indexes && std::find(indexes->begin(), indexes->end(), i) != indexes->end();
        if (list[i]->selected() != want) list[i]->setSelected(want);
    }
}

// The inverse of effectsFrom, shared by the property getter, the archive and the edit methods so
// that they agree on one form.
fnd::Value ComQuenlarFxCGRGroupEffect::listValue(const std::vector<CGREffectPtr>& list) {
    fnd::Array a;
    for (const auto& e : list) a.emplace_back(e);
    return a;
}

// Edits are written under the key rather than by calling setEffects directly, which puts them on
// the same path as any other write to "effects"; setProperty turns that key into a setEffects
// call.
void ComQuenlarFxCGRGroupEffect::setEffectsByKey(const std::vector<CGREffectPtr>& list) {
    setValueForKey(listValue(list), "effects");
}

// Leaves the list untouched when either effect is null or the old one is not a direct child;
// nested groups are not searched.
void ComQuenlarFxCGRGroupEffect::replaceEffect(const CGREffectPtr& oldEffect, const CGREffectPtr& newEffect) {
    if (!oldEffect) {
        CGR_LOG("oldEffect = nil");
        return;
    }
    if (!newEffect) {
        CGR_LOG("newEffect = nil");
        return;
    }
    auto list = effects();
    const auto i = indexOf(list, oldEffect);
    if (i < 0) {
        CGR_LOG("oldEffect was not found");
        return;
    }
    list[static_cast<std::size_t>(i)] = newEffect;
    setEffectsByKey(list);
}

// Inserts the effects in their given order right behind the anchor. With A, B, C and anchor B,
// adding X, Y starts at index 2 and gives A, B, X, Y, C. A null anchor, or one that is not in the
// group, puts them at the front.
void ComQuenlarFxCGRGroupEffect::insertEffects(const std::vector<CGREffectPtr>* effects, const CGREffectPtr& after) {
    if (effects == nullptr) {
        CGR_LOG("effects = nil");
        return;
    }
    auto list = this->effects();
    const auto anchor = after ? indexOf(list, after) : -1;
    std::size_t at = anchor < 0 ? 0 : static_cast<std::size_t>(anchor) + 1;
    for (const auto& e : *effects) {
        if (!e) continue;
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(at++), e);
    }
    setEffectsByKey(list);
}

// Effects that are not in the group are ignored, and the list is written back even when nothing
// was removed.
void ComQuenlarFxCGRGroupEffect::removeEffects(const std::vector<CGREffectPtr>* effects) {
    if (effects == nullptr) {
        CGR_LOG("effects = nil");
        return;
    }
    auto list = this->effects();
    std::erase_if(list, [&](const CGREffectPtr& e) {
        return std::find(effects->begin(), effects->end(), e) != effects->end();
    });
    setEffectsByKey(list);
}

// Moves the effects one by one, each becoming the anchor for the next, so they end up adjacent in
// the given order. Moving D, A behind B in A, B, C, D gives A, B, D, C and then B, D, A, C. A null
// or absent anchor means the front.
void ComQuenlarFxCGRGroupEffect::moveEffects(const std::vector<CGREffectPtr>* effects, const CGREffectPtr& after) {
    if (effects == nullptr) {
        CGR_LOG("effects = nil");
        return;
    }
    auto working = this->effects();
    CGREffectPtr anchor = after;
    try {
        for (const auto& m : *effects) {
            // An effect cannot be placed behind itself: once erased, it could no longer be found
            // as the anchor. The loop ends here and keeps the moves already made.
            if (m == anchor) break;
            const auto at = indexOf(working, m);
            // Thrown before anything is erased for this effect, so the working list still holds
            // all the children when the handler runs.
            if (at < 0) throw std::out_of_range("object is not in the group: " + (m ? m->description() : "nil"));
            working.erase(working.begin() + at);
            const auto a = anchor ? indexOf(working, anchor) : -1;
            const std::size_t pos = a < 0 ? 0 : static_cast<std::size_t>(a) + 1;
            working.insert(working.begin() + static_cast<std::ptrdiff_t>(pos), m);
            anchor = m;
        }
    } catch (const std::exception& e) {
        CGR_LOG(e.what());
    }
    // Reached after a caught error as well, so moves that succeeded before it are kept.
    setEffectsByKey(working);
}

// The null end effect matches no child, so the transformer is not cut short at a chosen one.
CGRColorTransformerPtr ComQuenlarFxCGRGroupEffect::createColorTransformerWithOptions(const fnd::Dictionary&) const {
    return ComQuenlarFxCGRGroupColorTransformer::initWithGroupEffect(*this, nullptr);
}

void ComQuenlarFxCGRGroupEffect::colorSpaceChanged(const CGRColorSpace& space) {
    ComQuenlarFxCGREffect::colorSpaceChanged(space);
    for (auto& e : effects()) e->colorSpaceChanged(space);
}

// Passes the asking effect up unchanged, so the top of the chain sees who asked. A group without
// an owner has no undo manager to give.
fnd::UndoManager* ComQuenlarFxCGRGroupEffect::undoManagerForEffect(ComQuenlarFxCGREffect& effect) {
    return owner() ? owner()->undoManagerForEffect(effect) : nullptr;
}

void ComQuenlarFxCGRGroupEffect::wantsOSCRedraw(ComQuenlarFxCGREffect& effect) {
    if (owner()) owner()->wantsOSCRedraw(effect);
}

fnd::Value ComQuenlarFxCGRGroupEffect::getCurrentImageWithOptions(const fnd::Dictionary& options) {
    return owner() ? owner()->getCurrentImageWithOptions(options) : fnd::Value();
}

std::optional<CGRColorObject> ComQuenlarFxCGRGroupEffect::getSourceColorAtImageLocation(CGRPoint p, bool f) {
    return owner() ? owner()->getSourceColorAtImageLocation(p, f) : std::nullopt;
}

std::shared_ptr<ComQuenlarFxCGRImagePixelReader> ComQuenlarFxCGRGroupEffect::getSourcePixelReader(bool f) {
    return owner() ? owner()->getSourcePixelReader(f) : nullptr;
}

// Works out the colour as it arrives at the given child. For the third of children A, B, C it
// takes the colour reaching this group, then applies A and B where they are enabled, and stops
// before C.
std::optional<CGRColorObject> ComQuenlarFxCGRGroupEffect::getProcessedColorForEffect(ComQuenlarFxCGREffect& effect,
                                                                                     const CGRColorObject& input) {
    // The owner is asked about this group, not the child, because its own walk looks for a direct
    // child to stop at. Without an owner the input itself is the starting colour.
    std::optional<CGRColorObject> color = owner() ? owner()->getProcessedColorForEffect(*this, input) : input;
    for (const auto& e : effects()) {
        if (!color) break;
        if (e.get() == &effect) break;
        if (e->isEnabled()) color = e->transformColor(*color);
    }
    return color;
}

// Names this group instead of the asking effect, so at each level the owner is asked about its
// direct child.
std::optional<std::string> ComQuenlarFxCGRGroupEffect::stackForEffect(ComQuenlarFxCGREffect&) {
    return owner() ? owner()->stackForEffect(*this) : std::nullopt;
}

bool ComQuenlarFxCGRGroupEffect::getProperty(const std::string& key, fnd::Value& out) const {
    if (key == "effects") {
        out = listValue(effects());
        return true;
    }
    return ComQuenlarFxCGREffect::getProperty(key, out);
}

// Null is accepted and empties the group, while any other value that is not a list throws. Entries
// that are not adjustments are dropped by effectsFrom without an error.
bool ComQuenlarFxCGRGroupEffect::setProperty(const std::string& key, const fnd::Value& value) {
    if (key == "effects") {
        if (!value.isNull() && !value.isArray()) {
            throw fnd::Exception("NSInvalidArgumentException", "effects must be a list of adjustments");
        }
        const auto list = effectsFrom(value);
        setEffects(&list);
        return true;
    }
    return ComQuenlarFxCGREffect::setProperty(key, value);
}

// Makes a deep copy: each child is copied and owned by the target. The target must be a group,
// since the cast is unchecked, and should start empty, since copies are appended to its list.
void ComQuenlarFxCGRGroupEffect::copyInto(ComQuenlarFxCGREffect& target) const {
    ComQuenlarFxCGREffect::copyInto(target);
    auto& g = static_cast<ComQuenlarFxCGRGroupEffect&>(target);
    for (const auto& e : effects()) {
        CGREffectPtr c = e->copyEffect();
        c->setOwner(&g);
        g.effects_.push_back(c);
    }
}

void ComQuenlarFxCGRGroupEffect::encodeWithCoder(fnd::Coder& coder) const {
    ComQuenlarFxCGREffect::encodeWithCoder(coder);
    coder.encodeObject(listValue(effects()), "effects");
}

namespace {
// Groups whose archives are being read on this thread, outermost first. An archive may refer back to
// an object in progress; a group listed inside itself, directly or further down, would make every
// walk over the stack endless, so such a child is dropped.
thread_local std::vector<const ComQuenlarFxCGRGroupEffect*> tDecodingGroups;
}  // namespace

// Reads the children while this group is marked as in progress, then removes entries that would
// close a loop. If G holds H and H lists G, the stack is G once H has been popped, so H drops G.
void ComQuenlarFxCGRGroupEffect::initWithCoder(fnd::Coder& coder) {
    ComQuenlarFxCGREffect::initWithCoder(coder);
    tDecodingGroups.push_back(this);
    std::vector<CGREffectPtr> list;
    try {
        list = effectsFrom(coder.decodeObjectForKey("effects"));
    } catch (...) {
        // The stack outlives this call on its thread, so a failed read must also remove its entry
        // or later archives would be checked against a stale group.
        tDecodingGroups.pop_back();
        throw;
    }
    tDecodingGroups.pop_back();
    std::erase_if(list, [](const CGREffectPtr& e) {
        const bool cycle = std::find(tDecodingGroups.begin(), tDecodingGroups.end(), e.get()) != tDecodingGroups.end();
        if (cycle) CGR_LOG("A group lists itself; the entry is dropped");
        return cycle;
    });
    // This group was popped just above, so the search of the stack covers only the enclosing
    // groups; a direct reference to itself needs this second pass.
    std::erase_if(list, [this](const CGREffectPtr& e) {
        if (e.get() != this) return false;
        CGR_LOG("A group lists itself; the entry is dropped");
        return true;
    });
    std::lock_guard<std::recursive_mutex> lock(lock_);
    effects_ = std::move(list);
    for (auto& e : effects_) e->setOwner(this);
}

// ---- group transformer -----------------------------------------------------------------------

std::shared_ptr<ComQuenlarFxCGRGroupColorTransformer> ComQuenlarFxCGRGroupColorTransformer::initWithGroupEffect(
    const ComQuenlarFxCGRGroupEffect& group, const ComQuenlarFxCGREffect* toEffect) {
    auto t = std::make_shared<ComQuenlarFxCGRGroupColorTransformer>();
    t->mix_ = group.mix();
    const auto children = group.effects();
    t->colorTransformers_.reserve(children.size());
    for (const auto& child : children) {
        // Disabled children and children that supply no transformer add nothing to the chain.
        if (child->isEnabled()) {
            if (auto ct = child->colorTransformerWithOptions({})) {
                t->colorTransformers_.push_back(ct);
                // A child in mask mode ends the chain. The group takes on the mode too, so the
                // same loop in an enclosing group stops behind this group.
                if (ct->maskMode()) {
                    t->maskMode_ = true;
                    break;
                }
            }
        }
        // Tested after the child was added, so the end effect is itself included when enabled, and
        // a disabled one still ends the walk.
        if (child.get() == toEffect) break;
    }
    return t;
}

// Works in place, so each transformer reads what the one before it wrote; their order is the order
// of the children.
void ComQuenlarFxCGRGroupColorTransformer::_transformCGRColor(CGRColor* colors, CGRColorRange range) const {
    for (const auto& t : colorTransformers_) t->transformCGRColor(colors, range);
}

// ---- grade archive ---------------------------------------------------------------------------

std::shared_ptr<ComQuenlarFxCGRArchiver> ComQuenlarFxCGRArchiver::init() {
    CGR_LOG("Not allowed");
    return nullptr;
}

// Encodes everything at once and gives null for an empty set of stacks or a failed encoding. The
// keys "version" and "rootEffects" must stay the same as those read by the unarchiver.
std::shared_ptr<ComQuenlarFxCGRArchiver> ComQuenlarFxCGRArchiver::archiverWithEffects(const CGRStacks* effects) {
    if (effects == nullptr || effects->empty()) {
        CGR_LOG("[effects count] == 0");
        return nullptr;
    }
    cgr::ensureGradingClassesRegistered();
    auto a = std::make_shared<ComQuenlarFxCGRArchiver>();
    try {
        fnd::Dictionary roots;
        for (const auto& [name, root] : *effects) {
            if (root) roots[name] = fnd::Value(root);
        }
        fnd::KeyedArchiver archiver;
        archiver.setDelegate(a.get());
        archiver.encodeInt64(1, "version");
        archiver.encodeObject(fnd::Value(std::move(roots)), "rootEffects");
        archiver.finishEncoding();
        a->archiveData_ = archiver.encodedData();
    } catch (const std::exception& e) {
        CGR_LOG(e.what());
        return nullptr;
    }
    return a;
}

std::shared_ptr<ComQuenlarFxCGRUnarchiver> ComQuenlarFxCGRUnarchiver::init() {
    CGR_LOG("Not allowed");
    return nullptr;
}

// Only null data gives null. When the data cannot be read an object still comes back, with error_
// set and effects_ empty, because the result of _initWithData is not passed on.
std::shared_ptr<ComQuenlarFxCGRUnarchiver> ComQuenlarFxCGRUnarchiver::unarchiverWithData(const fnd::Data* data) {
    if (data == nullptr) {
        CGR_LOG("data = nil");
        return nullptr;
    }
    auto u = std::make_shared<ComQuenlarFxCGRUnarchiver>();
    u->_initWithData(*data);
    return u;
}

std::string ComQuenlarFxCGRUnarchiver::cannotDecodeObjectOfClassName(fnd::KeyedUnarchiver&, const std::string& name,
                                                                     const std::vector<std::string>&) {
    CGR_LOG(name);
    return {};
}

// Fills version_ and effects_, or sets error_ and returns false. The string check comes before any
// decoding, and the class limits are set before the first object is read.
bool ComQuenlarFxCGRUnarchiver::_initWithData(const fnd::Data& data) {
    cgr::ensureGradingClassesRegistered();
    if (cgr::binaryPlistHasNulInStrings(data)) {
        error_ = fnd::Error::make(fnd::NSCocoaErrorDomain, fnd::NSCoderReadCorruptError,
                                  "The grade archive holds a string with a NUL character.");
        CGR_LOG(error_.localizedDescription());
        return false;
    }
    try {
        fnd::KeyedUnarchiver reader(data);
        reader.setDelegate(this);
        // The grade comes from project files and other instances: only grading classes may decode.
        reader.setRequiresSecureCoding(true);
        reader.setAllowedClasses(cgr::gradingClasses());
        version_ = reader.decodeInt64ForKey("version");
        const fnd::Value roots = reader.decodeObjectForKey("rootEffects");
        reader.finishDecoding();
        if (const fnd::Dictionary* d = roots.dictionary()) {
            for (const auto& [key, value] : *d) {
                // A stack of the wrong type is skipped and logged, so one bad entry does not cost
                // the others.
                auto root = value.objectAs<ComQuenlarFxCGRGroupEffect>();
                if (key.isString() && root) {
                    effects_[key.string()] = root;
                } else {
                    CGR_LOG("Skipping a stack that is not a root adjustment: " + key.description());
                }
            }
        }
        return true;
    } catch (const fnd::Exception& e) {
        // An error carried by the exception is kept as it is; otherwise one is made from its text
        // with the general corrupt-data code.
        error_ = e.error() ? e.error() : fnd::Error::make(fnd::NSCocoaErrorDomain, fnd::NSCoderReadCorruptError, e.what());
        CGR_LOG(e.what());
    } catch (const std::exception& e) {
        error_ = fnd::Error::make(fnd::NSCocoaErrorDomain, fnd::NSCoderReadCorruptError, e.what());
        CGR_LOG(e.what());
    }
    // Stacks stored before the failure are discarded, so a failed read never leaves a partial
    // grade.
    effects_.clear();
    return false;
}
