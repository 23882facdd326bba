#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

// The outcome of a fallible operation of the core: success, or a code and a message. Returned by
// value and [[nodiscard]], so that a failure is never dropped without a word ((void) says it is
// meant). A success holds no message and costs no allocation; the binding turns a failure into
// the JavaScript error of the method that met it, with the message as it stands here.
//
// Every code:
//   OK        Success. message() is empty, system_error() 0.
//   REFUSED   The caller's request refused (a where clause, a save of a store not finalized, a
//             change log locked by another writer): the message names what is wrong with it
//             ("where.x.eq must be a string, number, boolean or null, got undefined").
//   DAMAGED   A file that is not what it must be (a snapshot, a change log): the message says
//             what is wrong with it. system_error() 0.
//   SYSTEM    A system call failed: system_error() is its errno (never 0), the message strerror's
//             text or a sentence that holds it.
class [[nodiscard]] Status {
 public:
  enum class Code : uint8_t { OK, REFUSED, DAMAGED, SYSTEM };

  Status() = default;  // OK

  static Status refused(std::string message) { return Status(Code::REFUSED, 0, std::move(message)); }
  static Status damaged(std::string message) { return Status(Code::DAMAGED, 0, std::move(message)); }
  // The failure of a system call that set errno to error (not 0), told by strerror.
  static Status system(int error) { return Status(Code::SYSTEM, error, std::strerror(error)); }
  static Status system(int error, std::string message) { return Status(Code::SYSTEM, error, std::move(message)); }

  bool ok() const { return status_code == Code::OK; }
  bool failed() const { return status_code != Code::OK; }
  Code code() const { return status_code; }
  int system_error() const { return errno_value; }
  const std::string& message() const { return text; }

 private:
  Status(Code code, int error, std::string message)
      : status_code(code), errno_value(error), text(std::move(message)) {}

  Code status_code = Code::OK;
  int errno_value = 0;
  std::string text;
};
