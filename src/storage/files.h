// The one way files are written: whole, through a temporary file that is
// flushed to stable storage, renamed over the old file, and the directory
// flushed after the rename. A power cut leaves either the old or the new file,
// never a torn one; a failed write leaves the old file in place.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_form.h"

namespace wm {

Error writeFileAtomic(const std::string& path, std::string_view bytes, unsigned mode = 0600);
// Sends an open file's dirty pages to the disk a slice at a time (the slices
// writeFileAtomic paces a large file by), so other files' fsyncs on the same
// disk wait behind one slice at most. Best effort: no sync, no error.
void flushFileInSlices(int fd);
// fdatasync of an open file after flushFileInSlices. True when the sync succeeded.
bool syncFileInSlices(int fd);
// Two-space indented JSON, no trailing newline, 0600.
Error writeJSONFile(const std::string& path, const json::value& v);

// Whole file; Error::notFound when it does not exist.
Result<std::string> readFile(const std::string& path);
bool fileExists(const std::string& path);
std::string joinPath(const std::string& dir, const std::string& name);

// Test seam: when set, writeFileAtomic fails with this message instead of
// writing (the file-write fault injection of the tests).
void setWriteFaultForTesting(std::string message);

}  // namespace wm
