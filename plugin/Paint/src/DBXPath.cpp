/*
 * Turns a Bezier path into evenly spaced points for a stroke that may be trimmed at both ends. A
 * path is flattened into a polyline with running lengths, and a walker then steps along that
 * polyline between two fractions of its full length. The stroke builds the polyline and the
 * trimmed path on demand and keeps both under lock_, so paramChanged() has to run after an edit
 * before new geometry is seen. The free-hand stroke adds optional lists of durations and pressures
 * that grow point by point with the path.
 */
#include "paint/DBXPath.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "misc/Log.h"

// ---- flattened polyline ----------------------------------------------------------------------

DBXFlattenedPathCachePtr ComQuenlarFxDBXFlattenedPathCache::initWithBezierPath(const NSBezierPath* path, bool closePath) {
    // Builds two parallel lists: cumulative_[i] is the length from the first point to points_[i].
    // For (0,0), (3,4), (3,10) the lengths are 0, 5, 11 and length_ is 11. A null path gives null,
    // while an empty one gives a cache without points and with length 0.
    if (path == nullptr) {
        DXLOG("bezierPath = nil");
        return nullptr;
    }
    auto c = std::make_shared<ComQuenlarFxDBXFlattenedPathCache>();
    c->source_ = path->copyPath();
    NSBezierPath::Ref flat = path->bezierPathByFlatteningPath();
    // The isEmpty() test must come first, since an empty path would ask for element -1. A path
    // that already ends in a close element is not closed twice.
    if (closePath && !flat->isEmpty() && flat->elementAtIndex(flat->elementCount() - 1) != NSBezierPathElementClosePath)
        flat->closePath();
    // Remembered from the latest move, because a close element is recorded as a line back to the
    // point where its subpath began.
    NSPoint subpathStart{};
    for (NSInteger i = 0; i < flat->elementCount(); ++i) {
        NSPoint pts[3];
        switch (flat->elementAtIndex(i, pts)) {
            case NSBezierPathElementMoveTo:
                subpathStart = pts[0];
                c->points_.push_back(pts[0]);
                break;
            case NSBezierPathElementLineTo: c->points_.push_back(pts[0]); break;
            case NSBezierPathElementClosePath: c->points_.push_back(subpathStart); break;
            default:
                DXLOG_CODE("Unrecognized bezier element", NSInteger(NSBezierPathElementCurveTo));
                c->points_.push_back(NSPoint{});
        }
    }
    c->cumulative_.reserve(c->points_.size());
    double sum = 0;
    for (std::size_t i = 0; i < c->points_.size(); ++i) {
        // The points form one list across subpaths, so the jump from the end of one subpath to the
        // start of the next also counts towards the length.
        if (i > 0) sum += std::hypot(c->points_[i].x - c->points_[i - 1].x, c->points_[i].y - c->points_[i - 1].y);
        c->cumulative_.push_back(sum);
    }
    c->length_ = sum;
    return c;
}

// Finds the point at distance x by looking up the segment that holds it and interpolating.
// Distances outside 0 to length_, NaN and an empty polyline give no point.
std::optional<NSPoint> ComQuenlarFxDBXFlattenedPathCache::pointAlongPath(double x) const {
    if (points_.empty()) return std::nullopt;
    if (x == 0 && points_.size() == 1) return points_.front();
    if (x < 0 || x > length_ || std::isnan(x)) return std::nullopt;
    // The exact end is answered here, because no cumulative length lies above it and the search
    // below would find nothing.
    if (x == length_) return points_.back();
    // The first segment of positive length that holds x: the first cumulative length above x ends it.
    const auto end = std::upper_bound(cumulative_.begin(), cumulative_.end(), x);
    if (end == cumulative_.begin() || end == cumulative_.end()) return std::nullopt;
    const std::size_t j = std::size_t(end - cumulative_.begin());
    // With lengths 0, 5, 11 and x = 8, j is 2 and t is (8 - 5) / (11 - 5) = 0.5, halfway along the
    // second segment. The divisor is above zero because cumulative_[j] > x >= cumulative_[j - 1],
    // which also steps over repeated points.
    const double t = (x - cumulative_[j - 1]) / (cumulative_[j] - cumulative_[j - 1]);
    const NSPoint a = points_[j - 1], b = points_[j];
    return NSPoint{a.x * (1 - t) + b.x * t, a.y * (1 - t) + b.y * t};
}

