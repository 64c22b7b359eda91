#pragma once
#include "base/CVelUnivHash.h"

#include <cstdint>
#include <span>

// Names of socket-library error codes ("WSAECONNRESET" for 10054), as the
// Winsock interface numbers them. When a code occurs in several rows, the
// first row wins.
class CVelWinsockNames
{
public:
    struct Row
    {
        std::int32_t nCode;
        const char* pszName;
    };

    explicit CVelWinsockNames(std::span<const Row> rows) noexcept;
    CVelWinsockNames(const CVelWinsockNames&) = delete;
    CVelWinsockNames& operator=(const CVelWinsockNames&) = delete;

    // The code's name, or null when it has none.
    const char* Find(std::int32_t nCode) const noexcept;

    // The table of every Winsock error name; built on first use, kept until exit.
    static const CVelWinsockNames& Instance() noexcept;
    // Its rows, in list order.
    static std::span<const Row> WinsockRows() noexcept;

private:
    CVelUnivHash<std::int32_t, const char*> m_names{97};
};
