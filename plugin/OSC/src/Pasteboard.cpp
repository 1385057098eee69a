/*
 * Holds one process-wide map from type name to data, shared by all callers and guarded by one
 * mutex. The map and its mutex are function-local statics built on first use, and each operation
 * locks before touching the map. Storing under an existing type replaces its data, and a read
 * returns a copy.
 */
#include "osc/Pasteboard.h"

#include <map>
#include <mutex>

#include "misc/Log.h"

namespace {

std::mutex& lock() {
    static std::mutex m;
    return m;
}

std::map<std::string, fnd::Data>& store() {
    static std::map<std::string, fnd::Data> s;
    return s;
}

}  // namespace

void ComQuenlarFxPasteboard::setData(const fnd::Data& data, const std::string& type) {
    if (type.empty()) {
        DXLOG("type = nil");
        return;
    }
    std::lock_guard<std::mutex> g(lock());
    store()[type] = data;
}

std::optional<fnd::Data> ComQuenlarFxPasteboard::getDataForType(const std::string& type) {
    std::lock_guard<std::mutex> g(lock());
    auto it = store().find(type);
    if (it == store().end()) return std::nullopt;
    return it->second;
}

bool ComQuenlarFxPasteboard::hasItemForType(const std::string& type) {
    if (type.empty()) {
        DXLOG("type = nil");
        return false;
    }
    std::lock_guard<std::mutex> g(lock());
    return store().count(type) != 0;
}

void ComQuenlarFxPasteboard::clear() {
    std::lock_guard<std::mutex> g(lock());
    store().clear();
}
