// Errors with a domain, a code and a user-info dictionary (NSError's shape), the exception that
// archive readers throw, and the standard domains, codes and keys.
#pragma once

#include "foundation_export.h"
#include <cstdint>
#include <stdexcept>
#include <string>

#include "foundation/value.h"

namespace fnd {

inline constexpr const char* NSCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr const char* NSPOSIXErrorDomain = "NSPOSIXErrorDomain";

inline constexpr const char* NSLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr const char* NSLocalizedFailureReasonErrorKey = "NSLocalizedFailureReason";
inline constexpr const char* NSFilePathErrorKey = "NSFilePath";
inline constexpr const char* NSUnderlyingErrorKey = "NSUnderlyingError";

// Codes of the Cocoa domain that this runtime reports.
enum : std::int64_t {
  NSFileNoSuchFileError = 4,
  NSFileReadUnknownError = 256,
  NSFileReadNoPermissionError = 257,
  NSFileReadCorruptFileError = 259,
  NSFileReadNoSuchFileError = 260,
  NSFileReadTooLargeError = 263,
  NSFileWriteUnknownError = 512,
  NSFileWriteNoPermissionError = 513,
  NSFileWriteFileExistsError = 516,
  NSFileWriteOutOfSpaceError = 640,
  NSPropertyListReadCorruptError = 3840,
  NSPropertyListWriteInvalidError = 3852,
  NSCoderReadCorruptError = 4864,
  NSCoderValueNotFoundError = 4865,
};

class FOUNDATION_EXPORT Error {
 public:
  Error() = default;
  Error(std::string domain, std::int64_t code, Dictionary userInfo = {})
      : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}
  // The common case: a domain, a code and a description.
  static Error make(std::string domain, std::int64_t code, const std::string& description);
  // An error of the POSIX domain for errno, with the path in the user info.
  static Error posix(int err, const std::string& path = {});

  const std::string& domain() const { return domain_; }
  std::int64_t code() const { return code_; }
  const Dictionary& userInfo() const { return userInfo_; }
  void setUserInfoValue(const Key& key, Value v) { userInfo_[key] = std::move(v); }
  // The NSLocalizedDescription entry, else "The operation couldn't be completed. (domain error code.)".
  std::string localizedDescription() const;
  std::string description() const;  // "Error Domain=… Code=… \"…\" UserInfo={…}"

  // True when set (an empty domain means no error).
  explicit operator bool() const { return !domain_.empty(); }

 private:
  std::string domain_;
  std::int64_t code_ = 0;
  Dictionary userInfo_;
};

// Stores e in *out when out is not null: the out-parameter idiom.
inline void setError(Error* out, Error e) {
  if (out) *out = std::move(e);
}

// An exception carrying an Error: what decoders throw on malformed input (NSException's role for
// the coder). name() is the exception name, e.g. "NSInvalidUnarchiveOperationException".
class FOUNDATION_EXPORT Exception : public std::runtime_error {
 public:
  Exception(std::string name, const std::string& reason, Error error = {})
      : std::runtime_error(reason), name_(std::move(name)), error_(std::move(error)) {}
  const std::string& name() const { return name_; }
  std::string reason() const { return what(); }
  const Error& error() const { return error_; }

 private:
  std::string name_;
  Error error_;
};

class FOUNDATION_EXPORT ArchiveError : public Exception {
 public:
  explicit ArchiveError(const std::string& reason, std::int64_t code = NSCoderReadCorruptError);
};

}  // namespace fnd
