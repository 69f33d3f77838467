// Small conversions of the service core: numbers as text, byte order and
// calendar arithmetic.
#pragma once

#include <chrono>
#include <string_view>

#include "vlt/types.h"

// Decimal text of nValue; "0x" and 8 upper-case hexadecimal digits of
// dwValue. 12 units suffice for either in pszBuffer; without one the text goes
// into the next of ten buffers of the calling thread, valid for its next nine
// calls of either.
LPWSTR IntToText(LONG nValue, LPWSTR pszBuffer = nullptr);
LPWSTR DwordToHexText(DWORD dwValue, LPWSTR pszBuffer = nullptr);
// A parameter's number as atoi reads one: leading blanks, an optional sign,
// the decimal digits up to the first other character; no digits read as 0.
// A value beyond the signed 32-bit range reads as the nearest limit.
LONG ReadDecimal(std::u16string_view text);
// Reverses the order of cb bytes in place; returns pb.
BYTE* ReverseBytes(BYTE* pb, int cb);
// A calendar time moved by a span, which may be negative.
std::chrono::sys_seconds AddSpan(std::chrono::sys_seconds tm, std::chrono::seconds span);
