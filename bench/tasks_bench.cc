// Command Execution's cost per record: a batch delivered through OnReceive
// to a task that starts a trivial command for each record, against the
// platform's bare start of the same command line. Goal: within 10% of the
// bare start.
//
// Neither waits for its processes, as the task does not; both close the
// handles at once, and the platform reaps what ends.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Tasks.h"
#include "record_batch.h"
#include "vlt/handle.h"
#include "vlt/process.h"
#include "vlt/text.h"

namespace {

constexpr WCHAR kMessage[] = u"Disk full on C:";
constexpr USHORT kBatch = 16;

// The line the task forms for the message: the interpreter, /C and the
// command with the message quoted as one word.
std::u16string CommandLine() {
  return u"\"" + vlt::Utf8ToUtf16(std::getenv("COMSPEC")) + u"\" /C true " +
         vlt::QuoteShellValue(kMessage);
}

void BM_BareProcessStart(benchmark::State& state) {
  const std::u16string strLine = CommandLine();
  for (auto _ : state) {
    for (USHORT i = 0; i < kBatch; ++i) {
      std::u16string strCommand = strLine;
      STARTUPINFOW si = {};
      si.cb = sizeof si;
      PROCESS_INFORMATION pi = {};
      if (!CreateProcessW(nullptr, strCommand.data(), nullptr, nullptr, FALSE,
                          CREATE_DEFAULT_ERROR_MODE, nullptr, nullptr, &si, &pi))
        return state.SkipWithError("CreateProcess failed");
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BareProcessStart)->UseRealTime();

void BM_CommandTaskOnReceive(benchmark::State& state) {
  if (!InitCommandType()) return state.SkipWithError("no defaults");
  CCommandTask* pTask = new CCommandTask(u"Bench");
  pTask->m_vars.AddToken(u"CmdLine", u"true $LMMSG:@$", TRUE);
  g_globals.m_aptrTasks.push_back(pTask);

  std::u16string strMessage = kMessage, strText = u"text";
  std::vector<tagQN_LOG_MESSAGE> alm = RecordBatch(kBatch, strMessage.data(), strText.data());
  CTorvik* pHandler = new CComObject<CTorvik>;
  pHandler->AddRef();
  if (pHandler->OnInitialize(u"Bench", u"Command Execution\\Bench") != S_OK)
    return state.SkipWithError("not bound");
  for (auto _ : state) {
    USHORT usCount = kBatch;
    if (pHandler->OnReceive(&usCount, alm.data()) != S_OK || usCount != kBatch)
      return state.SkipWithError("not handled");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  pHandler->Release();
  g_globals.m_aptrTasks.DeleteAll();
}
BENCHMARK(BM_CommandTaskOnReceive)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
