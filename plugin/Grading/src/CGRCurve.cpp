/*
 * Keeps an editable curve as control points sorted by x and turns it into a lookup table for
 * evaluation, hit testing and drawing. A point that moves tells its curve before and after; the
 * curve drops the cached table, passes the news to its delegate and counts the change. The next
 * reader of the table rebuilds it through the interpolator, which reads its samples back from the
 * curve. Between beginEditing and endEditing the delegate is held back and hears of the whole
 * batch once at the end. Points are matched by x alone, so no two of them should share an x.
 */
#include "grading/CGRCurve.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "grading/CGRLog.h"
#include "grading/CGRUtils.h"

// ---- points ----------------------------------------------------------------------------------

CGRPoint ComQuenlarFxCGRCurvePoint::setPoint(CGRPoint p) {
    // Setting the same position again is silent, so it neither drops the table nor counts as a
    // change. The delegate is called on both sides of the write because the curve clears its table
    // in the first call and counts the change in the second.
    if (!(p == point_)) {
        if (delegate_) delegate_->curvePointWillChange(*this);
        point_ = p;
        if (delegate_) delegate_->curvePointDidChange(*this);
    }
    return point_;
}

// Orders by x alone, which is what sortByX needs: points at x 0.5 with y 0.2 and y 0.9 compare as
// 0. A NaN x fails both tests and also gives 0.
int ComQuenlarFxCGRCurvePoint::compare(const ComQuenlarFxCGRCurvePoint& other) const {
    if (point_.x < other.point_.x) return -1;
    if (point_.x > other.point_.x) return 1;
    return 0;
}

// Follows compare, so y and selection play no part. Lookups such as holds, removePoints and
// tryMovePoints rest on this: a point from a copied curve matches its counterpart here as long as
// neither has moved in x.
bool ComQuenlarFxCGRCurvePoint::isEqual(const fnd::Object& other) const {
    auto* p = dynamic_cast<const ComQuenlarFxCGRCurvePoint*>(&other);
    return p != nullptr && p->className() == className() && compare(*p) == 0;
}

// Position and selection are carried over, the delegate is not. A curve that stores the copy has
// to adopt it, or moves of the new point would leave its table stale.
std::shared_ptr<fnd::Object> ComQuenlarFxCGRCurvePoint::copy() const {
    auto p = std::make_shared<ComQuenlarFxCGRCurvePoint>(point_);
    p->selected_ = selected_;
    return p;
}

std::string ComQuenlarFxCGRCurvePoint::description() const {
    return cgr::format("%lX, x: %f, y: %f", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(this)),
                       point_.x, point_.y);
}

// Both arguments are display coordinates, so a handle is equally easy to hit at any scale. The rim
// counts: if the diameter were 8, a distance of exactly 4 would still be a hit.
bool ComQuenlarFxCGRCurvePoint::handleContains(CGRPoint center, CGRPoint location) const {
    return std::hypot(location.x - center.x, location.y - center.y) <= handleDiameter() * 0.5;
}

void ComQuenlarFxCGRCurvePoint::encodeWithCoder(fnd::Coder& coder) const {
    CGR_REQUIRE_KEYED(coder);
    coder.encodePoint(point_, "point");
    coder.encodeBool(selected_, "selected");
}

// Writes the fields directly instead of going through setPoint, so decoding a point sends no
// change calls.
void ComQuenlarFxCGRCurvePoint::initWithCoder(fnd::Coder& coder) {
    CGR_REQUIRE_KEYED(coder);
    point_ = coder.decodePointForKey("point");
    selected_ = coder.decodeBoolForKey("selected");
}

// ---- curve -----------------------------------------------------------------------------------

ComQuenlarFxCGRCurve::~ComQuenlarFxCGRCurve() {
    // Points and interpolator are shared and can outlive the curve, so both must lose their link
    // back to it. The interpolator is cleared only while it still names this curve, because
    // another curve may have taken it over in the meantime.
    for (auto& p : points_) detach(p);
    if (interpolator_ && interpolator_->source() == this) interpolator_->setSource(nullptr);
}