// Reads the copy of the unflattened path, so curves are still reported as curves. An index out of
// range gives -1 and leaves points untouched.
NSInteger ComQuenlarFxDBXFlattenedPathCache::elementAtIndex(NSInteger index, NSPoint* points) const {
    if (index < 0 || index >= source_->elementCount()) return -1;
    return NSInteger(source_->elementAtIndex(index, points));
}

// ---- walker ----------------------------------------------------------------------------------

DBXPathIteratorPtr ComQuenlarFxDBXPathIterator::pathIteratorWithPath(ComQuenlarFxDBXPathApi* path) {
    // The start and stop fractions are read once, here; a walker already under way does not follow
    // later changes to them. The walker keeps the pointer it is given, so the path must outlive
    // it.
    if (path == nullptr) {
        DXLOG("path = nil");
        return nullptr;
    }
    auto it = std::make_shared<ComQuenlarFxDBXPathIterator>();
    it->path_ = path;
    it->start_ = path->pathStart();
    it->stop_ = path->pathStop();
    return it;
}

// Returns the next point, one step further on, and cuts the last step short at the stop. With
// length 100, start 0.25, stop 0.5 and step 20 the distances are 20, 40 and 50, and then the walk
// ends.
std::optional<NSPoint> ComQuenlarFxDBXPathIterator::nextPathPointAfterDist(double step) {
    // Written as a negation so that NaN is refused along with zero and negative steps. A zero step
    // would never move the walk forward.
    if (!(step > 0)) return std::nullopt;
    const double length = path_->fullLength();  // read every call: a growing stroke extends the walk
    const double stopDistance = stop_ * length;
    if (distance_ >= stopDistance) return std::nullopt;
    double candidate;
    // A distance of -1 marks a walk that has not begun. It also lies below a stop distance of 0,
    // so a single dot of length 0 still yields its one point before the test above ends the walk.
    if (distance_ == -1) {
        // The first point at the largest multiple of the step not above the start, so the dabs of a
        // trimmed stroke keep their places along it.
        const double start = length * start_;
        candidate = start - double(std::fmod(float(start), float(step)));
        if (candidate < 0) candidate = 0;
    } else {
        candidate = distance_ + step;
    }
    if (candidate >= stopDistance) candidate = stopDistance;
    std::optional<NSPoint> p = path_->pointAlongPath(candidate);
    // The position moves only when a point was found, so after a failed lookup the next call tries
    // the same distance again.
    if (p) distance_ = candidate;
    return p;
}

// ---- stroke ----------------------------------------------------------------------------------

ComQuenlarFxDBXPath::ComQuenlarFxDBXPath() : bezierPath_(NSBezierPath::bezierPath()) {}

// Plain creation is refused: the call logs and returns null.
std::shared_ptr<ComQuenlarFxDBXPath> ComQuenlarFxDBXPath::init() {
    DXLOG("Not allowed");
    return nullptr;
}

// The keys must match those in initWithCoder(). The polyline and the trimmed path are left out, as
// they can be rebuilt from what is written.
void ComQuenlarFxDBXPath::encodeWithCoder(fnd::Coder& coder) const {
    ComQuenlarFxDBXOutlineItem::encodeWithCoder(coder);
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (bezierPath_) coder.encodeObject(fnd::Value(std::static_pointer_cast<fnd::Object>(bezierPath_)), "bezierPath");
    coder.encodeBool(closePath_, "closePath");
    coder.encodeDouble(pathStart_, "pathStart");
    coder.encodeDouble(pathStop_, "pathStop");
    coder.encodeDouble(flow_, "flow");
}

void ComQuenlarFxDBXPath::initWithCoder(fnd::Coder& coder) {
    ComQuenlarFxDBXOutlineItem::initWithCoder(coder);
    auto path = coder.decodeObjectForKey("bezierPath").objectAs<NSBezierPath>();
    // A missing path becomes an empty one, which keeps bezierPath_ non-null for elementCount() and
    // elementAtIndex(), as both dereference it unchecked.
    bezierPath_ = path ? path : NSBezierPath::bezierPath();
    closePath_ = coder.decodeBoolForKey("closePath");
    pathStart_ = coder.decodeDoubleForKey("pathStart");
    pathStop_ = coder.decodeDoubleForKey("pathStop");
    flow_ = coder.decodeDoubleForKey("flow");
}

