/*
 * Opens files and standard streams, moves bytes through them and keeps the outcome in the object
 * itself. Open merges the mode text and the extra flags into one flag word, picks how the file is
 * opened or created, and stores the handle in a pooled Rec that copies of the object share by
 * count. Truncation, the seek for appending and byte-order marks come after that, on the stored
 * handle. Failures go through SetError, which throws when the throw flag is set, so code that
 * calls it must be ready to be left by exception.
 */
#include "io/CVelFile.h"

#include "base/CVelGrowBuffer.h"
#include "base/Format.h"
#include "base/StringConstants.h"
#include "errors/CVelErrorPool.h"
#include "errors/XTOOGetLastErrorImp.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <initializer_list>
#include <string>

// The shared hold on an open handle: holders minus one, as error records count.
struct CVelFile::Rec
{
    std::atomic<std::int32_t> nRefs{0};
    bool bStd = false;
    platform::FileHandle hFile = platform::kInvalidFile;

    Rec(bool bStdStream, platform::FileHandle handle) noexcept : bStd(bStdStream), hFile(handle) {}
};

namespace
{
constinit CVelErrorPool s_recPool{sizeof(CVelFile::Rec)};

constexpr std::int64_t kChunk = 65536;
// ModeReadWrite is left out because the letters "R+" set ModeRead as well; that bit passed alone
// does not count as an access request.
constexpr std::int32_t kAccessBits =
    CVelFile::ModeRead | CVelFile::ModeWrite | CVelFile::ModeAppend;

bool Contains(const CVelString& s, const char* pszNeedle) noexcept
{
    return s.Find(0, pszNeedle) >= 0;
}

bool CreateOneDirectory(const std::string& dir) noexcept
{
    if (platform::CreateDirectory(dir.c_str()))
        return true;
    // Another thread or process may have made the directory since the caller looked, so "exists"
    // counts as success, but only if the entry is a directory and not a plain file.
    return platform::GetLastError() == EEXIST && platform::IsDirectory(dir.c_str());
}

// Creates dir and whatever of its parents is missing.
bool MakeDirectories(const std::string& dir)
{
    if (platform::IsDirectory(dir.c_str()) || CreateOneDirectory(dir))
        return true;
    const std::size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return false;
    // For "a/b/c" with only "a" present, the first try fails, this call makes "a/b", and the last
    // line tries "a/b/c" again. The result is ignored here because that last try fails by itself
    // when the parent is still missing.
    MakeDirectories(dir.substr(0, slash));
    return CreateOneDirectory(dir);
}

platform::FileHandle StdHandleOf(const CVelString& sPath) noexcept
{
    const std::string_view name = sPath.View();
    if (name == "stdin")
        return platform::kStdInput;
    if (name == "stdout")
        return platform::kStdOutput;
    if (name == "stderr")
        return platform::kStdError;
    return platform::kInvalidFile;
}
} // namespace

CVelFile::CVelFile() noexcept = default;

CVelFile::CVelFile(const CVelString& sPath, std::int32_t nFlags)
{
    Open(sPath, nFlags, CVelString());
}

CVelFile::CVelFile(const CVelFile& other) noexcept
    : XTOOBaseError(other), XTOOLastError(other), m_pHandle(other.m_pHandle),
      m_bThrow(other.m_bThrow)
{
    // Relaxed order is enough: the source object already holds the record, so it cannot vanish
    // during the copy.
    if (m_pHandle != nullptr)
        m_pHandle->nRefs.fetch_add(1, std::memory_order_relaxed);
}

CVelFile& CVelFile::operator=(const CVelFile& other) noexcept
{
    if (this == &other)
        return *this;
    XTOOLastError::operator=(other);
    // If both objects already share one record with no other holder, its count goes from 1 to 2
    // and back to 1, and the handle stays open.
    if (other.m_pHandle != nullptr)
        other.m_pHandle->nRefs.fetch_add(1, std::memory_order_relaxed);
    ReleaseRec(m_pHandle);
    m_pHandle = other.m_pHandle;
    m_bThrow = other.m_bThrow;
    return *this;
}

CVelFile::~CVelFile()
{
    ReleaseRec(m_pHandle);
}

