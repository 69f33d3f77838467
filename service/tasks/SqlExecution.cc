// SQL Execution: one connection and one executed statement per record, its
// record values bound as parameters (SqlText.h).
#include <string>
#include <vector>

#include "Odbc.h"
#include "SqlText.h"
#include "Tasks.h"
#include "vlt/text.h"

namespace {

constexpr WCHAR THIS_FILE[] = u"Tasks";
constexpr int kLoginTimeoutSeconds = 15;
constexpr int kQueryTimeoutSeconds = 15;

// Keeps the order of the values, so the value at index i still belongs to the i-th parameter
// marker that BindRecordValues put into the statement.
std::vector<std::string> Utf8(const std::vector<std::u16string>& astrValues) {
  std::vector<std::string> astrOut;
  astrOut.reserve(astrValues.size());
  for (const std::u16string& strValue : astrValues) astrOut.push_back(vlt::Utf16ToUtf8(strValue));
  return astrOut;
}

}  // namespace

BOOL InitSqlType() { return InitTaskType(TB_SE, u"SQL Execution", nullptr, 0); }

void CSqlTask::DoTask(CLogVariableSet& vsRecord) {
  LogThroughDefaults(THIS_FILE, __LINE__, MT_INFO, u"Building SQL connect string.");
  std::u16string strConnect;
  CTokenSpans connectSpans(vsRecord);
  // connectSpans records where record values landed in strConnect; a failed expansion ends the
  // record without a further report from this method.
  if (!vsRecord.ExpandTokens(THIS_FILE, __LINE__, strConnect, u"$ConnectStr$", &connectSpans))
    return;
  LogThroughDefaults(THIS_FILE, __LINE__, MT_INFO, u"Building SQL command.");
  std::u16string strCommand;
  CTokenSpans commandSpans(vsRecord);
  if (!vsRecord.ExpandTokens(THIS_FILE, __LINE__, strCommand, u"$SQLCmd$", &commandSpans)) return;
  // Only this masked copy appears in logs and error texts; the unmasked strConnect is what Open
  // receives.
  const std::u16string strShownConnect = MaskPasswords(strConnect);
  LogThroughDefaults(THIS_FILE, __LINE__, MT_INFO,
                     u"Executing: connect string:<%s> SQL command:<%s>.", strShownConnect.c_str(),
                     strCommand.c_str());

  // Checked before any connection opens, so a value that would add or split an attribute, or sit
  // in an attribute naming a driver or file, never reaches the driver manager.
  if (!RecordValuesKeepAttributes(strConnect, connectSpans.Spans())) {
    ReportError(THIS_FILE, __LINE__, MT_CONFIG_ERROR, 1051,
                u"A record value cannot stand as one attribute value of the connect string: <%s>",
                strShownConnect.c_str());
    return;
  }
  std::u16string strStatement;
  std::vector<std::u16string> astrValues;
  // On failure strStatement and astrValues are left untouched, and the report shows the expanded
  // command with the values in it.
  if (!BindRecordValues(strCommand, commandSpans.Spans(), strStatement, astrValues)) {
    ReportError(THIS_FILE, __LINE__, MT_CONFIG_ERROR, 1052,
                u"A record value cannot be bound as a parameter where it stands: <%s>",
                strCommand.c_str());
    return;
  }

  // Open and Execute append to this one list; the inner block destroys the connection before the
  // diagnostics are described and reported.
  std::vector<COdbcDiagnostic> aDiags;
  {
    COdbcConnection connection;
    // Execute runs only after Open succeeds, and both succeeding ends the record with nothing
    // reported; if Open fails, aDiags holds only Open's diagnostics.
    if (connection.Open(vlt::Utf16ToUtf8(strConnect), kLoginTimeoutSeconds, aDiags) &&
        connection.Execute(vlt::Utf16ToUtf8(strStatement), Utf8(astrValues), kQueryTimeoutSeconds,
                           aDiags))
      return;
  }
  std::u16string strError, strOdbcError;
  DescribeDiagnostics(aDiags, strError, strOdbcError);
  ReportError(THIS_FILE, __LINE__, MT_ERROR, 1050,
              u"Database exception: connect string=<%s> SQL command=<%s> Error=<%s> ODBC "
              u"error=<%s>.",
              strShownConnect.c_str(), strCommand.c_str(), strError.c_str(), strOdbcError.c_str());
}