// The target must be a stroke, since the cast is unchecked. It gets its own copy of the path, so
// editing one stroke leaves the other alone; the cached geometry is not carried over.
void ComQuenlarFxDBXPath::copyFieldsTo(ComQuenlarFxDBXNode& to) const {
    ComQuenlarFxDBXOutlineItem::copyFieldsTo(to);
    auto& p = static_cast<ComQuenlarFxDBXPath&>(to);
    std::lock_guard<std::recursive_mutex> g(lock_);
    p.bezierPath_ = bezierPath_ ? bezierPath_->copyPath() : NSBezierPath::bezierPath();
    p.closePath_ = closePath_;
    p.pathStart_ = pathStart_;
    p.pathStop_ = pathStop_;
    p.flow_ = flow_;
}

bool ComQuenlarFxDBXPath::getProperty(const std::string& key, fnd::Value& out) const {
    if (key == "bezierPath") out = bezierPath_ ? fnd::Value(std::static_pointer_cast<fnd::Object>(bezierPath_)) : fnd::Value();
    else if (key == "closePath") out = fnd::Value(closePath_);
    else if (key == "pathStart") out = fnd::Value(pathStart_);
    else if (key == "pathStop") out = fnd::Value(pathStop_);
    else if (key == "flow") out = fnd::Value(flow_);
    else return ComQuenlarFxDBXOutlineItem::getProperty(key, out);
    return true;
}

// Only stores the field. Dropping the cached geometry is the work of paramChanged(), so a direct
// call on a stroke whose caches are filled leaves the old ones in place.
bool ComQuenlarFxDBXPath::setProperty(const std::string& key, const fnd::Value& value) {
    if (key == "bezierPath") {
        auto p = value.objectAs<NSBezierPath>();
        bezierPath_ = p ? p : NSBezierPath::bezierPath();
    } else if (key == "closePath") {
        closePath_ = value.boolValue();
    } else if (key == "pathStart") {
        pathStart_ = value.doubleValue();
    } else if (key == "pathStop") {
        pathStop_ = value.doubleValue(1);
    } else if (key == "flow") {
        flow_ = value.doubleValue(1);
    } else {
        return ComQuenlarFxDBXOutlineItem::setProperty(key, value);
    }
    return true;
}

// Hands out the stroke's own path object and not a copy. Copy it before changing it, as addPoint()
// does.
NSBezierPath::Ref ComQuenlarFxDBXPath::bezierPath() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return bezierPath_;
}

// Built on first use and kept until paramChanged() or setPathCache(nullptr) clears it.
DBXFlattenedPathCachePtr ComQuenlarFxDBXPath::pathCache() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (!pathCache_) pathCache_ = ComQuenlarFxDBXFlattenedPathCache::initWithBezierPath(bezierPath_.get(), closePath_);
    return pathCache_;
}

void ComQuenlarFxDBXPath::setPathCache(DBXFlattenedPathCachePtr c) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    pathCache_ = std::move(c);
}

double ComQuenlarFxDBXPath::fullLength() {
    // The local reference keeps the polyline alive even if another thread resets pathCache_ during
    // the call.
    DBXFlattenedPathCachePtr c = pathCache();
    return c ? c->fullLength() : 0;
}

std::optional<NSPoint> ComQuenlarFxDBXPath::pointAlongPath(double distance) {
    DBXFlattenedPathCachePtr c = pathCache();
    return c ? c->pointAlongPath(distance) : std::nullopt;
}

NSInteger ComQuenlarFxDBXPath::elementCount() const { return bezierPath()->elementCount(); }

NSInteger ComQuenlarFxDBXPath::elementAtIndex(NSInteger index, NSPoint* points) const {
    NSBezierPath::Ref p = bezierPath();
    if (index < 0 || index >= p->elementCount()) return -1;
    return NSInteger(p->elementAtIndex(index, points));
}

// Builds the trimmed stroke as a polyline with points 2 units apart. An untrimmed line of length 5
// gives points at 0, 2, 4 and 5. The result is null when the walk yields no point, and otherwise
// is the cached object itself.
NSBezierPath::Ref ComQuenlarFxDBXPath::path() {
    // The mutex has to be recursive: the walker calls fullLength() and pointAlongPath(), which
    // lock it again through pathCache().
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (croppedBezierPath_) return croppedBezierPath_;
    DBXPathIteratorPtr walker = ComQuenlarFxDBXPathIterator::pathIteratorWithPath(this);
    NSBezierPath::Ref out;
    while (std::optional<NSPoint> p = walker->nextPathPointAfterDist(2)) {
        if (!out) {
            out = NSBezierPath::bezierPath();
            out->moveToPoint(*p);
        } else {
            out->lineToPoint(*p);
        }
    }
    croppedBezierPath_ = out;
    return out;
}