void CVelFile::ReleaseRec(Rec* pRec) noexcept
{
    // fetch_sub returns the count before the subtraction: 1 with two holders, so the handle stays
    // open, and 0 for the last holder, who goes on to close it. The acquire-release order makes
    // what the other holders did visible before the record is destroyed.
    if (pRec == nullptr || pRec->nRefs.fetch_sub(1, std::memory_order_acq_rel) != 0)
        return;
    if (!pRec->bStd)
        platform::CloseFile(pRec->hFile);
    pRec->~Rec();
    s_recPool.Give(pRec);
}

void CVelFile::Close() noexcept
{
    Rec* pRec = m_pHandle;
    m_pHandle = nullptr;
    ReleaseRec(pRec);
}

bool CVelFile::IsStdStream() const noexcept
{
    return m_pHandle != nullptr && m_pHandle->bStd;
}

platform::FileHandle CVelFile::Handle() const noexcept
{
    return m_pHandle != nullptr ? m_pHandle->hFile : platform::kInvalidFile;
}

platform::FileHandle CVelFile::TakeHandle() noexcept
{
    if (m_pHandle == nullptr || m_pHandle->nRefs.load(std::memory_order_acquire) != 0)
        return platform::kInvalidFile;
    const platform::FileHandle handle = m_pHandle->hFile;
    // Blanked before Close, which would otherwise close the very handle that is being given to the
    // caller.
    m_pHandle->hFile = platform::kInvalidFile;
    Close();
    return handle;
}

void CVelFile::SetError(const char* pszContext, std::int32_t nCode)
{
    Hold(MakeImp(pszContext, nCode));
    // Throws a copy of the error part only, so a caught exception does not keep the file handle
    // open.
    if (m_bThrow)
        throw XTOOLastError(*this);
}

std::int32_t CVelFile::ModeFlags(const CVelString& sMode) noexcept
{
    const std::string_view mode = sMode.View();
    std::int32_t nFlags = 0;
    for (std::size_t i = 0; i < mode.size(); ++i)
    {
        switch (mode[i])
        {
        case 'R':
            nFlags |= ModeRead;
            // The "+" is only looked at, not consumed; the next round skips it as an unknown
            // character. "R+" therefore gives 0x041, both read bits.
            if (i + 1 < mode.size() && mode[i + 1] == '+')
                nFlags |= ModeReadWrite;
            break;
        case 'W':
            nFlags |= ModeWrite;
            break;
        case 'C':
            nFlags |= ModeCreate;
            break;
        case 'N':
            nFlags |= ModeNew;
            break;
        case 'D':
            nFlags |= ModeDirectories;
            break;
        case 'A':
            nFlags |= ModeAppend;
            break;
        case 'I':
            nFlags |= ModeAsIs;
            break;
        case 'S':
            if (i + 1 < mode.size())
            {
                const char c = mode[i + 1];
                const std::int32_t nShare = c == 'r'   ? ModeShareRead
                                            : c == 'w' ? ModeShareWrite
                                            : c == 'd' ? ModeShareDelete
                                                       : 0;
                // The second letter is consumed only when it names a share mode. In "SR" the S
                // adds nothing and the R is still taken as the read letter.
                if (nShare != 0)
                {
                    nFlags |= nShare;
                    ++i;
                }
            }
            break;
        default:
            break;
        }
    }
    return nFlags;
}

CVelString CVelFile::ModeText(std::int32_t nFlags)
{
    std::string text;
    if (nFlags & ModeReadWrite)
        text += "R+";
    else if (nFlags & ModeRead)
        text += "R";
    const std::pair<std::int32_t, const char*> letters[] = {
        {ModeWrite, "W"},       {ModeAppend, "A"}, {ModeCreate, "C"},
        {ModeDirectories, "D"}, {ModeNew, "N"},    {ModeAsIs, "I"},
    };
    for (const auto& [nBit, pszLetter] : letters)
        if (nFlags & nBit)
            text += pszLetter;
    if (nFlags & (ModeShareRead | ModeShareWrite | ModeShareDelete))
    {
        text += "|";
        if (nFlags & ModeShareRead)
            text += "Sr";
        if (nFlags & ModeShareWrite)
            text += "Sw";
        if (nFlags & ModeShareDelete)
            text += "Sd";
    }
    return CVelString(text.data(), static_cast<std::int64_t>(text.size()));
}

bool CVelFile::Open(const CVelString& sPath, std::int32_t nFlags, const CVelString& sMode)
{
    // The old handle and the old error go first, so a failed Open leaves the object closed even if
    // it was open before.
    Close();
    Clear();
    if (sPath.IsEmpty())
        return false;
    return OpenChecked(sPath, nFlags, sMode);
}

