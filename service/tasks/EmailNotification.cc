// Email Notification: one mail per record through the mail component
// "Geocel.Mailer", created in process for each mail and driven late-bound,
// and the periodic flush of the component's queue.
#include <iterator>
#include <string>
#include <vector>

#include "ImailerDriver.h"
#include "Tasks.h"
#include "vlt/seh.h"

namespace {

constexpr WCHAR THIS_FILE[] = u"Tasks";
constexpr WCHAR kTypeName[] = u"Email Notification";
constexpr LONG kDefaultSmtpPort = 25;

// Every item of a list, empty ones included: an empty list is one empty
// item, and a separator at the end adds an empty last one.
std::vector<std::u16string> SplitList(const std::u16string& strList, LPCWSTR pszSeparator) {
  std::vector<std::u16string> astrItems;
  TSstrtokArray(astrItems, strList.c_str(), pszSeparator, nullptr, nullptr, TRUE);
  return astrItems;
}

void ReportNoComponent() {
  ReportError(THIS_FILE, __LINE__, MT_ERROR, 1150, u"Could not connect to required COM component.");
}

// The flush itself: due at every call. The component tells, before any
// Send and once its queue directory is set, whether that queue holds mail,
// so an empty queue costs no attempt and no report.
void FlushQueue() {
  std::u16string strQueueDir;
  if (!TB_EN.ExpandTokens(THIS_FILE, __LINE__, strQueueDir, u"$QueueDir$")) return;
  Imailer mailer;
  if (FAILED(mailer.CreateDispatch(kMailerProgID))) {
    ReportNoComponent();
    return;
  }
  mailer.SetQueueDirectory(strQueueDir);
  if (mailer.GetQueued() == 0) return;
  LogThroughDefaults(THIS_FILE, __LINE__, MT_TRACE, u"Flushing queue");
  mailer.FlushQueue();
}

}  // namespace

BOOL InitEmailType() {
  static constexpr CTaskDefault kDefaults[] = {
      {u"LogFile", u"C:\\TORVIKEmailNotification.txt"},
      {u"QueueDir", u"C:\\"},
      {u"FromName", u"Torvik"},
      {u"Priority", u"1"},
      {u"Subject", u"Torvik notification"},
      {u"Body", u"$LMMSG:@$"},
      {u"Attachments", u""},
  };
  return InitTaskType(TB_EN, kTypeName, kDefaults, std::size(kDefaults));
}

void CEmailTask::DoTask(CLogVariableSet& vsRecord) {
  std::u16string strLogFile, strQueueDir, strServers, strFromName, strFromAddress, strRecipients,
      strPriority, strSubject, strBody, strAttachments;
  // The queue directory is the type's: never a task's or a record's.
  if (!vsRecord.ExpandTokens(THIS_FILE, __LINE__, strLogFile, u"$LogFile$") ||
      !TB_EN.ExpandTokens(THIS_FILE, __LINE__, strQueueDir, u"$QueueDir$") ||
      !vsRecord.ExpandTokens(THIS_FILE, __LINE__, strServers, u"$Servers$") ||
      !vsRecord.ExpandTokens(THIS_FILE, __LINE__, strFromName, u"$FromName$") ||
      !vsRecord.ExpandTokens(THIS_FILE, __LINE__, strFromAddress, u"$FromAddress$") ||
      !vsRecord.ExpandTokens(THIS_FILE, __LINE__, strRecipients, u"$Recipients$") ||
      !vsRecord.ExpandTokens(THIS_FILE, __LINE__, strPriority, u"$Priority$") ||
      !vsRecord.ExpandTokens(THIS_FILE, __LINE__, strSubject, u"$Subject$") ||
      !vsRecord.ExpandTokens(THIS_FILE, __LINE__, strBody, u"$Body$") ||
      !vsRecord.ExpandTokens(THIS_FILE, __LINE__, strAttachments, u"$Attachments$"))
    return;

  Imailer mailer;
  if (FAILED(mailer.CreateDispatch(kMailerProgID))) {
    ReportNoComponent();
    return;
  }
  mailer.SetLogLevel(1);
  mailer.SetLogFile(strLogFile);
  mailer.SetQueueDirectory(strQueueDir);
  // "host:port" or a host alone; any other number of ":" parts gives the
  // first part and the standard port.
  for (const std::u16string& strServer : SplitList(strServers, u";")) {
    const std::vector<std::u16string> astrParts = SplitList(strServer, u":");
    mailer.AddServer(astrParts[0],
                     astrParts.size() == 2 ? ReadDecimal(astrParts[1]) : kDefaultSmtpPort);
  }
  mailer.SetFromName(strFromName);
  mailer.SetFromAddress(strFromAddress);
  // "address:display name"; an address alone is its own display name.
  for (const std::u16string& strRecipient : SplitList(strRecipients, u";")) {
    const std::vector<std::u16string> astrParts = SplitList(strRecipient, u":");
    mailer.AddRecipient(astrParts.front(), astrParts.back());
  }
  mailer.SetPriority(ReadDecimal(strPriority));
  mailer.SetSubject(strSubject);
  mailer.SetBody(strBody);
  if (!strAttachments.empty())
    for (const std::u16string& strPath : SplitList(strAttachments, u";"))
      mailer.AddAttachment(strPath);

  if (mailer.Send() != 0) return;
  if (mailer.GetQueued() != 0)
    ReportError(THIS_FILE, __LINE__, MT_WARNING, 1151,
                u"Outbound email message could not be sent and was queued for later retry.");
  else
    ReportError(THIS_FILE, __LINE__, MT_ERROR, 1152, u"Outbound email message could not be sent.");
}

void FlushEmailQueue() {
  CObjectContext current(KIND_TASK_ENGINE, kTypeName, nullptr);
  CServiceComponent component(ComponentName(KIND_TASK_ENGINE, kTypeName, nullptr).c_str(),
                              QN_DEFAULT_THREAD);
  CContextScope scope(kEmailTaskType.pszTag, nullptr, u"fe");
  // The run thread has no handler guard around it: a fault in the flush is
  // reported as a handler's would be, and the service runs on.
  const DWORD dwCode = vlt::RunGuarded([] { FlushQueue(); });
  if (dwCode != 0) ReportGuardedException(THIS_FILE, __LINE__, dwCode);
}
