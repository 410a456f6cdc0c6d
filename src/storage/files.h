// The one way files are written: whole, through a temporary file that is
// flushed to stable storage, renamed over the old file, and the directory
// flushed after the rename. A power cut leaves either the old or the new file,
// never a torn one; a failed write leaves the old file in place.
#pragma once

#include <functional>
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

// The instants of one atomic write, for the tests that stop a write at each of
// them: the temporary file is complete and synced, the rename is done (the
// directory not yet synced), the write is durable.
enum class WriteStep { tempSynced, renamed, durable };
// Test seam: called at every step of every atomic write with the final path.
// A test stops the process there to leave the disk as a crash would; false at
// `renamed` stands for a failed sync of the directory.
void setWriteStepHookForTesting(std::function<bool(WriteStep, const std::string& path)> hook);

// The temporary files an atomic write leaves when the process stops in the
// middle of it; removed from `dir` at start-up, before anything writes there.
bool isAtomicWriteLeftover(std::string_view fileName);
void removeAtomicWriteLeftovers(const std::string& dir);

}  // namespace wm