// Joins the trimmed paths of the enabled strokes and skips other nodes. The result is never null,
// but it is empty when nothing qualifies.
NSBezierPath::Ref ComQuenlarFxDBXPath::pathWithPaths(const DBXNodeArray& nodes) {
    NSBezierPath::Ref out = NSBezierPath::bezierPath();
    for (const auto& n : nodes) {
        auto stroke = std::dynamic_pointer_cast<ComQuenlarFxDBXPath>(n);
        if (!stroke || !stroke->isEnabled()) continue;
        NSBezierPath::Ref cropped = stroke->path();
        if (!cropped) continue;
        // A single element is a lone move with nothing to draw, so a dot is turned into a 1 by 1
        // square at its position.
        if (cropped->elementCount() == 1) {
            out->appendBezierPathWithRect(NSRect{cropped->bounds().origin, {1, 1}});
        } else {
            out->appendBezierPath(*cropped);
        }
    }
    return out;
}

void ComQuenlarFxDBXPath::paramChanged(const fnd::Value& newValue, const fnd::Value& oldValue,
                                       const std::string& keyPath) {
    {
        // A new path or closing flag changes the polyline and the trimmed path built from it,
        // while new ends change only the trimming. The lock is released before the base class
        // runs, which by then finds the stale geometry gone.
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (keyPath == "bezierPath" || keyPath == "closePath") {
            pathCache_.reset();
            croppedBezierPath_.reset();
        } else if (keyPath == "pathStart" || keyPath == "pathStop") {
            croppedBezierPath_.reset();
        }
    }
    ComQuenlarFxDBXOutlineItem::paramChanged(newValue, oldValue, keyPath);
}

void ComQuenlarFxDBXPath::nameUndo(const char* name) {
    if (fnd::UndoManager* um = undoManager()) um->setActionName(name);
}

void ComQuenlarFxDBXPath::pathStartSliderAction(double value) {
    setValueForKey(fnd::Value(value), "pathStart");
    if (pathStart_ > pathStop_) setValueForKey(fnd::Value(value), "pathStop");
    nameUndo("change Path Start");
}

void ComQuenlarFxDBXPath::pathStopSliderAction(double value) {
    setValueForKey(fnd::Value(value), "pathStop");
    if (pathStop_ < pathStart_) setValueForKey(fnd::Value(value), "pathStart");
    nameUndo("change Path Stop");
}

void ComQuenlarFxDBXPath::flowSliderAction(double value) {
    setValueForKey(fnd::Value(value), "flow");
    nameUndo("change Flow");
}

// ---- free-hand stroke ------------------------------------------------------------------------

namespace {

fnd::Value numbers(const std::vector<double>& v) {
    fnd::Array a(v.begin(), v.end());
    return fnd::Value(std::move(a));
}

fnd::Value numbers(const std::vector<float>& v) {
    fnd::Array a;
    for (float f : v) a.emplace_back(double(f));
    return fnd::Value(std::move(a));
}

// A value that is not an array gives no list, while an empty array gives an empty list. The
// difference matters because addPoint() extends only a list that is present.
template <class T>
std::optional<std::vector<T>> numberList(const fnd::Value& v) {
    const fnd::Array* a = v.array();
    if (a == nullptr) return std::nullopt;
    std::vector<T> out;
    for (const auto& e : *a) out.push_back(T(e.doubleValue()));
    return out;
}

}  // namespace

// Seconds since the first call in this run, on a clock that does not jump with the system time.
// Only differences between two readings mean anything, so readings from separate runs cannot be
// compared.
double ComQuenlarFxDBXFreeDrawPath::currentStrokeTime() {
    static const auto reference = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - reference).count();
}

// Passes empty lists rather than null pointers, so durations and pressures exist from the start
// and addPoint() records them.
DBXFreeDrawPathPtr ComQuenlarFxDBXFreeDrawPath::defaultPath() {
    const std::vector<double> durations;
    const std::vector<float> pressures;
    return initWithPoints({}, &durations, &pressures);
}

