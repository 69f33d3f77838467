// File Interception: each definition serves one named pipe on a thread of
// its own. Every line a client writes (ended by CR LF) becomes a generated
// record with the tokens Connection, Line and Text, and text left without a
// line end when the client disconnects one more.
#pragma once

#include <mutex>
#include <thread>

#include "Events.h"
#include "vlt/types.h"

class CFileEventDef : public CEventDefImpl<kFileInterception> {
 public:
  explicit CFileEventDef(LPCWSTR pszName) : CEventDefImpl(pszName) {}
  // Ends the pipe thread and waits for it: its wait for a client or its read
  // is cancelled, a line begun is still generated.
  ~CFileEventDef() override;

  // Starts the pipe thread; FALSE (reported) when it cannot be created.
  BOOL Start() override;

 private:
  // The pipe thread: serves the pipe one client at a time until a pipe
  // error or the definition's end. Returns the thread's exit code, 0.
  static UINT ThreadProc(CFileEventDef* pEventDef);

  // The pipe of the thread, where the destructor can cancel it.
  void PublishPipe(HANDLE hPipe);
  void WithdrawPipe();
  BOOL IsStopping();

  std::thread m_thread;
  std::mutex m_mutexPipe;  // guards the two below
  HANDLE m_hPipe = nullptr;
  bool m_bStopping = false;
};