std::shared_ptr<ComQuenlarFxCGRCurveInterpolator> ComQuenlarFxCGRCurve::defaultCurveInterpolator() {
    return std::make_shared<ComQuenlarFxCGRCurveCatmullRomInterpolator>();
}

// The straight line from 0,0 to 1,1 with an empty channel key. All three pointers passed on are
// non-null, so initWithPoints cannot return null here and its result is used unchecked.
CGRCurvePtr ComQuenlarFxCGRCurve::defaultCurve() {
    std::vector<CGRCurvePointPtr> pts{ComQuenlarFxCGRCurvePoint::curvePointWithPoint({0, 0}),
                                      ComQuenlarFxCGRCurvePoint::curvePointWithPoint({1, 1})};
    const std::string title = "Untitled", channel;
    CGRCurvePtr c = initWithPoints(&pts, &title, &channel);
    c->setInterpolator(defaultCurveInterpolator());
    return c;
}

// Stable, so points with equal x keep the order they came in. The order is an invariant of
// points_: tryMovePoints takes index 0 and the last index as the outer points and i - 1 and i + 1
// as the neighbours.
void ComQuenlarFxCGRCurve::sortByX(std::vector<CGRCurvePointPtr>& points) {
    std::stable_sort(points.begin(), points.end(),
                     [](const CGRCurvePointPtr& a, const CGRCurvePointPtr& b) { return a->compare(*b) < 0; });
}

// Returns null if one of the three pointers is null, but accepts an empty vector and skips null
// entries. The points themselves are taken over, so they should not belong to another curve. The
// defaults are copies, so later moves do not change what resetToDefault goes back to. No
// interpolator is set here; flattenedCurveData supplies one at first use.
CGRCurvePtr ComQuenlarFxCGRCurve::initWithPoints(const std::vector<CGRCurvePointPtr>* points, const std::string* title,
                                                 const std::string* channelKey) {
    if (points == nullptr) {
        CGR_LOG("points = nil");
        return nullptr;
    }
    if (title == nullptr) {
        CGR_LOG("title = nil");
        return nullptr;
    }
    if (channelKey == nullptr) {
        CGR_LOG("channelKey = nil");
        return nullptr;
    }
    auto c = std::make_shared<ComQuenlarFxCGRCurve>();
    for (const auto& p : *points) {
        if (p) c->points_.push_back(p);
    }
    sortByX(c->points_);
    for (const auto& p : c->points_) {
        c->defaultPoints_.push_back(p->copyPoint());
        c->adopt(p);
    }
    c->title_ = *title;
    c->channelKey_ = *channelKey;
    return c;
}

// A deep copy of points, defaults and interpolator. The delegate, the cached table and the change
// count stay behind, so the copy can be edited without a word to the original's delegate, and it
// builds its own table when first evaluated.
std::shared_ptr<fnd::Object> ComQuenlarFxCGRCurve::copy() const {
    auto c = std::make_shared<ComQuenlarFxCGRCurve>();
    for (const auto& p : points_) {
        c->points_.push_back(p->copyPoint());
        c->adopt(c->points_.back());
    }
    for (const auto& p : defaultPoints_) c->defaultPoints_.push_back(p->copyPoint());
    c->title_ = title_;
    c->channelKey_ = channelKey_;
    c->color_ = color_;
    c->xGrid_ = xGrid_;
    c->yGrid_ = yGrid_;
    c->valueClipBounds_ = valueClipBounds_;
    c->valueRangeBounds_ = valueRangeBounds_;
    if (interpolator_) {
        // The interpolator's copy still names the original curve as its source. setInterpolator
        // redirects it to the new curve; without that the copy would be evaluated from the
        // original's points.
        auto i = std::static_pointer_cast<ComQuenlarFxCGRCurveInterpolator>(interpolator_->copy());
        c->setInterpolator(i);
    }
    return c;
}

std::string ComQuenlarFxCGRCurve::description() const {
    return cgr::format("%s, %s", title_.c_str(), channelKey_.c_str());
}

