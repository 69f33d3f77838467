// The command line of a Command Execution task with its record values
// quoted for the program that reads them.
#pragma once

#include <string>
#include <vector>

#include "TECommon.h"
#include "vlt/types.h"

enum class CommandQuoting {
  kQuoted,         // strOut holds the line to start
  kRecordProgram,  // a record value stands in the program's name
  kUnquotable,     // a record value stands where it cannot be kept one argument
};

// strLine: the expanded ExecCmd, a blank and the expanded CmdLine; aSpans:
// the parts of it that record values produced, in order. The rest of the line
// is read as a POSIX shell command when its program is the platform's command
// interpreter (vlt::IsCommandInterpreter) or has the file name of pszComspec
// (null: none). Nothing is written to strOut unless kQuoted.
CommandQuoting QuoteRecordValues(const std::u16string& strLine,
                                 const std::vector<CTokenSpans::Span>& aSpans, LPCWSTR pszComspec,
                                 std::u16string& strOut);
