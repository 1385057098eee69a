// The process's own pasteboard: shapes, track data and the like copied between effects of one session.
#pragma once

#include <optional>
#include <string>

#include "foundation/value.h"

class ComQuenlarFxPasteboard {
public:
    // Stores data under a type, replacing earlier data of that type. An empty type is refused and logged.
    static void setData(const fnd::Data& data, const std::string& type);
    // The data of a type, or none (unknown and empty types alike).
    static std::optional<fnd::Data> getDataForType(const std::string& type);
    // False, with a log line, for an empty type.
    static bool hasItemForType(const std::string& type);
    // Empties the pasteboard (a new session).
    static void clear();
};
