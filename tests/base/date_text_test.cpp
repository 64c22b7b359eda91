/*
 * Pins the date texts of each layout, both from DateText directly and through the formatter's %t
 * and %T conversions. The tests run on a fixture that sets the zone to UTC, because the expected
 * hours would otherwise depend on the machine.
 */
#include "base/DateText.h"
#include "base/Format.h"

#include <gtest/gtest.h>

#include "UtcTimeZone.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace
{
// 2024-03-05 14:07:09 UTC.
constexpr std::int64_t g_tSample = 1709647629;

using DateTextTest = UtcTimeZone;

TEST_F(DateTextTest, LayoutsGiveTheirTexts)
{
    struct Case
    {
        int nLayout;
        const char* pszExpected;
    };
    // The low byte picks the date style and the 0x100 bit puts the time first. Styles 0, 1 and 2
    // differ only in the day: padded with a space, not padded, padded with a zero.
    const Case cases[] = {
        {0, " 5.03.2024 14:07:09"},
        {0x100, "14:07:09  5.03.2024"},
        {2, "05.03.2024 14:07:09"},
        {0x100 + 2, "14:07:09 05.03.2024"},
        {'-', "2024-03-05 14:07:09"},
        {0x100 + '-', "14:07:09 2024-03-05"},
        {'S', "2024-03-05 14:07:09"},
        {0x100 + 'S', "14:07:09 2024-03-05"},
        {'/', "2024/03/05 14:07:09"},
        {0x100 + '/', "14:07:09 2024/03/05"},
        {1, "5.03.2024 14:07:09"},
        {0x100 + 1, "14:07:09 5.03.2024"},
        // Only the low byte picks the style.
        {0x200 + '-', "2024-03-05 14:07:09"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.nLayout);
        EXPECT_EQ(DateText(g_tSample, c.nLayout).View(), c.pszExpected);
    }
}

TEST_F(DateTextTest, TimesBeforeTheEpochAndTwoDigitDaysConvert)
{
    EXPECT_EQ(DateText(-1, 0).View(), "31.12.1969 23:59:59");
    EXPECT_EQ(DateText(0, '/').View(), "1970/01/01 00:00:00");
}

TEST_F(DateTextTest, UnconvertibleTimeGivesTheErrorText)
{
    // The years these extremes would need do not fit the int year of a struct tm, so the
    // conversion has to fail.
    for (const std::int64_t t :
         {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()})
        EXPECT_EQ(DateText(t, 0).View(), "localtime() error, error getting time");
}

TEST_F(DateTextTest, FormatterTimeConversionsUseTheLayouts)
{
    EXPECT_EQ(Format("[%t]", g_tSample).View(), "[ 5.03.2024 14:07:09]");
    // %T takes the layout as a second argument after the time, while %t uses layout 0.
    EXPECT_EQ(Format("[%T]", g_tSample, 0x100 + '/').View(), "[14:07:09 2024/03/05]");
    // Character-counted: a precision keeps the last characters, "-" the first.
    EXPECT_EQ(Format("[%.8T]", g_tSample, '-').View(), "[14:07:09]");
    EXPECT_EQ(Format("[%-.10T]", g_tSample, '-').View(), "[2024-03-05]");
    // The text has 19 characters, so width 21 adds two spaces before the one that already pads the
    // day.
    EXPECT_EQ(Format("[%21t]", g_tSample).View(), "[   5.03.2024 14:07:09]");
}
} // namespace
