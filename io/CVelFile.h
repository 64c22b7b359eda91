#pragma once
#include "base/CVelString.h"
#include "errors/XTOOLastError.h"
#include "platform/Files.h"

#include <cstdint>

// A file or standard stream opened from a path, extra flags and a mode text.
// It keeps its last error in itself (GetText, Clear); with the throw flag set,
// every recorded error is also thrown as XTOOLastError. Copies share the open
// handle, which closes with its last holder; standard streams are never closed.
//
// Mode letters (other characters are skipped): R read ("R+" read and write),
// W write, C create if missing, N create new (fail if it exists), D create the
// missing directories, A append (read and write, start at the end), Sr Sw Sd
// share modes (accepted, no effect here), I take the path as given (paths are
// always taken as given here). Options anywhere in the text: "|notstdhandle"
// (stdin/stdout/stderr are plain file names), "overlapped" (no effect here),
// "+autofileformatinfo" (a UTF-8 byte-order mark first on a fresh stdout),
// "+convert_to_ansi" / "+convert_to_utf8" (skip a byte-order mark when reading),
// "DirMode=..." (its D asks for directories).
class CVelFile : public XTOOLastError
{
public:
    enum : std::int32_t
    {
        ModeRead = 0x001,
        ModeWrite = 0x002,
        ModeCreate = 0x004,
        ModeNew = 0x008,
        ModeDirectories = 0x010,
        ModeAppend = 0x020,
        ModeReadWrite = 0x040,
        ModeShareRead = 0x100,
        ModeShareWrite = 0x200,
        ModeShareDelete = 0x400,
        ModeAsIs = 0x800,
    };

    // Closed, with an empty last error.
    CVelFile() noexcept;
    // Opens with an empty mode text: the flags alone say what to do.
    CVelFile(const CVelString& sPath, std::int32_t nFlags);
    CVelFile(const CVelFile& other) noexcept;
    CVelFile& operator=(const CVelFile& other) noexcept;
    ~CVelFile() override;

    // True when a handle was obtained; otherwise the reason is the last error.
    bool Open(const CVelString& sPath, std::int32_t nFlags, const CVelString& sMode);
    // Up to nMax bytes; fewer at the end of the file (or of what a stream has).
    CVelString Read(std::int64_t nMax);
    // All bytes of s, or the last error says why not.
    void Write(const CVelString& s);
    // Drops this object's hold on the handle.
    void Close() noexcept;

    // Records "context Error code=%d (description)" as the last error (nCode -1:
    // the calling thread's last file error); throws it when the throw flag is set.
    void SetError(const char* pszContext, std::int32_t nCode = -1);

    void SetThrow(bool bThrow) noexcept { m_bThrow = bThrow; }
    bool IsThrowing() const noexcept { return m_bThrow; }
    bool IsOpen() const noexcept { return m_pHandle != nullptr; }
    bool IsStdStream() const noexcept;
    // The open handle, or platform::kInvalidFile.
    platform::FileHandle Handle() const noexcept;
    // When this object is the handle's only holder: gives up the handle to the
    // caller without closing it and closes the file. Else kInvalidFile.
    platform::FileHandle TakeHandle() noexcept;

    // The flag bits of the letters of a mode text.
    static std::int32_t ModeFlags(const CVelString& sMode) noexcept;
    // "R" or "R+", then W A C D N I, then "|" and Sr Sw Sd; "" for no flags.
    static CVelString ModeText(std::int32_t nFlags);

    // The shared hold on an open handle (opaque outside the file).
    struct Rec;

private:
    bool OpenChecked(const CVelString& sPath, std::int32_t nExtra, const CVelString& sMode);
    bool SkipByteOrderMark();
    static void ReleaseRec(Rec* pRec) noexcept;

    Rec* m_pHandle = nullptr;
    bool m_bThrow = false;
};
