// The identities of the test handler (test_handler.cc), a local server of
// IQNToMH objects run as a service, for the message server's tests.
#pragma once

#include "vlt/com.h"

// {3C1F8A52-7D0E-4B69-A1F3-5E2B9C7D4A01}
DEFINE_GUID(CLSID_TestHandler, 0x3C1F8A52, 0x7D0E, 0x4B69, 0xA1, 0xF3, 0x5E, 0x2B, 0x9C, 0x7D, 0x4A,
            0x01);
// {3C1F8A52-7D0E-4B69-A1F3-5E2B9C7D4A02}
DEFINE_GUID(APPID_TestHandler, 0x3C1F8A52, 0x7D0E, 0x4B69, 0xA1, 0xF3, 0x5E, 0x2B, 0x9C, 0x7D, 0x4A,
            0x02);

inline constexpr WCHAR kTestHandlerProgId[] = u"QNServerTest.Handler";
inline constexpr WCHAR kTestHandlerService[] = u"QN Test Handler";
// Set once: objects bound with the init string "hold" take records from then on.
inline constexpr WCHAR kTestHandlerRelease[] = u"Global\\QNTestHandlerRelease";