namespace {

fnd::Value pointsValue(const std::vector<CGRCurvePointPtr>& points) {
    fnd::Array a;
    for (const auto& p : points) a.emplace_back(p);
    return a;
}

// Entries that are not points are dropped without an error, and a value that is not an array gives
// an empty list, so a damaged archive yields fewer points instead of a failure.
std::vector<CGRCurvePointPtr> pointsFrom(const fnd::Value& v) {
    std::vector<CGRCurvePointPtr> out;
    if (const fnd::Array* a = v.array()) {
        for (const auto& e : *a) {
            if (auto p = e.objectAs<ComQuenlarFxCGRCurvePoint>()) out.push_back(p);
        }
    }
    return out;
}

// No grid becomes an empty value and a grid without lines becomes an empty array, so gridFrom can
// tell the two apart again.
fnd::Value gridValue(const std::optional<std::vector<double>>& g) {
    if (!g) return fnd::Value();
    fnd::Array a;
    for (double d : *g) a.emplace_back(d);
    return a;
}

std::optional<std::vector<double>> gridFrom(const fnd::Value& v) {
    const fnd::Array* a = v.array();
    if (a == nullptr) return std::nullopt;
    std::vector<double> out;
    for (const auto& e : *a) {
        if (e.isNumber()) out.push_back(e.doubleValue());
    }
    return out;
}

}  // namespace

void ComQuenlarFxCGRCurve::encodeWithCoder(fnd::Coder& coder) const {
    CGR_REQUIRE_KEYED(coder);
    coder.encodeObject(pointsValue(points_), "points");
    // Left out when empty. Decoding then gives no defaults, in which case resetToDefault does
    // nothing.
    if (!defaultPoints_.empty()) coder.encodeObject(pointsValue(defaultPoints_), "defaultPoints");
    coder.encodeObject(fnd::Value(title_), "title");
    coder.encodeObject(fnd::Value(channelKey_), "channelKey");
    // The colour as its four calibrated RGBA components.
    coder.encodeObject(fnd::array({color_.red, color_.green, color_.blue, color_.alpha}), "color");
    coder.encodeRect(valueClipBounds_, "valueClipBounds");
    coder.encodeRect(valueRangeBounds_, "valueRangeBounds");
    coder.encodeObject(gridValue(xGrid_), "xGrid");
    coder.encodeObject(gridValue(yGrid_), "yGrid");
    if (interpolator_) coder.encodeObject(fnd::Value(interpolator_), "curveInterpolator");
}

// The order of steps matters: points are first made unique, then sorted, then adopted. Adopting
// them any earlier would make the delegate test below take this curve's own points for those of
// another.
void ComQuenlarFxCGRCurve::initWithCoder(fnd::Coder& coder) {
    CGR_REQUIRE_KEYED(coder);
    points_ = pointsFrom(coder.decodeObjectForKey("points"));
    // An archive may share one point between curves (or list it twice); each curve owns its own.
    for (std::size_t i = 0; i < points_.size(); ++i) {
        // Looks only at the entries before i, so the first occurrence keeps the original object
        // and each repeat gets a copy. The comparison is by pointer; separate points that happen
        // to share an x are both kept.
        const bool seen = std::any_of(points_.begin(), points_.begin() + static_cast<std::ptrdiff_t>(i),
                                      [&](const CGRCurvePointPtr& p) { return p == points_[i]; });
        if (points_[i]->delegate() != nullptr || seen) points_[i] = points_[i]->copyPoint();
    }
    // Moves and hit tests rely on ascending x; an archive from elsewhere may not keep it.
    sortByX(points_);
    for (const auto& p : points_) adopt(p);
    defaultPoints_ = pointsFrom(coder.decodeObjectForKey("defaultPoints"));
    sortByX(defaultPoints_);
    const fnd::Value title = coder.decodeObjectForKey("title");
    title_ = title.isString() ? *title.string() : "Untitled";
    const fnd::Value channel = coder.decodeObjectForKey("channelKey");
    channelKey_ = channel.isString() ? *channel.string() : "";
    const fnd::Value color = coder.decodeObjectForKey("color");
    // A colour of any other shape is ignored and color_ keeps the value it had.
    if (color.isArray() && color.count() == 4) {
        color_ = CGRColorMake(color.at(0).floatValue(), color.at(1).floatValue(), color.at(2).floatValue(),
                              color.at(3).floatValue(1.0f));
    }
    valueClipBounds_ = coder.decodeRectForKey("valueClipBounds");
    valueRangeBounds_ = coder.decodeRectForKey("valueRangeBounds");
    xGrid_ = gridFrom(coder.decodeObjectForKey("xGrid"));
    yGrid_ = gridFrom(coder.decodeObjectForKey("yGrid"));
    if (auto i = coder.decodeObjectForKey("curveInterpolator").objectAs<ComQuenlarFxCGRCurveInterpolator>()) {
        // An interpolator shared with another curve in the archive would read that curve's points.
        if (i->source() != nullptr) i = std::static_pointer_cast<ComQuenlarFxCGRCurveInterpolator>(i->copy());
        setInterpolator(i);
    }
}

