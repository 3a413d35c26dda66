// The result of a call that can fail, for the producer library, the host
// library and the tools: a code for programs and a message for people.
//
// Usage:
//   quorl::Status s = recording.Open(path, source, now);
//   if (!s.ok()) { std::fprintf(stderr, "%s\n", s.message().c_str()); return 1; }
//
// The message names what failed and why, in one line without a trailing
// newline: "recording.qrec: cannot create: Permission denied". Where a
// system call failed, the why is its strerror text (`FromErrno`).
//
// Cost: success is a null pointer, free to make, copy and return. A failure
// with a made-up message allocates once. A failure that can recur at a
// packet's rate (a refused write) uses a `Fixed` description that lives as
// long as the program, so that returning it allocates nothing.
//
// Thread safety: a Status is a value; distinct ones are independent, and one
// that no thread changes may be read from many.
//
// The daemon's own layers keep their narrower results (bus::Status and the
// like) and the C interfaces keep their integer codes: this type is for the
// libraries' C++ faces and the programs on them.
#ifndef QUORL_STATUS_H_
#define QUORL_STATUS_H_

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace quorl {

class [[nodiscard]] Status {
 public:
  enum class Code : uint8_t {
    kOk = 0,
    kInvalidArgument,     // the caller passed something the call cannot take
    kNotFound,            // no such stream, file or entry
    kFailedPrecondition,  // a call out of order (a stream added after Publish)
    kCorruption,          // bytes read from a file or a peer break their format
    kIoError,             // a system call failed (the message carries strerror)
    kUnavailable,         // the peer is not there yet; trying again may succeed
    kRefused,             // the peer said no and gave its reason; do not retry
  };

  // A failure whose message never changes, for a static object:
  //   static const Status::Fixed kNoStream{Status::Code::kNotFound, "no such stream"};
  //   return Status(kNoStream);
  struct Fixed {
    Code code;
    const char* message;
  };

  Status() noexcept = default;
  explicit Status(const Fixed& fixed) noexcept : fixed_(&fixed) {}
  Status(Code code, std::string message)
      : rep_(code == Code::kOk ? nullptr : new Rep{code, std::move(message)}) {}

  Status(const Status& other) : fixed_(other.fixed_), rep_(other.rep_ ? new Rep(*other.rep_) : nullptr) {}
  Status(Status&& other) noexcept : fixed_(other.fixed_), rep_(other.rep_) {
    other.fixed_ = nullptr;
    other.rep_ = nullptr;
  }
  Status& operator=(const Status& other) {
    if (this != &other) *this = Status(other);
    return *this;
  }
  Status& operator=(Status&& other) noexcept {
    std::swap(fixed_, other.fixed_);
    std::swap(rep_, other.rep_);
    return *this;
  }
  ~Status() { delete rep_; }

  static Status Ok() noexcept { return Status(); }
  // "what: why", or "what" alone when `why` is empty.
  static Status InvalidArgument(std::string_view what, std::string_view why = {}) {
    return Make(Code::kInvalidArgument, what, why);
  }
  static Status NotFound(std::string_view what, std::string_view why = {}) {
    return Make(Code::kNotFound, what, why);
  }
  static Status FailedPrecondition(std::string_view what, std::string_view why = {}) {
    return Make(Code::kFailedPrecondition, what, why);
  }
  static Status Corruption(std::string_view what, std::string_view why = {}) {
    return Make(Code::kCorruption, what, why);
  }
  static Status IoError(std::string_view what, std::string_view why = {}) {
    return Make(Code::kIoError, what, why);
  }
  static Status Unavailable(std::string_view what, std::string_view why = {}) {
    return Make(Code::kUnavailable, what, why);
  }
  static Status Refused(std::string_view what, std::string_view why = {}) {
    return Make(Code::kRefused, what, why);
  }
  // An I/O error naming the failed call or object and the reason errno (or
  // `error`) gives: FromErrno(path + ": cannot create") reads
  // "PATH: cannot create: No such file or directory".
  static Status FromErrno(std::string_view what, int error = errno) {
    return Make(Code::kIoError, what, std::strerror(error));
  }

  bool ok() const noexcept { return fixed_ == nullptr && rep_ == nullptr; }
  Code code() const noexcept {
    return rep_ ? rep_->code : fixed_ ? fixed_->code : Code::kOk;
  }
  // Empty when ok.
  std::string_view message() const noexcept {
    return rep_ ? std::string_view(rep_->message)
                : fixed_ ? std::string_view(fixed_->message) : std::string_view();
  }
  // The message as a string, "" when ok (for printf's %s and for callers
  // that keep it).
  std::string Message() const { return std::string(message()); }
  // "Refused: the daemon is full", "OK" when ok: for logs and test failures.
  std::string ToString() const {
    return ok() ? std::string("OK") : std::string(CodeName(code())) + ": " + Message();
  }

  static const char* CodeName(Code code) noexcept {
    switch (code) {
      case Code::kOk: return "OK";
      case Code::kInvalidArgument: return "Invalid argument";
      case Code::kNotFound: return "Not found";
      case Code::kFailedPrecondition: return "Failed precondition";
      case Code::kCorruption: return "Corruption";
      case Code::kIoError: return "IO error";
      case Code::kUnavailable: return "Unavailable";
      case Code::kRefused: return "Refused";
    }
    return "Unknown";
  }

 private:
  struct Rep {
    Code code;
    std::string message;
  };

  static Status Make(Code code, std::string_view what, std::string_view why) {
    std::string text(what);
    if (!why.empty()) {
      if (!text.empty()) text += ": ";
      text += why;
    }
    return Status(code, std::move(text));
  }

  // At most one is set; neither means ok.
  const Fixed* fixed_ = nullptr;  // static, never freed
  Rep* rep_ = nullptr;            // owned
};

}  // namespace quorl

#endif  // QUORL_STATUS_H_
