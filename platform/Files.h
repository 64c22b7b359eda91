#pragma once
#include <cstddef>
#include <cstdint>

namespace platform
{
// A file handle is a descriptor; -1 is the invalid handle.
using FileHandle = int;
inline constexpr FileHandle kInvalidFile = -1;

// The standard streams: fds 0, 1 and 2, never closed by this layer.
inline constexpr FileHandle kStdInput = 0;
inline constexpr FileHandle kStdOutput = 1;
inline constexpr FileHandle kStdError = 2;

// What to do when the file exists or not (share modes have no counterpart here).
enum class Disposition
{
    CreateNew,    // create; fail if it exists
    CreateAlways, // create or truncate
    OpenAlways,   // open, creating it if missing
    OpenExisting, // open; fail if missing
};

// The calling thread's last file-call error (errno).
int GetLastError() noexcept;
void SetLastError(int code) noexcept;

// True for the null device's name: "nul" in any case, preceded by nothing, "/",
// "\\" or ":".
bool IsNullDeviceName(const char* path, std::size_t length) noexcept;

// Opens path (the null device name opens /dev/null) close-on-exec; kInvalidFile
// with the last error set on failure.
FileHandle OpenFile(const char* path, bool bRead, bool bWrite, Disposition disposition) noexcept;

// Opens path for writing, creating it when missing, close-on-exec; every write goes
// to the end of the file. A FIFO that nobody reads fails at once (ENXIO) instead of
// waiting for a reader. kInvalidFile with the last error set on failure.
FileHandle OpenFileForAppend(const char* path) noexcept;

// Closes the handle; standard streams and the invalid handle are left alone.
void CloseFile(FileHandle handle) noexcept;

// Reads up to size bytes (retrying interrupted calls); -1 on failure.
std::int64_t ReadFile(FileHandle handle, void* buffer, std::size_t size) noexcept;

// Writes all size bytes, continuing after short and interrupted writes. Returns
// the bytes written; fewer than size means failure, with the last error set.
std::size_t WriteFile(FileHandle handle, const void* data, std::size_t size) noexcept;

enum class SeekFrom
{
    Begin,
    Current,
    End,
};

// Moves the file position; false on failure (e.g. a pipe or terminal).
bool SetFilePointer(FileHandle handle, std::int64_t offset, SeekFrom from,
                    std::int64_t* pNewPosition) noexcept;

// Cuts the file at its current position.
bool SetEndOfFile(FileHandle handle) noexcept;

// True when path names an existing directory.
bool IsDirectory(const char* path) noexcept;

// Creates one directory; false with the last error set (EEXIST if it exists).
bool CreateDirectory(const char* path) noexcept;
} // namespace platform
