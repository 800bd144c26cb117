// posix_files.cpp - regular files opened without waiting for a peer.
//
// The open is made with O_NONBLOCK, so that a FIFO without a writer (or a
// device that would wait) cannot hold the caller in open(); fstat then tells
// what the name designates, and anything but a regular file is closed
// untouched. A regular file is switched back to blocking I/O (which it
// ignores anyway) and emptied only now, for create, so that O_TRUNC never
// reaches a FIFO or a device.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/backend.h"

namespace plat::backend {

std::FILE *file_open_regular(const char *name, file_mode mode, uint64_t *size) {
    if (size != nullptr) *size = 0;
    if (name == nullptr) {
        set_last_error(EINVAL);
        return nullptr;
    }
    const bool read = mode == file_mode::read;
    const int flags = (read ? O_RDONLY : (O_RDWR | O_CREAT)) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const int fd = ::open(name, flags, 0666);
    if (fd < 0) {
        set_last_error(errno);
        return nullptr;
    }
    auto refuse = [fd](int code) -> std::FILE * {
        ::close(fd);
        set_last_error(code);
        return nullptr;
    };
    struct stat st{};
    if (::fstat(fd, &st) != 0) return refuse(errno);
    if (!S_ISREG(st.st_mode)) return refuse(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return refuse(errno);
    if (!read && ::ftruncate(fd, 0) != 0) return refuse(errno);
    std::FILE *f = ::fdopen(fd, read ? "rb" : "r+b");
    if (f == nullptr) return refuse(errno);
    if (size != nullptr && read) *size = static_cast<uint64_t>(st.st_size);
    return f;
}

file_kind kind_of(const char *name) {
    if (name == nullptr) return file_kind::missing;
    struct stat st{};
    if (::stat(name, &st) != 0) return errno == ENOENT || errno == ENOTDIR ? file_kind::missing : file_kind::unknown;
    return S_ISREG(st.st_mode) ? file_kind::regular : file_kind::other;
}

}  // namespace plat::backend
