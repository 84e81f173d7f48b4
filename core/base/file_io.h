#pragma once
// Whole-file reads and writes with error texts that name the path and the system's reason.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace tq {

// The system's reason for an errno value, in Chinese where one is known.
std::string systemReason(int err);
// "<path>: <reason>"
Error pathError(std::string_view path, int err);

Result<std::string> readWholeFile(const std::string& path);

// "<path>: 不是普通文件"
Error notRegularFileError(std::string_view path);

// readWholeFile for a regular file only (a symbolic link to one is followed). A FIFO, socket or device
// is refused with notRegularFileError and never read; opening cannot wait for a FIFO's writer even
// when the name is swapped for one in between. A file longer than `maxBytes` is not read into memory:
// it is refused with fileTooLargeError and `*tooLarge` (when given) is set.
Result<std::string> readRegularFile(const std::string& path, uint64_t maxBytes = UINT64_MAX,
                                    bool* tooLarge = nullptr);

// "<path>: 文件过大"
Error fileTooLargeError(std::string_view path);

// Writes `bytes` to a new file beside `path`, syncs it and renames it over `path`: whoever reads
// the path sees the old content or the new one, never a torn file, and a failure leaves the old
// file as it was and no temporary file behind.
Error replaceWholeFile(const std::string& path, std::string_view bytes, unsigned mode = 0644);

// Creates `path` and every missing parent with `mode`; an existing folder is fine.
Error makeDirs(const std::string& path, unsigned mode = 0755);

}  // namespace tq
