// Included ahead of every source file of the Windows build: the handful of
// POSIX file calls the storage code makes, in their Windows form, so the
// floors above the platform layer stay free of platform branches.
//
// open() and rename() themselves are replaced at link time (posix_windows.cpp)
// because the C runtime's versions differ in what matters here: they open in
// text mode, take paths in the ANSI code page, and rename refuses to replace.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#ifdef __cplusplus
// Handles are never inherited by a child unless asked for, so close-on-exec
// is what every open already gets; there are no symbolic links to refuse.
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
// A directory cannot be opened as a file on Windows: open() answers EISDIR,
// and the directory flush after a rename is not needed there (the rename
// itself is written through).
#ifndef O_DIRECTORY
#define O_DIRECTORY 0x01000000
#endif

#ifndef S_ISLNK
#define S_ISLNK(m) 0
#endif

// Flushes the file's data and metadata to the disk.
inline int fsync(int fd) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  return h != INVALID_HANDLE_VALUE && FlushFileBuffers(h) ? 0 : -1;
}
inline int fdatasync(int fd) { return fsync(fd); }

// Windows has no ranged write-back; the paced flush is left to the cache
// manager and the durable sync is FlushFileBuffers.
#define SYNC_FILE_RANGE_WAIT_BEFORE 1
#define SYNC_FILE_RANGE_WRITE 2
#define SYNC_FILE_RANGE_WAIT_AFTER 4
inline int sync_file_range(int, off64_t, off64_t, unsigned) { return 0; }

// Files made by open() with an owner-only mode already carry the owner-only
// access list, and so do directories made by mkdir(); there is nothing left
// for fchmod to narrow.
inline int fchmod(int, unsigned) { return 0; }

inline struct tm* gmtime_r(const time_t* t, struct tm* out) { return gmtime_s(out, t) == 0 ? out : nullptr; }
inline struct tm* localtime_r(const time_t* t, struct tm* out) { return localtime_s(out, t) == 0 ? out : nullptr; }
inline time_t timegm(struct tm* tm) { return _mkgmtime(tm); }

inline int lstat(const char* path, struct stat* sb) { return stat(path, sb); }

// The environment through the C runtime's own copy, which getenv reads.
inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && std::getenv(name)) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}
inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

// mkdir with a mode: an owner-only mode gives the directory an access list
// for the current user alone, inherited by what is made inside it.
int mkdir(const char* path, unsigned mode);

// A fresh directory named after the template's XXXXXX, for the user alone.
inline char* mkdtemp(char* tmpl) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(tmpl);
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    const size_t x = name.rfind("XXXXXX");
    if (x == std::string::npos) return nullptr;
    unsigned seed = static_cast<unsigned>(GetTickCount64()) ^ (GetCurrentThreadId() << 8) ^ (attempt * 7919u);
    for (size_t i = 0; i < 6; ++i) {
      seed = seed * 1103515245u + 12345u;
      name[x + i] = kChars[(seed >> 16) % 36];
    }
    if (mkdir(name.c_str(), 0700) == 0) {
      name.copy(tmpl, name.size());
      return tmpl;
    }
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

// File times set by path, to the second (what the C runtime keeps).
#ifndef AT_FDCWD
#define AT_FDCWD (-100)
#endif
// Through a handle, so a directory's times can be set as well as a file's.
inline int utimensat(int, const char* path, const struct timespec ts[2], int) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, path, -1, nullptr, 0);
  std::wstring wpath(static_cast<size_t>(n > 0 ? n : 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, path, -1, wpath.data(), n);
  HANDLE h = CreateFileW(wpath.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = ENOENT;
    return -1;
  }
  auto fileTime = [](const struct timespec& t) {
    // 100-ns ticks since 1601.
    const unsigned long long ticks =
        (static_cast<unsigned long long>(t.tv_sec) + 11644473600ULL) * 10000000ULL + t.tv_nsec / 100;
    FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    return ft;
  };
  const FILETIME access = fileTime(ts[0]), write = fileTime(ts[1]);
  const BOOL ok = SetFileTime(h, nullptr, &access, &write);
  CloseHandle(h);
  if (!ok) errno = EACCES;
  return ok ? 0 : -1;
}

// No allocator knobs of glibc: the Windows heap hands large blocks to the
// system by itself, and _heapmin gives back what it can.
#ifndef M_MMAP_THRESHOLD
#define M_MMAP_THRESHOLD (-3)
#endif
inline int mallopt(int, int) { return 1; }
inline int malloc_trim(size_t) { return _heapmin() == 0; }
#endif
