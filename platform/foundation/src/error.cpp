/*
 * Builds error values from a domain, a code and a user-info dictionary, and turns them back into
 * text by looking up the same description key the factories fill in.
 */
#include "foundation/error.h"

#include <cstring>

namespace fnd {

Error Error::make(std::string domain, std::int64_t code, const std::string& description) {
  Dictionary info;
  if (!description.empty()) info[NSLocalizedDescriptionKey] = description;
  return Error(std::move(domain), code, std::move(info));
}

Error Error::posix(int err, const std::string& path) {
  Dictionary info;
  // The system's text for err becomes the description, while path, if given, travels under its own
  // key and is not part of the sentence.
  info[NSLocalizedDescriptionKey] = std::string(std::strerror(err));
  if (!path.empty()) info[NSFilePathErrorKey] = path;
  return Error(NSPOSIXErrorDomain, err, std::move(info));
}

std::string Error::localizedDescription() const {
  auto it = userInfo_.find(Key(NSLocalizedDescriptionKey));
  // A missing or non-string description falls through to the generic sentence, so code 4 in domain
  // X ends in "(X error 4.)".
  if (it != userInfo_.end() && it->second.isString()) return *it->second.string();
  return "The operation couldn\u2019t be completed. (" + domain_ + " error " + std::to_string(code_) + ".)";
}

std::string Error::description() const {
  std::string s = "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" + localizedDescription() + "\"";
  if (!userInfo_.empty()) s += " UserInfo=" + Value(userInfo_).description();
  return s;
}

ArchiveError::ArchiveError(const std::string& reason, std::int64_t code)
    : Exception("NSInvalidUnarchiveOperationException", reason, Error::make(NSCocoaErrorDomain, code, reason)) {}

}  // namespace fnd
