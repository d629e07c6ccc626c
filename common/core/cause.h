// Client messages that carry a cause.
//
// Some answers say why they failed, as "<text>: <cause>" ("Operation
// Failed: No space left on device"). The client learns only the kind of the
// failure in plain words: the system's own text for an errno ("Permission
// denied"), or the client message of an inner coded error. Paths, secrets
// and a library's internal text never reach it; they stay in
// Error::cause, which the log shows whole (Error::ToString).
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "common/core/error.h"

namespace vek {

// The plain text of a system error: strerror's words for an error of the
// system or generic category ("No space left on device"); "Unknown Error"
// for another category, whose text may be a library's own; empty for no
// error.
std::string PlainCause(std::error_code ec);
// The same for an errno value.
std::string PlainCause(int errno_value);

// An error of `code` whose message is "<text>: <plain cause of ec>" (the
// code's text when `text` is empty; `text` alone when ec holds no error).
// `cause` is kept for the log; empty, it is ec's full message.
Error WithPlainCause(Code code, std::string_view text, std::error_code ec,
                     std::string cause = {});
// The same for an errno value.
Error WithPlainCause(Code code, std::string_view text, int errno_value,
                     std::string cause = {});
// The same for an inner coded error: its client message is the plain cause
// and the whole of it (message and cause) goes to the log.
Error WithPlainCause(Code code, std::string_view text, const Error& inner);

}  // namespace vek
