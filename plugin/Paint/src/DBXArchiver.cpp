/*
 * Packs a dictionary of nodes into keyed-archive data and reads such data back. The archive holds
 * a format version beside the root dictionary, and both directions first go through
 * paintDocumentClasses(), whose first call registers the document's classes. The reader uses that
 * same set as its allowed classes, so a class left out of it is refused on load. Exceptions from
 * the coder are logged here and do not reach the caller.
 */
#include "paint/DBXArchiver.h"

#include <mutex>

#include "misc/Log.h"
#include "osc/HGTransform.h"
#include "paint/DBXAnimation.h"
#include "paint/DBXContainer.h"
#include "paint/DBXMotionTracker.h"
#include "paint/DBXPath.h"

namespace {

std::mutex gClassesMutex;

// A function-local static exists as soon as it is first needed, so registration also works from
// another file's static initialiser.
fnd::ClassSet& classes() {
    static fnd::ClassSet set;
    return set;
}

template <class T>
void add(const char* name) {
    registerPaintDocumentClass(name, [] { return std::static_pointer_cast<fnd::Object>(std::make_shared<T>()); });
}

}  // namespace

// Adds the name in two places: the shared registry, which maps it to a factory, and the local set,
// which permits it when a document is read.
void registerPaintDocumentClass(const std::string& name, fnd::ClassFactory factory) {
    fnd::ClassRegistry::shared().registerClass(name, std::move(factory));
    std::lock_guard<std::mutex> g(gClassesMutex);
    classes().insert(name);
}

const fnd::ClassSet& paintDocumentClasses() {
    // The static initialiser runs once, even with concurrent first callers. It must finish before
    // the lock below is taken, because each add() locks the same non-recursive mutex and would
    // otherwise deadlock.
    static const bool once = [] {
        add<ComQuenlarFxHGTransform>("ComQuenlarFxHGTransform");
        add<ComQuenlarFxDBXAnimation>("ComQuenlarFxDBXAnimation");
        add<ComQuenlarFxDBXFloatAnimation>("ComQuenlarFxDBXFloatAnimation");
        add<ComQuenlarFxDBXBoolAnimation>("ComQuenlarFxDBXBoolAnimation");
        add<ComQuenlarFxDBXFloatAnimationKeyframe>("ComQuenlarFxDBXFloatAnimationKeyframe");
        add<ComQuenlarFxDBXBoolAnimationKeyframe>("ComQuenlarFxDBXBoolAnimationKeyframe");
        add<ComQuenlarFxDBXNode>("ComQuenlarFxDBXNode");
        add<ComQuenlarFxDBXOutlineItem>("ComQuenlarFxDBXOutlineItem");
        add<ComQuenlarFxDBXContainer>("ComQuenlarFxDBXContainer");
        add<ComQuenlarFxDBXLayer>("ComQuenlarFxDBXLayer");
        add<ComQuenlarFxDBXTrackableLayer>("ComQuenlarFxDBXTrackableLayer");
        add<ComQuenlarFxDBXRoot>("ComQuenlarFxDBXRoot");
        add<ComQuenlarFxDBXMotionTracker>("ComQuenlarFxDBXMotionTracker");
        add<ComQuenlarFxDBXFennickTracker>("ComQuenlarFxDBXFennickTracker");
        add<ComQuenlarFxEqualDurSampleTimeMapper>("ComQuenlarFxEqualDurSampleTimeMapper");
        add<ComQuenlarFxVariableDurSampleTimeMapper>("ComQuenlarFxVariableDurSampleTimeMapper");
        add<ComQuenlarFxDBXEffect>("ComQuenlarFxDBXEffect");
        add<ComQuenlarFxDBXPath>("ComQuenlarFxDBXPath");
        add<ComQuenlarFxDBXFreeDrawPath>("ComQuenlarFxDBXFreeDrawPath");
        add<NSBezierPath>("NSBezierPath");
        return true;
    }();
    (void)once;
    std::lock_guard<std::mutex> g(gClassesMutex);
    return classes();
}

std::shared_ptr<ComQuenlarFxDBXArchiver> ComQuenlarFxDBXArchiver::archiverWithNodes(const fnd::Dictionary& nodes) {
    if (nodes.empty()) {
        DXLOG("[nodes count] == 0");
        return nullptr;
    }
    paintDocumentClasses();
    fnd::KeyedArchiver archiver;
    try {
        archiver.encodeInt64(1, "version");
        archiver.encodeObject(fnd::Value(nodes), "rootNodes");
        archiver.finishEncoding();
    } catch (const std::exception& e) {
        DXLOG(e.what());
        return nullptr;
    }
    auto a = std::shared_ptr<ComQuenlarFxDBXArchiver>(new ComQuenlarFxDBXArchiver);
    a->data_ = archiver.encodedData();
    return a;
}

std::string ComQuenlarFxDBXUnarchiver::cannotDecodeObjectOfClassName(fnd::KeyedUnarchiver&, const std::string& name,
                                                                     const std::vector<std::string>&) {
    DXLOG("cannot decode object of class " + name);
    return {};
}

// Null data gives a null result, but data that fails to decode still gives an object, with version
// 0 and no nodes.
std::shared_ptr<ComQuenlarFxDBXUnarchiver> ComQuenlarFxDBXUnarchiver::unarchiverWithData(const fnd::Data* data) {
    if (data == nullptr) {
        DXLOG("data = nil");
        return nullptr;
    }
    auto u = std::shared_ptr<ComQuenlarFxDBXUnarchiver>(new ComQuenlarFxDBXUnarchiver);
    try {
        fnd::KeyedUnarchiver reader(*data);
        // The reader is given a raw pointer to u, which outlives it because the reader is local to
        // the try block.
        reader.setDelegate(u.get());
        reader.setRequiresSecureCoding(true);
        reader.setAllowedClasses(paintDocumentClasses());
        const std::int64_t version = reader.decodeInt64ForKey("version");
        const fnd::Value nodes = reader.decodeObjectForKey("rootNodes");
        for (const auto& refused : reader.refusedClassNames()) DXLOG("refused object of class " + refused);
        u->version_ = version;
        // A root that is not a dictionary leaves the nodes empty while the version is kept.
        if (const fnd::Dictionary* d = nodes.dictionary()) u->nodes_ = *d;
    } catch (const std::exception& e) {
        DXLOG(e.what());
        u->version_ = 0;
        u->nodes_.clear();
    }
    return u;
}