bool CVelFile::OpenChecked(const CVelString& sPath, std::int32_t nExtra, const CVelString& sMode)
{
    const std::int32_t nFlags = ModeFlags(sMode) | nExtra;
    // Without R, W or A there is no access to ask for, so the call ends before it touches the file
    // system.
    if ((nFlags & kAccessBits) == 0)
        return false;
    // Paths keep their "/" here; the as-is letter changes nothing.
    const std::string path(sPath.View());

    if (nFlags & ModeNew)
    {
        // The probe has an empty mode text and no ModeNew, so it does not probe again. Its throw
        // flag is off, so a missing file, the wanted case, raises nothing.
        CVelFile probe(sPath, ModeRead | ModeShareRead | ModeShareWrite | ModeAsIs);
        if (probe.IsOpen())
        {
            const CVelString sMsg = Format("Create new file(\"%S\"), mode \"%S%S\": file exists",
                                           sPath, ModeText(nExtra), sMode);
            SetError(sMsg.CStr(), EEXIST);
            return false;
        }
    }
    if (nFlags & ModeDirectories)
    {
        const std::size_t slash = path.rfind('/');
        if (slash != std::string::npos && slash > 0)
            MakeDirectories(path.substr(0, slash));
    }

    const bool bAppend = (nFlags & ModeAppend) != 0;
    const bool bRead = (nFlags & ModeRead) != 0 || bAppend;
    const bool bWrite = (nFlags & (ModeWrite | ModeReadWrite)) != 0 || bAppend;
    const bool bCreate = (nFlags & (ModeCreate | ModeNew)) != 0;
    platform::Disposition disposition = platform::Disposition::OpenExisting;
    bool bTruncate = false;
    // Only a create request that writes without reading starts from an empty file: "WC" gives
    // CreateAlways and the later truncation, while "RWC" and "AC" give OpenAlways and keep the
    // content. Without C or N the file must already exist.
    if (bCreate && (nFlags & ModeWrite) && !(nFlags & ModeRead))
    {
        disposition = (nFlags & ModeNew) ? platform::Disposition::CreateNew
                                         : platform::Disposition::CreateAlways;
        bTruncate = !platform::IsNullDeviceName(path.data(), path.size());
    }
    else if (bCreate)
    {
        disposition = platform::Disposition::OpenAlways;
    }

    platform::FileHandle hFile = platform::kInvalidFile;
    bool bStd = false;
    bool bByteOrderMark = false;
    if (!Contains(sMode, "|notstdhandle"))
    {
        hFile = StdHandleOf(sPath);
        // A path that is no standard name leaves the handle invalid, which sends it to OpenFile
        // below.
        bStd = hFile != platform::kInvalidFile;
        bByteOrderMark = hFile == platform::kStdOutput && Contains(sMode, "+autofileformatinfo");
    }
    if (!bStd)
    {
        hFile = platform::OpenFile(path.c_str(), bRead, bWrite, disposition);
        if (hFile == platform::kInvalidFile && bAppend && (nFlags & ModeCreate))
            hFile = platform::OpenFile(path.c_str(), bRead, bWrite,
                                       platform::Disposition::CreateAlways);
    }
    if (hFile == platform::kInvalidFile)
    {
        // Read before the message is built, because the work done by Format and ModeText could
        // replace the thread's last error.
        const int nError = platform::GetLastError();
        const CVelString sMsg =
            Format("CreateFile(\"%S\"), mode \"%S%S\"", sPath, ModeText(nExtra), sMode);
        SetError(sMsg.CStr(), nError);
        return false;
    }

    Rec* pRec = PoolNew<Rec>(s_recPool, bStd, hFile);
    if (pRec == nullptr)
    {
        // No record owns the handle yet, so a file opened here must be closed by hand; a standard
        // stream is left alone.
        if (!bStd)
            platform::CloseFile(hFile);
        SetError("Bad implementation", 0);
        return false;
    }
    // From here on the open counts as done: a failed truncation, seek or mark does not turn the
    // result into false. With the throw flag set, the exception leaves the file open in this
    // object.
    m_pHandle = pRec;

    if (!bStd)
    {
        if (bTruncate)
        {
            Clear();
            if (!platform::SetEndOfFile(hFile))
                SetError("SetEndOfFile()", -1);
        }
        if (bAppend)
        {
            Clear();
            if (!platform::SetFilePointer(hFile, 0, platform::SeekFrom::End, nullptr))
                SetError("SetFilePointerEx()", -1);
        }
    }
    if (bByteOrderMark)
    {
        std::int64_t nPos = 0;
        Clear();
        // Moving by 0 from the current position only asks where the stream stands. The mark is
        // written at position 0 alone, so it cannot land in the middle of earlier output.
        if (!platform::SetFilePointer(hFile, 0, platform::SeekFrom::Current, &nPos))
            SetError("SetFilePointerEx()", 0);
        else if (nPos == 0)
        {
            Clear();
            const std::size_t size = static_cast<std::size_t>(g_sBomUtf8.Length());
            if (platform::WriteFile(hFile, g_sBomUtf8.CStr(), size) < size)
                SetError("WriteFile()", -1);
        }
    }
    if ((nFlags & (ModeRead | ModeAppend)) &&
        (Contains(sMode, "+convert_to_ansi") || Contains(sMode, "+convert_to_utf8")))
        SkipByteOrderMark();
    return true;
}

