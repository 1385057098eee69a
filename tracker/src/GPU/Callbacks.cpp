#include "GPU/Callbacks.h"

#include <algorithm>
#include <iterator>

namespace ZR {

Callbacks& Callbacks::instance()
{
    static Callbacks callbacks;
    return callbacks;
}

Callbacks::~Callbacks()
{
    owner.reset();
    std::fill(std::begin(pointers27to39), std::end(pointers27to39), nullptr);
    utilityModeHook = nullptr;
    utilityModeValue = nullptr;
    function3 = nullptr;
    function4 = nullptr;
}

int Callbacks::utilityMode() const
{
    // A caller during static destruction finds the hook emptied: it gets the default, not a crash.
    return utilityModeHook ? utilityModeHook(utilityModeValue) : 1;
}

}  // namespace ZR
