#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

// Local time is UTC while a test runs, so that date texts are fixed; the
// process's own zone comes back afterwards.
class UtcTimeZone : public testing::Test
{
protected:
    void SetUp() override
    {
        if (const char* pszTz = std::getenv("TZ"))
            m_oldTz = pszTz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override
    {
        if (m_oldTz)
            setenv("TZ", m_oldTz->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> m_oldTz;
};