DBXFreeDrawPathPtr ComQuenlarFxDBXFreeDrawPath::initWithPoints(const std::vector<NSPoint>& points,
                                                               const std::vector<double>* durations,
                                                               const std::vector<float>* pressures) {
    const std::string title = "Path";
    auto p = ComQuenlarFxDBXOutlineItem::initWithTitle<ComQuenlarFxDBXFreeDrawPath>(&title);
    NSBezierPath::Ref path = NSBezierPath::bezierPath();
    for (std::size_t i = 0; i < points.size(); ++i) {
        // Consecutive repeats are left out of the path, yet the lists are still checked against
        // the full point count: A, A, B makes two elements but needs three durations.
        if (i > 0 && points[i] == points[i - 1]) continue;
        if (path->isEmpty()) path->moveToPoint(points[i]);
        else path->lineToPoint(points[i]);
    }
    p->setProperty("bezierPath", fnd::Value(std::static_pointer_cast<fnd::Object>(path)));
    if (durations) {
        if (durations->size() == points.size()) p->durations_ = *durations;
        else DXLOG("durations count doesn't match");
    }
    if (pressures) {
        if (pressures->size() == points.size()) p->pressures_ = *pressures;
        else DXLOG("pressures count doesn't match");
    }
    p->lastTimeAddedPoint_ = currentStrokeTime();
    return p;
}

void ComQuenlarFxDBXFreeDrawPath::encodeWithCoder(fnd::Coder& coder) const {
    ComQuenlarFxDBXPath::encodeWithCoder(coder);
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (durations_) coder.encodeObject(numbers(*durations_), "durations");
    if (pressures_) coder.encodeObject(numbers(*pressures_), "pressures");
}

void ComQuenlarFxDBXFreeDrawPath::initWithCoder(fnd::Coder& coder) {
    ComQuenlarFxDBXPath::initWithCoder(coder);
    durations_ = numberList<double>(coder.decodeObjectForKey("durations"));
    pressures_ = numberList<float>(coder.decodeObjectForKey("pressures"));
    // Takes a fresh reading, since the reference of currentStrokeTime() belongs to the current
    // run.
    lastTimeAddedPoint_ = currentStrokeTime();
}

void ComQuenlarFxDBXFreeDrawPath::copyFieldsTo(ComQuenlarFxDBXNode& to) const {
    ComQuenlarFxDBXPath::copyFieldsTo(to);
    auto& p = static_cast<ComQuenlarFxDBXFreeDrawPath&>(to);
    std::lock_guard<std::recursive_mutex> g(lock_);
    p.durations_ = durations_;
    p.pressures_ = pressures_;
    p.lastTimeAddedPoint_ = lastTimeAddedPoint_;
}

bool ComQuenlarFxDBXFreeDrawPath::getProperty(const std::string& key, fnd::Value& out) const {
    if (key == "durations") out = durations_ ? numbers(*durations_) : fnd::Value();
    else if (key == "pressures") out = pressures_ ? numbers(*pressures_) : fnd::Value();
    else return ComQuenlarFxDBXPath::getProperty(key, out);
    return true;
}

bool ComQuenlarFxDBXFreeDrawPath::setProperty(const std::string& key, const fnd::Value& value) {
    if (key == "durations") durations_ = numberList<double>(value);
    else if (key == "pressures") pressures_ = numberList<float>(value);
    else return ComQuenlarFxDBXPath::setProperty(key, value);
    return true;
}

// Works on a copy, so holders of the former path keep it unchanged. A point equal to the last one
// adds no element but still adds a duration and a pressure, so the lists can be longer than the
// path.
void ComQuenlarFxDBXFreeDrawPath::addPoint(NSPoint p, float pressure) {
    NSBezierPath::Ref copy = bezierPath()->copyPath();
    const NSPoint last = copy->isEmpty() ? NSPoint{kDBXAnchorUnset, kDBXAnchorUnset} : copy->currentPoint();
    if (p.x != last.x || p.y != last.y) {
        if (copy->isEmpty()) copy->moveToPoint(p);
        else copy->lineToPoint(p);
    }
    setValueForKey(fnd::Value(std::static_pointer_cast<fnd::Object>(copy)), "bezierPath");
    if (durations_) {
        const double now = currentStrokeTime();
        std::vector<double> next = *durations_;
        // The first entry is 0 and later ones are the gap since the previous point: points at 1.0,
        // 1.2 and 1.5 seconds give 0, 0.2 and 0.3.
        next.push_back(next.empty() ? 0.0 : now - lastTimeAddedPoint_);
        setValueForKey(numbers(next), "durations");
        lastTimeAddedPoint_ = now;
    }
    if (pressures_) {
        std::vector<float> next = *pressures_;
        next.push_back(pressure);
        setValueForKey(numbers(next), "pressures");
    }
}
