// A batch of delivered records, for the task benchmarks.
#pragma once

#include <vector>

#include "qnlogmessage.h"

// nCount records with the message pszMsg and pszText in every other text
// field; the strings are borrowed.
inline std::vector<tagQN_LOG_MESSAGE> RecordBatch(USHORT nCount, LPWSTR pszMsg, LPWSTR pszText) {
  std::vector<tagQN_LOG_MESSAGE> alm(nCount);
  for (tagQN_LOG_MESSAGE& lm : alm) {
    lm.dwlTime = 126485345895000000ULL;
    lm.ulMsgType = 0x4;
    lm.pszComponent = lm.pszContext = lm.pszMachine = lm.pszProcess = lm.pszModule = lm.pszFile =
        pszText;
    lm.pszMsg = pszMsg;
  }
  return alm;
}
