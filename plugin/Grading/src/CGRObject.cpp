#include "grading/CGRObject.h"

#include "grading/CGRLog.h"

namespace cgr {

fnd::ClassSet& gradingClasses() {
    static fnd::ClassSet classes;
    return classes;
}

void requireKeyed(fnd::Coder& coder, const std::string& className, const char* function, int line) {
    if (coder.allowsKeyedCoding()) return;
    ::cgr::log("No keyed coding supported", function, line);
    throw fnd::ArchiveError("No keyed coding supported: " + className);
}

}  // namespace cgr
