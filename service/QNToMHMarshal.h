// The marshaller of IQNToMH: how OnInitialize and OnReceive cross from the
// message server's process to the service. Linking the object library
// `qntomhps` publishes it (vlt/commarshal.h); these are its encoder and
// decoder, shared by the proxy, the stub and the fuzz target.
//
// OnInitialize (slot 3): the two strings. Results: the HRESULT.
// OnReceive (slot 4): the 16-bit count, then each record's fields in the
// structure's order (dwlTime, sGMTOffset, ulMsgType, dwPID, dwTID, the six
// strings, ulLine, pszMsg), strings as vlt/commarshal.h encodes them.
// Results: the HRESULT and the count the handler took.
#pragma once

#include <vector>

#include "MessageHandler.h"
#include "vlt/commarshal.h"

inline constexpr ULONG kOnInitializeSlot = 3;
inline constexpr ULONG kOnReceiveSlot = 4;

void EncodeOnReceive(vlt::com::MessageWriter& args, USHORT usCount, const tagQN_LOG_MESSAGE* plms);

// Rebuilds the records as one contiguous array whose strings point into the
// message (valid while it is). False for a malformed message.
bool DecodeOnReceive(vlt::com::MessageReader& args, USHORT* pusCount,
                     std::vector<tagQN_LOG_MESSAGE>* records);
