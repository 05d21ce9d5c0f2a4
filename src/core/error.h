// Error values shared by every part of the agent.
//
// An operation that can fail returns std::expected<T, Error>, or Error alone
// (see Status) when there is no value. The message is the text users see;
// the code lets callers branch on the few cases that matter without parsing
// text. Error is a plain value type: copy it freely between threads.
//
// Error is [[nodiscard]], so a dropped Status does not compile silently;
// functions returning Result<T> are marked [[nodiscard]] one by one. Where
// dropping a result is right, the caller says why and writes std::ignore =.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace qcla {

enum class ErrorCode {
  kOk = 0,
  kFailure,       // anything callers do not branch on
  kNotFound,      // the file or object does not exist (ENOENT)
  kNoDescriptors, // no descriptor left (EMFILE, ENFILE): temporary, try again later
  kUsage,         // help or version was printed; the process exits 0
  kCommandLine,   // the command line could not be parsed; the process exits 2
  kUntrusted,     // refused because another user could change it: trying again changes nothing
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error
  Error(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}

  // A failure with the given text and ErrorCode::kFailure.
  static Error Msg(std::string message) { return Error(ErrorCode::kFailure, std::move(message)); }
  // "OP PATH: strerror(errnum)", with kNotFound for ENOENT and
  // kNoDescriptors for EMFILE and ENFILE.
  static Error FromErrno(std::string_view op, std::string_view path, int errnum);
  // The same with the current errno.
  static Error FromErrno(std::string_view op, std::string_view path);
  // "OP: strerror(errno)", for a call that names no path; kNotFound for ENOENT.
  static Error FromErrno(std::string_view op);
  // The error value whose text is "usage": help or version was printed.
  static Error Usage() { return Error(ErrorCode::kUsage, "usage"); }

  bool ok() const { return code_ == ErrorCode::kOk; }
  ErrorCode code() const { return code_; }
  const std::string& message() const { return message_; }
  bool IsNotFound() const { return code_ == ErrorCode::kNotFound; }
  bool IsTemporary() const { return code_ == ErrorCode::kNoDescriptors; }
  bool IsUntrusted() const { return code_ == ErrorCode::kUntrusted; }

 private:
  ErrorCode code_ = ErrorCode::kOk;
  std::string message_;
};

// None-or-error result: a default-constructed Error means success.
using Status = Error;

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error::Msg(std::move(message)));
}

}  // namespace qcla
