/*
 * Wraps the POSIX file calls behind a small interface in which a handle is a plain descriptor. The
 * two open functions produce handles that the read, write, seek and cut functions take, and
 * CloseFile ends them. Failures travel through errno, which GetLastError and SetLastError expose,
 * so cleanup between a failing call and the return must keep errno intact.
 */
#include "platform/Files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform
{
int GetLastError() noexcept
{
    return errno;
}

void SetLastError(int code) noexcept
{
    errno = code;
}

// Compares the last three characters without regard to ASCII case, then looks at the one before
// them: "C:\NUL" and "nul" match, while "annul" fails because an 'n' precedes the tail.
bool IsNullDeviceName(const char* path, std::size_t length) noexcept
{
    if (path == nullptr || length < 3)
        return false;
    const char* tail = path + length - 3;
    for (int i = 0; i < 3; ++i)
    {
        const char c = tail[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != "nul"[i])
            return false;
    }
    if (length == 3)
        return true;
    // Reached only for lengths above three, so tail[-1] still lies inside the path.
    const char before = tail[-1];
    return before == '/' || before == '\\' || before == ':';
}

FileHandle OpenFile(const char* path, bool bRead, bool bWrite, Disposition disposition) noexcept
{
    if (path == nullptr)
    {
        errno = EINVAL;
        return kInvalidFile;
    }
    int flags = O_CLOEXEC;
    // With neither access requested, the file opens read-only.
    if (bRead && bWrite)
        flags |= O_RDWR;
    else if (bWrite)
        flags |= O_WRONLY;
    else
        flags |= O_RDONLY;
    switch (disposition)
    {
    case Disposition::CreateNew:
        flags |= O_CREAT | O_EXCL;
        break;
    case Disposition::CreateAlways:
        flags |= O_CREAT | O_TRUNC;
        break;
    case Disposition::OpenAlways:
        flags |= O_CREAT;
        break;
    case Disposition::OpenExisting:
        break;
    }
    const std::size_t length = std::strlen(path);
    if (IsNullDeviceName(path, length))
    {
        path = "/dev/null";
        // The device already exists, so O_CREAT with O_EXCL would make CreateNew fail with EEXIST.
        flags &= ~(O_CREAT | O_EXCL | O_TRUNC);
    }
    int fd;
    do
        fd = ::open(path, flags, 0666);
    while (fd < 0 && errno == EINTR);
    return fd < 0 ? kInvalidFile : fd;
}

FileHandle OpenFileForAppend(const char* path) noexcept
{
    if (path == nullptr)
    {
        errno = EINVAL;
        return kInvalidFile;
    }
    int fd;
    do
        fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return kInvalidFile;
    // Non-blocking only to open; writes wait for room like any other file's.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    {
        // close may overwrite errno, and the caller must see why fcntl failed.
        const int error = errno;
        ::close(fd);
        errno = error;
        return kInvalidFile;
    }
    return fd;
}

void CloseFile(FileHandle handle) noexcept
{
    // Never the standard streams: output written later must still have a place.
    if (handle <= kStdError)
        return;
    ::close(handle);
}

// For a non-empty request, zero means end of file; a short count is handed back as it is, without
// a second read to fill the buffer.
std::int64_t ReadFile(FileHandle handle, void* buffer, std::size_t size) noexcept
{
    ssize_t got;
    do
        got = ::read(handle, buffer, size);
    while (got < 0 && errno == EINTR);
    return got;
}

std::size_t WriteFile(FileHandle handle, const void* data, std::size_t size) noexcept
{
    const auto* p = static_cast<const unsigned char*>(data);
    std::size_t done = 0;
    // A 10-byte request that the system takes as 4 and then 6 bytes needs two rounds: done goes
    // from 0 to 4 to 10, and p + done picks up where the last write stopped.
    while (done < size)
    {
        const ssize_t put = ::write(handle, p + done, size - done);
        if (put < 0)
        {
            if (errno == EINTR)
                continue;
            // A standard stream inherited in non-blocking mode: wait for room
            // rather than drop the rest of the message.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
            {
                pollfd pfd{handle, POLLOUT, 0};
                // Waits without a time limit; whatever the poll reports, the write is tried again
                // and itself delivers any real error.
                if (::poll(&pfd, 1, -1) >= 0 || errno == EINTR)
                    continue;
            }
            break;
        }
        if (put == 0)
        {
            // A zero result sets no errno, so one is supplied to explain the short count; retrying
            // instead could spin for ever.
            errno = EIO;
            break;
        }
        done += static_cast<std::size_t>(put);
    }
    return done;
}

bool SetFilePointer(FileHandle handle, std::int64_t offset, SeekFrom from,
                    std::int64_t* pNewPosition) noexcept
{
    const int whence = from == SeekFrom::Begin ? SEEK_SET
                       : from == SeekFrom::End ? SEEK_END
                                               : SEEK_CUR;
    const off_t pos = ::lseek(handle, static_cast<off_t>(offset), whence);
    if (pos < 0)
        return false;
    if (pNewPosition != nullptr)
        *pNewPosition = pos;
    return true;
}

bool SetEndOfFile(FileHandle handle) noexcept
{
    // Pipes, terminals and devices have no end to cut.
    struct stat st;
    if (::fstat(handle, &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode))
        return true;
    // A seek by zero from the current position reads it without moving it.
    const off_t pos = ::lseek(handle, 0, SEEK_CUR);
    if (pos < 0)
        return false;
    int rc;
    do
        rc = ::ftruncate(handle, pos);
    while (rc < 0 && errno == EINTR);
    return rc == 0;
}

bool IsDirectory(const char* path) noexcept
{
    struct stat st;
    // stat follows symbolic links, so a link to a directory counts too.
    return path != nullptr && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateDirectory(const char* path) noexcept
{
    return path != nullptr && ::mkdir(path, 0777) == 0;
}
} // namespace platform