// Builds the table at first use and keeps it until a change clears it. The lock covers both the
// test and the build, so two threads cannot build it at once; it is recursive because
// setInterpolator takes it again on the same thread. Callers get shared ownership of constant
// data, so a table in use survives being replaced.
std::shared_ptr<const ComQuenlarFxCGRFlattenedCurveData> ComQuenlarFxCGRCurve::flattenedCurveData() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!flattenedCurveData_) {
        if (!interpolator_) setInterpolator(defaultCurveInterpolator());
        auto table =
            ComQuenlarFxCGRFlattenedCurveData::initWithCurveInterpolator(interpolator_.get(), kTableStart, kTableStop,
                                                                         kTableSamples);
        if (!table || !table->isValid()) {
            // A curve whose points cannot be interpolated (equal x, a bad tension from an archive)
            // leaves colours as they are rather than mapping everything to black.
            CGR_LOG(title_ + ": curve cannot be interpolated, evaluating as identity");
            std::vector<CGRPoint> identity(static_cast<std::size_t>(kTableSamples));
            for (std::size_t i = 0; i < identity.size(); ++i) {
                // Dividing by the sample count minus one puts the last sample on kTableStop. Five
                // samples from 0 to 1 would lie at 0, 0.25, 0.5, 0.75 and 1; dividing by five
                // would end at 0.8.
                const double x = kTableStart + static_cast<double>(i) * (kTableStop - kTableStart) /
                                                   static_cast<double>(kTableSamples - 1);
                identity[i] = CGRPoint{x, x};
            }
            table = ComQuenlarFxCGRFlattenedCurveData::initWithSamples(std::move(identity), kTableStart, kTableStop);
        }
        flattenedCurveData_ = table;
    }
    return flattenedCurveData_;
}

void ComQuenlarFxCGRCurve::setFlattenedCurveData(std::shared_ptr<const ComQuenlarFxCGRFlattenedCurveData> data) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    flattenedCurveData_ = std::move(data);
}

// The 0.0 is reached only if not even the identity table could be made.
double ComQuenlarFxCGRCurve::valueAtX(double x) {
    auto t = flattenedCurveData();
    return t ? t->valueAtX(x) : 0.0;
}

// The old interpolator is released before the new one is linked. When the same object is set
// again, its source goes to null and comes straight back. Null is accepted, and flattenedCurveData
// then installs the default when it next builds a table.
void ComQuenlarFxCGRCurve::setInterpolator(std::shared_ptr<ComQuenlarFxCGRCurveInterpolator> interpolator) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (interpolator_ && interpolator_->source() == this) interpolator_->setSource(nullptr);
    interpolator_ = std::move(interpolator);
    if (interpolator_) interpolator_->setSource(this);
}

