// The message server's entries in the NT event log, under the source
// "Quillon". Event ids in the Windows layout: the severity in the top two
// bits, the server's own numbers from 1000 on.
#pragma once

#include <string>

#include "vlt/types.h"

enum class QNServerEvent : DWORD {
  kStarted = 0x400003E8,         // 1000 information: started, with its routes
  kStopped = 0x400003E9,         // 1001 information: stopped
  kBufferNotice = 0x8000044C,    // 1100 warning: the buffer's reset reason, counters, damage
  kRouteLeftOff = 0xC00004B0,    // 1200 error: a route that cannot run
  kHandlerLost = 0x800004B1,     // 1201 warning: a handler cannot be reached or bound
  kRecordsDropped = 0x800004B2,  // 1202 warning: a full route queue dropped records
  kHandlerBack = 0x400004B3,     // 1203 information: a handler takes records again
  kRecordsLost = 0xC00004B4,     // 1204 error: records not delivered when stopping
  kServerFailed = 0xC00004B5,    // 1205 error: the server cannot run
  kNormalPriority = 0x800004B6,  // 1206 warning: the buffer is read at a normal priority
  kReaderBeside = 0x800004B7,    // 1207 warning: a qndump --follow kept the buffer
};

// Writes one entry with TEXT as its one insertion string. Never fails
// towards the caller; an entry that cannot be written goes to standard error.
void QNReportEvent(QNServerEvent event, const std::u16string& text);

// "0x80010108 (text of the code)" for an HRESULT.
std::u16string QNResultText(HRESULT hr);
