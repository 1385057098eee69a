// The temporary HOME of this suite (also the parent of its XDG folders).
#pragma once

#include <string>

namespace vexatest {
const std::string& temporaryHome();
}
