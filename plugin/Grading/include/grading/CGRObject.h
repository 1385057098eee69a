// Class names, hierarchies and the allow-list that every archivable grading class joins.
#pragma once

#include <string>
#include <vector>

#include "foundation/archive.h"
#include "foundation/value.h"

namespace cgr {

// The archivable grading classes: what grade archives, presets and pasteboards may decode.
fnd::ClassSet& gradingClasses();
// Registers a class with the archive registry and with the grading allow-list.
template <class T>
bool registerGradingClass(const std::string& name) {
    fnd::ClassRegistry::shared().registerClass<T>(name);
    gradingClasses().insert(name);
    return true;
}

// Registers every grading class once; archive readers and writers call it before they work.
void ensureGradingClassesRegistered();

// Whether a binary property list holds a string with a NUL character. The property-list reader aborts
// on such dictionary keys rather than failing, and no grading archive contains one, so readers of
// outside data refuse it first. Malformed tables answer false (the reader refuses those itself).
bool binaryPlistHasNulInStrings(const fnd::Data& data);

// Refuses a non-keyed coder: logs "No keyed coding supported" and throws, so no object results.
void requireKeyed(fnd::Coder& coder, const std::string& className, const char* function, int line);

}  // namespace cgr

// className() and the "$classes" chain of an archivable class.
#define CGR_DECLARE_CLASS(Name, ...)                                                         \
    std::string className() const override { return #Name; }                                 \
    std::vector<std::string> classHierarchy() const override { return {#Name, __VA_ARGS__}; }

#define CGR_REQUIRE_KEYED(coder) ::cgr::requireKeyed((coder), className(), __func__, __LINE__)
