// One log record as the message server delivers it to handler objects.
#pragma once

#include "vlt/types.h"

struct tagQN_LOG_MESSAGE {
  ULONGLONG dwlTime;  // FILETIME, UTC
  SHORT sGMTOffset;   // minutes to add to dwlTime for the local time at the source
  ULONG ulMsgType;
  DWORD dwPID;
  DWORD dwTID;
  LPWSTR pszComponent;  // strings may be null (read as empty)
  LPWSTR pszContext;
  LPWSTR pszMachine;
  LPWSTR pszProcess;
  LPWSTR pszModule;
  LPWSTR pszFile;
  ULONG ulLine;
  LPWSTR pszMsg;
};
using QN_LOG_MESSAGE = tagQN_LOG_MESSAGE;