bool CVelFile::SkipByteOrderMark()
{
    const platform::FileHandle hFile = Handle();
    std::int64_t nPos = 0;
    Clear();
    if (!platform::SetFilePointer(hFile, 0, platform::SeekFrom::Current, &nPos))
    {
        SetError("SetFilePointerEx()", 0);
        return false;
    }
    Clear();
    if (!platform::SetFilePointer(hFile, 0, platform::SeekFrom::Begin, nullptr))
    {
        SetError("SetFilePointerEx()", -1);
        return false;
    }
    // Three bytes are enough for the longest mark, the UTF-8 one. A file just opened for reading
    // stands at 0 and moves to 3 past such a mark; a 100-byte file opened for appending stands at
    // 100 and goes back there, mark or not.
    const CVelString sHead = Read(3);
    for (const CVelString* pMark : {&g_sBomUtf8, &g_sBomUtf16LE, &g_sBomUtf16BE})
    {
        if (sHead.StartsWith(*pMark))
        {
            if (nPos == 0)
                nPos = pMark->Length();
            break;
        }
    }
    Clear();
    if (!platform::SetFilePointer(hFile, nPos, platform::SeekFrom::Begin, nullptr))
    {
        SetError("SetFilePointerEx()", -1);
        return false;
    }
    return true;
}

CVelString CVelFile::Read(std::int64_t nMax)
{
    try
    {
        CVelGrowBuffer buffer(static_cast<std::uint64_t>(kChunk), CVelGrowBuffer::ThrowOnFailure);
        if (m_pHandle == nullptr)
        {
            SetError("Bad implementation", 0);
            return CVelString();
        }
        std::int64_t nRead = 0;
        while (nRead < nMax)
        {
            // Asking in chunks keeps a large nMax from reserving memory the file may not fill. For
            // 100000 bytes the requests are 65536 and then 34464; a chunk that comes back short
            // ends the loop.
            const std::int64_t nAsk = std::min(nMax - nRead, kChunk);
            buffer.Grow(static_cast<std::uint64_t>(nAsk));
            Clear();
            const std::int64_t nGot =
                platform::ReadFile(m_pHandle->hFile, buffer.End(), static_cast<std::size_t>(nAsk));
            if (nGot < 0)
            {
                // Without the throw flag, the bytes of the earlier chunks are still returned, so a
                // caller must look at the last error to tell this from the end of the file.
                SetError("ReadFile()", -1);
                break;
            }
            buffer.Commit(static_cast<std::uint64_t>(nGot));
            nRead += nGot;
            if (nGot < nAsk)
                break;
        }
        return buffer.ToString();
    }
    catch (const XTOOLastError&)
    {
        // Lets an error thrown by SetError above pass unchanged; the handler below would replace
        // it with "Alloc error".
        throw;
    }
    catch (...)
    {
        SetError("Alloc error", 0);
        return CVelString();
    }
}

void CVelFile::Write(const CVelString& s)
{
    if (m_pHandle == nullptr)
    {
        SetError("Bad implementation", 0);
        return;
    }
    // Returns before Clear, so writing an empty string leaves an earlier error in place.
    if (s.IsEmpty())
        return;
    Clear();
    const auto size = static_cast<std::size_t>(s.Length());
    // A short count is a failure too, even though part of the text may already be in the file.
    if (platform::WriteFile(m_pHandle->hFile, s.CStr(), size) < size)
        SetError("WriteFile()", -1);
}
