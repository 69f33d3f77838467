// Command Execution: one process per record, started from ExecCmd and
// CmdLine.
#include <iterator>

#include "Tasks.h"

BOOL InitCommandType() {
  // The interpreter named by COMSPEC, quoted, with its switch that runs the
  // rest of the line.
  static constexpr CTaskDefault kDefaults[] = {
      {u"ExecCmd", u"^\"$COMSPEC$^\" /C"},
      {u"CmdLine", u""},
  };
  return InitTaskType(TB_CE, u"Command Execution", kDefaults, std::size(kDefaults));
}
