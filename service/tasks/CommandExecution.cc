// Command Execution: one process per record, started from ExecCmd and
// CmdLine, its record values quoted (CommandLine.h).
#include <iterator>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Tasks.h"
#include "vlt/handle.h"
#include "vlt/process.h"

namespace {

constexpr WCHAR THIS_FILE[] = u"Tasks";

using Span = CTokenSpans::Span;

}  // namespace

BOOL InitCommandType() {
  // The interpreter named by COMSPEC, quoted, with its switch that runs the
  // rest of the line.
  static constexpr CTaskDefault kDefaults[] = {
      {u"ExecCmd", u"^\"$COMSPEC$^\" /C"},
      {u"CmdLine", u""},
  };
  return InitTaskType(TB_CE, u"Command Execution", kDefaults, std::size(kDefaults));
}

void CCommandTask::DoTask(CLogVariableSet& vsRecord) {
  LogThroughDefaults(THIS_FILE, __LINE__, MT_INFO, u"Building exec command.");
  std::u16string strExecCmd;
  CTokenSpans execSpans(vsRecord);
  if (!vsRecord.ExpandTokens(THIS_FILE, __LINE__, strExecCmd, u"$ExecCmd$", &execSpans)) return;
  LogThroughDefaults(THIS_FILE, __LINE__, MT_INFO, u"Building command line.");
  std::u16string strCmdLine;
  CTokenSpans cmdSpans(vsRecord);
  if (!vsRecord.ExpandTokens(THIS_FILE, __LINE__, strCmdLine, u"$CmdLine$", &cmdSpans)) return;
  LogThroughDefaults(THIS_FILE, __LINE__, MT_INFO,
                     u"Executing: exec command=<%s> command line=<%s>.", strExecCmd.c_str(),
                     strCmdLine.c_str());

  // The blank stands there also when the command line is empty.
  const std::u16string strLine = strExecCmd + u" " + strCmdLine;
  std::vector<Span> aSpans = execSpans.Spans();
  for (Span span : cmdSpans.Spans()) {
    span.nStart += strExecCmd.size() + 1;
    aSpans.push_back(span);
  }

  // The interpreter as the configuration names it; the record cannot.
  LPCWSTR pszComspec = m_vars.GetToken(THIS_FILE, __LINE__, MT_OPTIONAL, u"COMSPEC");
  std::u16string strCommand;
  switch (QuoteRecordValues(strLine, aSpans, pszComspec, strCommand)) {
    case CommandQuoting::kQuoted:
      break;
    case CommandQuoting::kRecordProgram:
      ReportError(THIS_FILE, __LINE__, MT_CONFIG_ERROR, 1001,
                  u"The program of a command line must not come from the record: <%s>",
                  strLine.c_str());
      return;
    case CommandQuoting::kUnquotable:
      ReportError(THIS_FILE, __LINE__, MT_CONFIG_ERROR, 1002,
                  u"A record value cannot be kept one argument where it stands: <%s>",
                  strLine.c_str());
      return;
  }

  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(nullptr, strCommand.data(), nullptr, nullptr, FALSE,
                      CREATE_DEFAULT_ERROR_MODE, nullptr, nullptr, &si, &pi)) {
    ReportError(THIS_FILE, __LINE__, MT_ERROR, 1000, u"Process creation failed: <%s>",
                strCommand.c_str());
    return;
  }
  // The command is left to itself.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}
