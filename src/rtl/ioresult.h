// Error kinds, the pending I/O code and the I/O check.
//
// Every console and file operation of the layer leaves its failure as the
// pending code instead of throwing; the program runs IOCheck() after each of
// its statements, which turns a pending code into an EInOutError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rtl {

class Exception {
public:
    Exception(std::string class_name, std::string message)
        : class_name_(std::move(class_name)), message_(std::move(message)) {}
    virtual ~Exception() = default;
    const std::string& ClassName() const { return class_name_; }
    const std::string& Message() const { return message_; }

private:
    std::string class_name_;
    std::string message_;
};

class EInOutError : public Exception {
public:
    EInOutError(std::string message, int32_t code)
        : Exception("EInOutError", std::move(message)), ErrorCode(code) {}
    int32_t ErrorCode;
};

class EOutOfMemory : public Exception {
public:
    EOutOfMemory() : Exception("EOutOfMemory", "Zu wenig Arbeitsspeicher") {}
};

// The codes that have a meaning of their own.
inline constexpr int32_t kFileNotFound = 2;
inline constexpr int32_t kPathNotFound = 3;
inline constexpr int32_t kTooManyOpenFiles = 4;
inline constexpr int32_t kAccessDenied = 5;
inline constexpr int32_t kInvalidHandle = 6;
inline constexpr int32_t kReadBeyondEnd = 100;
inline constexpr int32_t kStdoutNotOpen = 105;
inline constexpr int32_t kDiskFull = 112;

// The message for a code; `name` fills the file name of code 3.
std::string IOMessage(int32_t code, std::string_view name = {});

// Sets the pending code to one of the layer's own codes (100, 105, ...),
// replacing any code pending before.
void SetIOResult(int32_t code);
// Sets the pending code from an errno, for an operation on file `name`. An
// errno without a code of its own keeps its number and always shows the
// generic message, even where that number equals a code with a message of
// its own (EIO is 5).
void SetIOErrno(int err, std::string_view name = {});
// The pending code, 0 when nothing is pending.
int32_t IOResult();

namespace detail {
extern int32_t pending_code;
[[noreturn]] void RaisePending();
}  // namespace detail

// Raises the pending code as EInOutError and resets it; does nothing at 0.
inline void IOCheck() {
    if (detail::pending_code != 0) [[unlikely]]
        detail::RaisePending();
}

}  // namespace rtl
