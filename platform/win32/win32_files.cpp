// win32_files.cpp - regular files through the C runtime's descriptors.
//
// Opening a disk file never waits on Windows; what the name designates is
// asked of the handle (GetFileType): anything but a disk file (the console,
// a pipe, a device such as NUL) is closed untouched. A disk file is emptied
// only after that check, for create.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "platform/win32/win32_api.h"

namespace plat::backend {

std::FILE *file_open_regular(const char *name, file_mode mode, uint64_t *size) {
    if (size != nullptr) *size = 0;
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const bool read = mode == file_mode::read;
    const int flags = (read ? _O_RDONLY : (_O_RDWR | _O_CREAT)) | _O_BINARY | _O_NOINHERIT;
    const int fd = _open(name, flags, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;  // the last error is the one of CreateFile
    auto refuse = [fd](DWORD code) -> std::FILE * {
        _close(fd);
        SetLastError(code);
        return nullptr;
    };
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK)
        return refuse(ERROR_BAD_FILE_TYPE);
    struct _stati64 st{};
    if (_fstati64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) return refuse(ERROR_BAD_FILE_TYPE);
    if (!read && _chsize(fd, 0) != 0) return refuse(ERROR_WRITE_FAULT);
    std::FILE *f = _fdopen(fd, read ? "rb" : "r+b");
    if (f == nullptr) return refuse(ERROR_NOT_ENOUGH_MEMORY);
    if (size != nullptr && read) *size = static_cast<uint64_t>(st.st_size);
    return f;
}

file_kind kind_of(const char *name) {
    if (name == nullptr) return file_kind::missing;
    const DWORD attributes = GetFileAttributesA(name);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? file_kind::missing
                                                                               : file_kind::unknown;
    }
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) return file_kind::other;
    return file_kind::regular;
}

}  // namespace plat::backend