// An index past the end gives a default point and no error.
CGRPoint ComQuenlarFxCGRCurve::sampleAtIndex(std::uint64_t index) const {
    return index < points_.size() ? points_[index]->point() : CGRPoint{};
}

// Matches through isEqual, so p need not be the object the curve holds. index may be null if only
// the answer matters, and it is left untouched when nothing matches.
bool ComQuenlarFxCGRCurve::holds(const ComQuenlarFxCGRCurvePoint& p, std::size_t* index) const {
    for (std::size_t i = 0; i < points_.size(); ++i) {
        if (points_[i]->isEqual(p)) {
            if (index) *index = i;
            return true;
        }
    }
    return false;
}

// Collects the result in a copy of the list and installs it between curveWillChange and
// curveDidChange, so a delegate that looks at the curve in the first call still sees the old
// points. A point whose x is already taken, by a held point or by one added earlier in the same
// call, is skipped, because equal x cannot be interpolated. Returns false if nothing was left to
// add.
bool ComQuenlarFxCGRCurve::addPoints(const std::vector<CGRCurvePointPtr>& points) {
    if (points.empty()) return false;
    std::vector<CGRCurvePointPtr> working = points_;
    bool appended = false;
    for (const auto& p : points) {
        if (!p) continue;
        const bool dup = std::any_of(working.begin(), working.end(),
                                     [&](const CGRCurvePointPtr& q) { return q->point().x == p->point().x; });
        if (dup) continue;
        adopt(p);
        working.push_back(p);
        appended = true;
    }
    if (!appended) return false;
    sortByX(working);
    curveWillChange();
    points_ = std::move(working);
    curveDidChange();
    return true;
}

bool ComQuenlarFxCGRCurve::addPoint(const CGRCurvePointPtr& point) {
    if (!point) return false;
    return addPoints({point});
}

// All or nothing: if too few points would remain, none is removed. With three held, two requested
// and a minimum of two, 3 - 2 = 1 is too few. The first size comparison keeps the unsigned
// subtraction from wrapping round to a huge number.
bool ComQuenlarFxCGRCurve::removePoints(const std::vector<CGRCurvePointPtr>& points) {
    if (points.empty()) return false;
    const bool anyHeld = std::any_of(points.begin(), points.end(),
                                     [&](const CGRCurvePointPtr& p) { return p && holds(*p); });
    if (!anyHeld) return false;
    const std::uint64_t minimum = interpolator_ ? interpolator_->minSampleCount() : 2;
    if (points_.size() < points.size() || points_.size() - points.size() < minimum) return false;
    curveWillChange();
    for (const auto& p : points) {
        if (p) detach(p);
    }
    // Because the match is by x, the held point can be a different object from the one passed in,
    // so it is detached here as well.
    std::erase_if(points_, [&](const CGRCurvePointPtr& q) {
        const bool gone = std::any_of(points.begin(), points.end(),
                                      [&](const CGRCurvePointPtr& p) { return p && q->isEqual(*p); });
        if (gone) detach(q);
        return gone;
    });
    curveDidChange();
    return true;
}

bool ComQuenlarFxCGRCurve::removePoint(const CGRCurvePointPtr& point) {
    if (!point) return false;
    return removePoints({point});
}

void ComQuenlarFxCGRCurve::selectAll(bool flag) {
    for (auto& p : points_) p->setSelected(flag);
}

std::vector<CGRCurvePointPtr> ComQuenlarFxCGRCurve::selectedPoints() const {
    std::vector<CGRCurvePointPtr> out;
    for (const auto& p : points_) {
        if (p->selected()) out.push_back(p);
    }
    return out;
}

std::vector<CGRCurvePointPtr> ComQuenlarFxCGRCurve::pointsInValueBounds(CGRRect bounds) const {
    std::vector<CGRCurvePointPtr> out;
    for (const auto& p : points_) {
        if (bounds.containsPoint(p->point())) out.push_back(p);
    }
    return out;
}

