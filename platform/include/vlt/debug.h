// The debug output: where OutputDebugString sends its text.
//
// Standard error, or the file that the setting VLT_DEBUG_OUTPUT names (opened
// for each call, created when missing, appended to). Each call's text goes
// out in one write, so the lines of concurrent threads and processes do not
// mix. The text is
// written as it is given, with no line end added. The calls never fail
// visibly and leave the last error as it was.
#pragma once

#include "vlt/types.h"

// A null string writes nothing. The W form writes its text as UTF-8.
void OutputDebugStringA(LPCSTR lpOutputString);
void OutputDebugStringW(LPCWSTR lpOutputString);
