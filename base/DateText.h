#pragma once
#include "base/CVelString.h"

#include <cstdint>

// Local date and time text of tTime (seconds since 1970-01-01 UTC). The low
// byte of nLayout picks the date style, 0x100 puts the time first:
//   0      " 5.03.2024 14:07:09"   (day padded with a space)
//   2      "05.03.2024 14:07:09"
//   45, 83 "2024-03-05 14:07:09"   ('-' or 'S')
//   47     "2024/03/05 14:07:09"   ('/')
//   other  "5.03.2024 14:07:09"
// A time the C library cannot convert gives "localtime() error, error getting time".
CVelString DateText(std::int64_t tTime, int nLayout);
