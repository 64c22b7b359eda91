/*
 * Breaks a time down into local calendar fields, then formats them in one of five date styles,
 * each with the date or the time first. A failed conversion returns the error text before any
 * field is used.
 */
#include "base/DateText.h"

#include "base/CVelString.h"
#include "base/Format.h"
#include "base/StringConstants.h"

#include <ctime>
#include <limits>

CVelString DateText(std::int64_t tTime, int nLayout)
{
    const auto t = static_cast<std::time_t>(tTime);
    // localtime_r fills this local struct and not a shared static one, so concurrent calls do not
    // overwrite each other's fields.
    std::tm tmLocal{};
    // A year that does not fit the 32-bit conversions counts as unconvertible.
    if (!localtime_r(&t, &tmLocal) || tmLocal.tm_year > std::numeric_limits<int>::max() - 1900)
        return g_sLocaltimeError;
    const int nDay = tmLocal.tm_mday;
    // tm_mon runs from 0 to 11, so March arrives as 2 and becomes 3.
    const int nMonth = tmLocal.tm_mon + 1;
    const int nYear = tmLocal.tm_year + 1900;
    const int nHour = tmLocal.tm_hour;
    const int nMinute = tmLocal.tm_min;
    const int nSecond = tmLocal.tm_sec;
    const bool bTimeFirst = (nLayout & 0x100) != 0;

    // The order flag lies outside the low byte and does not disturb the style: 0x12D is 0x100 plus
    // '-' (0x2D), giving the time followed by a dashed date. Bits above 0x100 are ignored.
    switch (nLayout & 0xFF)
    {
    case 0:
        return bTimeFirst ? Format("%02d:%02d:%02d %2d.%02d.%d", nHour, nMinute, nSecond, nDay,
                                   nMonth, nYear)
                          : Format("%2d.%02d.%d %02d:%02d:%02d", nDay, nMonth, nYear, nHour,
                                   nMinute, nSecond);
    case 2:
        return bTimeFirst ? Format("%02d:%02d:%02d %02d.%02d.%d", nHour, nMinute, nSecond, nDay,
                                   nMonth, nYear)
                          : Format("%02d.%02d.%d %02d:%02d:%02d", nDay, nMonth, nYear, nHour,
                                   nMinute, nSecond);
    case '-':
    case 'S':
        return bTimeFirst ? Format("%02d:%02d:%02d %04d-%02d-%02d", nHour, nMinute, nSecond, nYear,
                                   nMonth, nDay)
                          : Format("%04d-%02d-%02d %02d:%02d:%02d", nYear, nMonth, nDay, nHour,
                                   nMinute, nSecond);
    case '/':
        return bTimeFirst ? Format("%02d:%02d:%02d %04d/%02d/%02d", nHour, nMinute, nSecond, nYear,
                                   nMonth, nDay)
                          : Format("%04d/%02d/%02d %02d:%02d:%02d", nYear, nMonth, nDay, nHour,
                                   nMinute, nSecond);
    // Any other low byte, such as 1, lands here; only the day loses its padding, the month keeps
    // two digits.
    default:
        return bTimeFirst ? Format("%02d:%02d:%02d %d.%02d.%d", nHour, nMinute, nSecond, nDay,
                                   nMonth, nYear)
                          : Format("%d.%02d.%d %02d:%02d:%02d", nDay, nMonth, nYear, nHour, nMinute,
                                   nSecond);
    }
}
