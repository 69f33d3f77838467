// The statement and connect string of an SQL Execution task with its record
// values kept data, the masking of passwords, and the error texts of a
// failed call.
#pragma once

#include <string>
#include <vector>

#include "ConnectString.h"
#include "Odbc.h"
#include "TECommon.h"
#include "vlt/types.h"

// strCommand: the expanded SQLCmd; aSpans: the parts of it that record values
// produced, in order. On success strStatement holds the command with a
// parameter marker in place of each value (of the whole quoted literal where
// the configuration enclosed the reference in single quotes) and astrValues
// the values in marker order. FALSE where a value stands inside other
// configured text of a literal, a quoted name or a comment, where no marker
// can take its place.
BOOL BindRecordValues(const std::u16string& strCommand,
                      const std::vector<CTokenSpans::Span>& aSpans, std::u16string& strStatement,
                      std::vector<std::u16string>& astrValues);

// strConnect: the expanded ConnectStr; aSpans: the parts of it that record
// values produced. TRUE when each of them lies within one attribute value,
// holds none of the characters that end or brace a value, leaves the
// attributes those of the configured text, and lies in no attribute that
// names a driver library or a file of the driver manager.
BOOL RecordValuesKeepAttributes(const std::u16string& strConnect,
                                const std::vector<CTokenSpans::Span>& aSpans);

// The error and ODBC error texts of a database exception: per error record
// its message without the leading bracketed origin parts; its state, native
// code and those parts.
void DescribeDiagnostics(const std::vector<COdbcDiagnostic>& aDiags, std::u16string& strError,
                         std::u16string& strOdbcError);
