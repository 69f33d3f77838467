// The service core's cost per delivered record: the record turned into the
// tokens of a record set, then a message template expanded on it, as a task
// does for every record. The chain is a task's (record set, task set, type
// base set, environment); the logging library is attached and the debug
// switch is off, as in production. Goal: 400,000 records per second on one
// core.
#include <benchmark/benchmark.h>

#include <string>

#include "Globals.h"
#include "tqbench.h"
#include "vlt/time.h"

namespace {

TQ_BENCH_MACHINE();

constexpr WCHAR THIS_FILE[] = u"Bench";
constexpr WCHAR kTemplate[] = u"$LMPROC$ ($LMPID$) at $LMGMT$: $LMMSG:@$";

void BM_TokenizeAndExpand(benchmark::State& state) {
  if (!QNInitialize()) return state.SkipWithError("the logging library is not attached");
  if (IsDebugEnabled()) return state.SkipWithError("the debug switch is on");

  CVariableSet base(u"TB_CE", nullptr);
  base.AddToken(u"CommandLine", u"$COMSPEC$ /C echo $LMMSG:@$", FALSE);
  CVariableSet task(u"T_CE", &base);
  task.AddToken(u"TaskName", u"Notify", TRUE);

  std::u16string strComponent = u"VLT.APP.Storage";
  std::u16string strContext = u"Monitor.check\\Disk<C>.poll";
  std::u16string strMachine = u"FILESERVER01";
  std::u16string strProcess = u"C:\\Program Files\\Storage\\monitor.exe";
  std::u16string strModule = u"C:\\Program Files\\Storage\\diskcheck.dll";
  std::u16string strFile = u"diskcheck.cpp";
  std::u16string strMsg = u"Disk C: is 95% full, 1204 MB left on the volume";
  tagQN_LOG_MESSAGE lm = {};
  lm.dwlTime = vlt::Now();
  lm.sGMTOffset = -60;
  lm.ulMsgType = 0x10;
  lm.dwPID = 4312;
  lm.dwTID = 5120;
  lm.pszComponent = strComponent.data();
  lm.pszContext = strContext.data();
  lm.pszMachine = strMachine.data();
  lm.pszProcess = strProcess.data();
  lm.pszModule = strModule.data();
  lm.pszFile = strFile.data();
  lm.ulLine = 211;
  lm.pszMsg = strMsg.data();

  for (auto _ : state) {
    CLogVariableSet vs(u"LM", &task);
    vs.TokenizeLogMessage(THIS_FILE, __LINE__, lm, nullptr);
    std::u16string strOut;
    if (!vs.ExpandTokens(THIS_FILE, __LINE__, strOut, kTemplate))
      return state.SkipWithError("the template did not expand");
    benchmark::DoNotOptimize(strOut.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["records_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TokenizeAndExpand);

}  // namespace

BENCHMARK_MAIN();
