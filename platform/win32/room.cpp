// Room on disk: free space and the durability of new folder entries.
#include <cstring>
#include <string>

#include "platform/win32/win32_internal.h"
#include "platform/write_steps.h"

namespace platform {

namespace win32 {

// Built in one step: mingw's g++ 12 misreads an assignment over the copy of
// path as an overlapping copy (-Wrestrict).
std::string FolderOf(const char* path) {
  const char* slash = std::strrchr(path, '\\');
  const char* other = std::strrchr(path, '/');
  if (other != nullptr && (slash == nullptr || other > slash)) slash = other;
  const bool onDrive = path[0] != '\0' && path[1] == ':';
  return slash != nullptr ? std::string(path, slash + 1) : onDrive ? std::string(path, 2) + "." : std::string(".");
}

// NTFS logs a new folder entry but may keep the log in memory for a while,
// and FAT writes its folders back whenever its cache does: only a flush of
// the folder makes the entry last. A handle open for writing can flush a
// folder; a file system that refuses that (or a folder the process may add
// files to but not open so) has no other way, and is no failure here.
bool FlushFolder(const std::string& folder) {
  HANDLE h = ::CreateFileA(folder.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_ACCESS_DENIED;
  DWORD error = ERROR_SUCCESS;
  if (!::FlushFileBuffers(h)) error = ::GetLastError();
  ::CloseHandle(h);
  // What a file system or network redirector that cannot flush a folder
  // answers (POSIX: EINVAL, ENOTSUP).
  if (error == ERROR_SUCCESS || error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_FUNCTION ||
      error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_PARAMETER) {
    return true;
  }
  ::SetLastError(error);
  return false;
}

}  // namespace win32

bool GetFreeDiskSpace(const char* path, uint64_t* bytes) {
  if (path == nullptr || bytes == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  ULARGE_INTEGER available;
  if (!::GetDiskFreeSpaceExA(win32::FolderOf(path).c_str(), &available, nullptr, nullptr)) return false;
  *bytes = available.QuadPart;
  if (*bytes > internal::FreeSpaceLimit()) *bytes = internal::FreeSpaceLimit();
  return true;
}

bool FlushFolderOf(const char* path) {
  if (path == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  return internal::TakeWriteStep() && win32::FlushFolder(win32::FolderOf(path));
}

}  // namespace platform
