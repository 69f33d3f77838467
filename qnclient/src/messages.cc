// The library's internal message table: formats of its own records and the
// fixed texts of its reports.
#include "faults.h"

const LPCWSTR g_apszInternalMessagesW[QN_INTERNAL_MESSAGES] = {
    u"",
    u"Entering scope: %s",
    u"Leaving scope: %s",
    u"Unknown Windows error.",
    u"This operating system is not supported.",
    u"Unknown process name",
    u"Unknown module name",
    u"API",
    u"",
    u"Access violation in QNSetComponent, pcp 0x%X, pszName / ulNameStringId 0x%X, pszKey 0x%X.",
    u"Access violation in QNSetContext, pcx 0x%X, pszName / ulNameStringId 0x%X.",
    u"Request for thread default component or context was not satisfied.  Too many concurrent "
    u"threads.",
    u"Request for thread default component or context was not satisfied.  DuplicateHandle "
    u"failed.",
    u"Invalid option %d specified to QNSetDefaultComponent / QNSetDefaultContext.",
    u"QNSetComponent / QNSetContext called with target pointer NULL.",
    u"Unable to load resource string.",
};

// These are the ANSI copies that QNInternalText returns for one-byte characters. Only indexes 0 to
// 4 are valid, and each must match the UTF-16 entry with the same index.
const LPCSTR g_apszInternalMessagesA[5] = {
    "",
    "Entering scope: %s",
    "Leaving scope: %s",
    "Unknown Windows error.",
    "This operating system is not supported.",
};