// Compares index by index, which works because both lists are sorted by x. Selection, colour,
// grids and interpolator do not count as changes.
bool ComQuenlarFxCGRCurve::isDefault() const {
    if (points_.size() != defaultPoints_.size()) return false;
    for (std::size_t i = 0; i < points_.size(); ++i) {
        // Both coordinates: a curve moved only up or down has changed and must offer a reset.
        if (!(points_[i]->point() == defaultPoints_[i]->point())) return false;
    }
    return true;
}

// Fewer than two defaults do not make a curve, so the points then stay as they are. Copies go in,
// not the defaults themselves, so a later edit cannot alter them and a second reset gives the same
// curve. The old points are detached because others may still hold them and move them.
void ComQuenlarFxCGRCurve::resetToDefault() {
    if (defaultPoints_.size() < 2) return;
    curveWillChange();
    for (auto& p : points_) detach(p);
    points_.clear();
    for (const auto& p : defaultPoints_) {
        points_.push_back(p->copyPoint());
        adopt(points_.back());
    }
    curveDidChange();
}

// The delegate is told while the old points and table are still in place; only then is the table
// dropped. Within a batch this returns at once.
void ComQuenlarFxCGRCurve::curveWillChange() {
    if (suspend_) return;
    if (delegate_) delegate_->curveWillChange(*this);
    setFlattenedCurveData(nullptr);
}

// Counts during a batch too, since endEditing decides by the count whether the delegate hears
// anything.
void ComQuenlarFxCGRCurve::curveDidChange() {
    ++changeCount_;
    if (!suspend_ && delegate_) delegate_->curveDidChange(*this);
}

// curveWillChange has to run before suspend_ is set, or it would return early and the delegate
// would miss the start of the batch. suspend_ is a plain flag, so batches do not nest: the first
// endEditing lifts it.
void ComQuenlarFxCGRCurve::beginEditing() {
    curveWillChange();
    suspend_ = true;
    changeCount_ = 0;
}

// The flag is lifted first so that curveDidChange gets through to the delegate. Three moves leave
// the count at 3 and cause one call; a batch without changes causes none. That call raises the
// count once more, hence the reset after it.
void ComQuenlarFxCGRCurve::endEditing() {
    suspend_ = false;
    if (changeCount_ != 0) {
        curveDidChange();
        changeCount_ = 0;
    }
}

void ComQuenlarFxCGRCurve::curvePointWillChange(ComQuenlarFxCGRCurvePoint&) {
    curveWillChange();
    // Inside a batch the delegate is not told, but the table must still go.
    setFlattenedCurveData(nullptr);
}

void ComQuenlarFxCGRCurve::curvePointDidChange(ComQuenlarFxCGRCurvePoint&) { curveDidChange(); }

CGRPoint ComQuenlarFxCGRCurve::tryMovePoints(const std::vector<CGRCurvePointPtr>& moving, CGRPoint delta) {
    if (points_.empty() || moving.empty()) return delta;
    const CGRRect r = valueRangeBounds_;
    // The least x distance to a neighbour that stays put, so points can neither meet nor swap
    // places. A neighbour that is moving too sets no limit, as the gap to it does not change.
    const float gap = 0.001f;
    double dx = delta.x, dy = delta.y;
    auto isMoving = [&](const CGRCurvePointPtr& p) {
        return std::any_of(moving.begin(), moving.end(), [&](const CGRCurvePointPtr& m) { return m && m->isEqual(*p); });
    };
    const std::size_t last = points_.size() - 1;
    for (const auto& m : moving) {
        std::size_t i = 0;
        if (!m || !holds(*m, &i)) continue;
        const CGRPoint p = points_[i]->point();
        // The two outer points are held by the value range, the inner ones by their neighbours. A
        // lone point is both first and last and gets both range limits.
        if (i == 0) {
            dx = std::max(dx, static_cast<double>(static_cast<float>(r.minX() - p.x)));
        } else if (!isMoving(points_[i - 1])) {
            dx = std::max(dx, static_cast<double>(static_cast<float>(points_[i - 1]->point().x - p.x + gap)));
        }
        if (i == last) {
            dx = std::min(dx, static_cast<double>(static_cast<float>(r.maxX() - p.x)));
        } else if (!isMoving(points_[i + 1])) {
            dx = std::min(dx, static_cast<double>(static_cast<float>(points_[i + 1]->point().x - p.x - gap)));
        }
        // The range bounds y for each point in turn, so the tightest one decides: in a range from
        // 0 to 1, a point at y 0.9 cuts a delta of 0.3 down to 0.1.
        dy = std::max(dy, static_cast<double>(static_cast<float>(r.minY() - p.y)));
        dy = std::min(dy, static_cast<double>(static_cast<float>(r.maxY() - p.y)));
    }
    return CGRPoint{dx, dy};
}

