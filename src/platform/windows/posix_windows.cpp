// The C runtime's open/rename/mkdir in the form the device's storage needs on
// Windows. Defined here, they take the place of the runtime's own at link time
// (the program is linked statically), for our code and the libraries alike.
#include <aclapi.h>
#include <sddl.h>

#include <cerrno>
#include <cstdarg>
#include <string>

#include "platform/windows/win_util.h"

namespace {

int errnoOf(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    default:
      return EIO;
  }
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  unsigned mode = 0666;
  if (flags & O_CREAT) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, unsigned);
    va_end(ap);
  }
  if (flags & O_DIRECTORY) {
    errno = EISDIR;
    return -1;
  }
  const std::wstring wpath = wm::platform::win::wide(path);
  DWORD access = 0;
  switch (flags & (O_RDONLY | O_WRONLY | O_RDWR)) {
    case O_WRONLY: access = GENERIC_WRITE; break;
    case O_RDWR: access = GENERIC_READ | GENERIC_WRITE; break;
    default: access = GENERIC_READ; break;
  }
  DWORD disposition = OPEN_EXISTING;
  if ((flags & O_CREAT) && (flags & O_EXCL)) disposition = CREATE_NEW;
  else if ((flags & O_CREAT) && (flags & O_TRUNC)) disposition = CREATE_ALWAYS;
  else if (flags & O_CREAT) disposition = OPEN_ALWAYS;
  else if (flags & O_TRUNC) disposition = TRUNCATE_EXISTING;

  // Sharing as POSIX files do: a file open here can still be read, written,
  // renamed over or deleted by others (SQLite and the atomic replace need it).
  wm::platform::win::OwnerOnly sd;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  if ((flags & O_CREAT) && (mode & 077) == 0 && sd.ok()) sa.lpSecurityDescriptor = sd.get();
  HANDLE h = CreateFileW(wpath.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    errno = (e == ERROR_ACCESS_DENIED && (GetFileAttributesW(wpath.c_str()) & FILE_ATTRIBUTE_DIRECTORY) &&
             GetFileAttributesW(wpath.c_str()) != INVALID_FILE_ATTRIBUTES)
                ? EISDIR
                : errnoOf(e);
    return -1;
  }
  int crtFlags = _O_BINARY | _O_NOINHERIT;
  if (flags & O_APPEND) crtFlags |= _O_APPEND;
  if ((flags & (O_RDONLY | O_WRONLY | O_RDWR)) == O_RDONLY) crtFlags |= _O_RDONLY;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), crtFlags);
  if (fd < 0) {
    CloseHandle(h);
    errno = EMFILE;
  }
  return fd;
}

// Replaces the target as rename(2) does, written through before it returns.
extern "C" int rename(const char* from, const char* to) {
  if (MoveFileExW(wm::platform::win::wide(from).c_str(), wm::platform::win::wide(to).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return 0;
  errno = errnoOf(GetLastError());
  return -1;
}

extern "C" int unlink(const char* path) {
  if (DeleteFileW(wm::platform::win::wide(path).c_str())) return 0;
  errno = errnoOf(GetLastError());
  return -1;
}

int mkdir(const char* path, unsigned mode) {
  wm::platform::win::OwnerOnly sd;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  if ((mode & 077) == 0 && sd.ok()) sa.lpSecurityDescriptor = sd.get();
  if (CreateDirectoryW(wm::platform::win::wide(path).c_str(), &sa)) return 0;
  errno = errnoOf(GetLastError());
  return -1;
}
