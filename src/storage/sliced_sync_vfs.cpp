#include "storage/sliced_sync_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "storage/files.h"

namespace wm {

namespace {

constexpr const char* kName = "wickmere-sliced-sync";

sqlite3_vfs gVFS;
sqlite3_vfs* gReal = nullptr;

// Our part of an open file; the default layer's own file follows it in the
// same allocation (szOsFile covers both).
struct SlicedFile {
  sqlite3_file base;
  int ownFd;  // the same file, for the slices; -1 for files other than a main database
};

sqlite3_file* realOf(sqlite3_file* f) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<SlicedFile*>(f) + 1); }
const sqlite3_io_methods* realMethods(sqlite3_file* f) { return realOf(f)->pMethods; }

int xClose(sqlite3_file* f) {
  SlicedFile* s = reinterpret_cast<SlicedFile*>(f);
  if (s->ownFd >= 0) ::close(s->ownFd);
  s->ownFd = -1;
  return realMethods(f)->xClose(realOf(f));
}
int xSync(sqlite3_file* f, int flags) {
  const int fd = reinterpret_cast<SlicedFile*>(f)->ownFd;
  if (fd >= 0) flushFileInSlices(fd);
  return realMethods(f)->xSync(realOf(f), flags);
}
int xRead(sqlite3_file* f, void* p, int n, sqlite3_int64 off) { return realMethods(f)->xRead(realOf(f), p, n, off); }
int xWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
  return realMethods(f)->xWrite(realOf(f), p, n, off);
}
int xTruncate(sqlite3_file* f, sqlite3_int64 size) { return realMethods(f)->xTruncate(realOf(f), size); }
int xFileSize(sqlite3_file* f, sqlite3_int64* size) { return realMethods(f)->xFileSize(realOf(f), size); }
int xLock(sqlite3_file* f, int lock) { return realMethods(f)->xLock(realOf(f), lock); }
int xUnlock(sqlite3_file* f, int lock) { return realMethods(f)->xUnlock(realOf(f), lock); }
int xCheckReservedLock(sqlite3_file* f, int* out) { return realMethods(f)->xCheckReservedLock(realOf(f), out); }
int xFileControl(sqlite3_file* f, int op, void* arg) { return realMethods(f)->xFileControl(realOf(f), op, arg); }
int xSectorSize(sqlite3_file* f) { return realMethods(f)->xSectorSize(realOf(f)); }
int xDeviceCharacteristics(sqlite3_file* f) { return realMethods(f)->xDeviceCharacteristics(realOf(f)); }
int xShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return realMethods(f)->xShmMap(realOf(f), page, size, extend, out);
}
int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return realMethods(f)->xShmLock(realOf(f), offset, n, flags);
}
void xShmBarrier(sqlite3_file* f) { realMethods(f)->xShmBarrier(realOf(f)); }
int xShmUnmap(sqlite3_file* f, int deleteFlag) { return realMethods(f)->xShmUnmap(realOf(f), deleteFlag); }
int xFetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return realMethods(f)->xFetch(realOf(f), off, n, out);
}
int xUnfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return realMethods(f)->xUnfetch(realOf(f), off, p); }

// As many method versions as the layer below has for the file: SQLite asks a
// file for the shared-memory and mapping methods only when its version has them.
constexpr sqlite3_io_methods methodsOfVersion(int version) {
  return {version,
          xClose,
          xRead,
          xWrite,
          xTruncate,
          xSync,
          xFileSize,
          xLock,
          xUnlock,
          xCheckReservedLock,
          xFileControl,
          xSectorSize,
          xDeviceCharacteristics,
          xShmMap,
          xShmLock,
          xShmBarrier,
          xShmUnmap,
          xFetch,
          xUnfetch};
}
const sqlite3_io_methods kMethods[] = {methodsOfVersion(1), methodsOfVersion(2), methodsOfVersion(3)};

sqlite3_vfs* real() { return gReal; }

int xOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
  SlicedFile* s = reinterpret_cast<SlicedFile*>(f);
  s->base.pMethods = nullptr;
  s->ownFd = -1;
  const int rc = real()->xOpen(real(), name, realOf(f), flags, outFlags);
  if (rc != SQLITE_OK) {
    // A file whose open failed has no methods, so SQLite never closes it.
    if (realOf(f)->pMethods) realOf(f)->pMethods->xClose(realOf(f));
    return rc;
  }
  s->base.pMethods = &kMethods[std::clamp(realOf(f)->pMethods->iVersion, 1, 3) - 1];
  // Our own descriptor of the same file: SQLite's is not ours to reach, and
  // the kernel keeps one set of dirty pages per file, whichever descriptor
  // flushes them. Without it the sync is just the default one.
  if (name && (flags & SQLITE_OPEN_MAIN_DB)) s->ownFd = ::open(name, O_RDONLY | O_CLOEXEC);
  return rc;
}
int xDelete(sqlite3_vfs*, const char* name, int syncDir) { return real()->xDelete(real(), name, syncDir); }
int xAccess(sqlite3_vfs*, const char* name, int flags, int* out) { return real()->xAccess(real(), name, flags, out); }
int xFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return real()->xFullPathname(real(), name, n, out);
}
int xRandomness(sqlite3_vfs*, int n, char* out) { return real()->xRandomness(real(), n, out); }
int xSleep(sqlite3_vfs*, int micros) { return real()->xSleep(real(), micros); }
int xCurrentTime(sqlite3_vfs*, double* out) { return real()->xCurrentTime(real(), out); }
int xGetLastError(sqlite3_vfs*, int n, char* out) { return real()->xGetLastError(real(), n, out); }
int xCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return real()->xCurrentTimeInt64(real(), out); }
void* xDlOpen(sqlite3_vfs*, const char* name) { return real()->xDlOpen(real(), name); }
void xDlError(sqlite3_vfs*, int n, char* out) { real()->xDlError(real(), n, out); }
void (*xDlSym(sqlite3_vfs*, void* lib, const char* sym))(void) { return real()->xDlSym(real(), lib, sym); }
void xDlClose(sqlite3_vfs*, void* lib) { real()->xDlClose(real(), lib); }

}  // namespace

const char* slicedSyncVFS() {
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [] {
    gReal = sqlite3_vfs_find(nullptr);
    if (!gReal || gReal->iVersion < 2 || !gReal->xCurrentTimeInt64) return;
    gVFS = sqlite3_vfs{};
    gVFS.iVersion = 2;  // no system-call overrides: those are for SQLite's own tests
    gVFS.szOsFile = static_cast<int>(sizeof(SlicedFile)) + gReal->szOsFile;
    gVFS.mxPathname = gReal->mxPathname;
    gVFS.zName = kName;
    gVFS.xOpen = xOpen;
    gVFS.xDelete = xDelete;
    gVFS.xAccess = xAccess;
    gVFS.xFullPathname = xFullPathname;
    gVFS.xRandomness = xRandomness;
    gVFS.xSleep = xSleep;
    gVFS.xCurrentTime = xCurrentTime;
    gVFS.xGetLastError = xGetLastError;
    gVFS.xCurrentTimeInt64 = xCurrentTimeInt64;
    gVFS.xDlOpen = xDlOpen;
    gVFS.xDlError = xDlError;
    gVFS.xDlSym = xDlSym;
    gVFS.xDlClose = xDlClose;
    registered = sqlite3_vfs_register(&gVFS, /*makeDflt=*/0) == SQLITE_OK;
  });
  return registered ? kName : nullptr;
}

}  // namespace wm