CGRPoint ComQuenlarFxCGRCurve::valueToDisplayPoint(CGRPoint p, CGRRect valueBounds, CGRRect displayBounds) {
    return ComQuenlarFxCGRUtils::mapPoint(p, valueBounds, displayBounds);
}

CGRPoint ComQuenlarFxCGRCurve::displayToValuePoint(CGRPoint p, CGRRect valueBounds, CGRRect displayBounds) {
    return ComQuenlarFxCGRUtils::mapPoint(p, displayBounds, valueBounds);
}

// Compares in display space. Where handles overlap, the one with the smaller x wins, as the points
// are visited in that order.
CGRCurvePointPtr ComQuenlarFxCGRCurve::curvePointHitAtLocation(CGRPoint location, CGRRect valueBounds,
                                                               CGRRect dstBounds) const {
    for (const auto& p : points_) {
        if (p->handleContains(valueToDisplayPoint(p->point(), valueBounds, dstBounds), location)) return p;
    }
    return nullptr;
}

// Walks the table for the segment whose x span holds l.x and measures the distance there in
// display units. Locations outside the curve's value range are turned away first, so the line
// cannot be picked beyond it.
bool ComQuenlarFxCGRCurve::curvePathHitAtLocation(CGRPoint l, CGRRect valueBounds, CGRRect dstBounds) {
    if (!valueRangeBounds_.containsPoint(displayToValuePoint(l, valueBounds, dstBounds))) return false;
    auto table = flattenedCurveData();
    if (!table || table->samplePoints().empty()) return false;
    bool havePrev = false;
    CGRPoint prev;
    for (const auto& sample : table->samplePoints()) {
        const CGRPoint s = valueToDisplayPoint(sample, valueBounds, dstBounds);
        if (s.x > l.x && havePrev && prev.x <= l.x) {
            // Distance from l to the straight line through prev and s: twice the triangle's area
            // divided by the segment's length. For prev 0,0, s 10,0 and l 5,1.5 this is 15 / 10 =
            // 1.5, below 2 and so a hit. The length cannot be zero, because s.x > l.x >= prev.x.
            const double num = std::fabs((s.y - prev.y) * l.x - (s.x - prev.x) * l.y + prev.y * s.x - prev.x * s.y);
            const double den = std::hypot(s.y - prev.y, s.x - prev.x);
            if (num / den < 2.0) return true;
        }
        prev = s;
        havePrev = true;
    }
    return false;
}

// Handles go first because they sit on the line; the other order would show the add cursor over an
// existing point.
CGRCurveCursor ComQuenlarFxCGRCurve::cursorAtLocation(CGRPoint location, CGRRect valueBounds, CGRRect dstBounds) {
    if (curvePointHitAtLocation(location, valueBounds, dstBounds)) return CGRCurveCursor::Crosshair;
    if (curvePathHitAtLocation(location, valueBounds, dstBounds)) return CGRCurveCursor::Add;
    return CGRCurveCursor::None;
}

std::vector<CGRPoint> ComQuenlarFxCGRCurve::curvePolylineForValueBounds(CGRRect valueBounds, CGRRect dstBounds) {
    std::vector<CGRPoint> out;
    auto table = flattenedCurveData();
    if (!table) return out;
    for (const auto& s : table->samplePoints()) out.push_back(valueToDisplayPoint(s, valueBounds, dstBounds));
    return out;
}
