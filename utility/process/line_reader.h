// Reading a child's output stream line by line.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "common/core/error.h"

namespace vek::process {

// Reads `fd` to its end, calling `on_line` with each line (without the "\n"
// and a trailing "\r"; a last line without "\n" counts too). Lines may be up
// to `max_line` bytes. When a read fails or a line is longer, `on_error` is
// called once (kOperationFailed; for a long line the message says so) and no
// further line is delivered, but the stream is still read and discarded to its
// end, so a writing child never blocks on a full pipe. Takes ownership of `fd`
// and closes it. Runs on the calling thread; the callbacks run outside any
// lock.
void DrainLines(int fd, size_t max_line,
                const std::function<void(std::string_view)>& on_line,
                const std::function<void(const Error&)>& on_error);

}  // namespace vek::process
