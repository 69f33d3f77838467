// The item model's registry persistence and its exchange with the dialog's
// parameter list.
#include "Items.h"

#include <QTreeWidget>

#include "ConsoleDiag.h"
#include "vlt/registry.h"
#include "vlt/text.h"

namespace {

// Converts a Qt string to the model's UTF-16 string, so that list rows can become parameter pairs.
std::u16string QtToU16(const QString& str) { return str.toStdU16String(); }

QString U16ToQt(const std::u16string& str) { return QString::fromStdU16String(str); }

// The names the failed delete's ENSURE text quotes.
const HKEY HKLM = HKEY_LOCAL_MACHINE;
LSTATUS SHDeleteKey(HKEY hKey, const std::u16string& strSubKey) {
  return SHDeleteKeyW(hKey, strSubKey.c_str());
}

}  // namespace

// Takes both strings by value and moves them into the new pair, so callers that pass temporaries
// avoid a second copy.
void CParamArray::Add(std::u16string strName, std::u16string strValue) {
  push_back(std::make_unique<CParam>(CParam{std::move(strName), std::move(strValue)}));
}

// Enumerates the value names first and then reads each one, so a failure in the middle leaves the
// pairs read so far appended.
BOOL CParamArray::GetFromReg(const std::u16string& strKey) {
  std::vector<std::u16string> astrNames;
  if (EnumRegValuesAt(THIS_FILE, __LINE__, MT_ERROR, astrNames, HKEY_LOCAL_MACHINE,
                      strKey.c_str()) != ERROR_SUCCESS)
    return FALSE;
  for (std::u16string& strName : astrNames) {
    std::u16string strValue;
    if (GetRegStringAt(THIS_FILE, __LINE__, MT_ERROR, strValue, HKEY_LOCAL_MACHINE, strKey.c_str(),
                       strName.c_str()) != ERROR_SUCCESS)
      return FALSE;
    Add(std::move(strName), std::move(strValue));
  }
  return TRUE;
}

BOOL CParamArray::PutToReg(const std::u16string& strKey) const {
  for (const std::unique_ptr<CParam>& pParam : *this) {
    if (SetRegStringAt(THIS_FILE, __LINE__, MT_ERROR, HKEY_LOCAL_MACHINE, strKey.c_str(),
                       pParam->m_strName.c_str(), pParam->m_strValue.c_str(),
                       TRUE) != ERROR_SUCCESS)
      return FALSE;
  }
  return TRUE;
}

BOOL CParamArray::GetFromList(const QTreeWidget& list) {
  // Empties the array first, so the list's rows replace the pairs instead of being added after
  // them.
  DeleteAll();
  for (int i = 0; i < list.topLevelItemCount(); ++i) {
    const QTreeWidgetItem* pRow = list.topLevelItem(i);
    Add(QtToU16(pRow->text(0)), QtToU16(pRow->text(1)));
  }
  return TRUE;
}

BOOL CParamArray::PutToList(QTreeWidget& list) const {
  // Clears the list first; each new row is created with the list as its parent, and the list takes
  // it in the pairs' order.
  list.clear();
  for (const std::unique_ptr<CParam>& pParam : *this)
    new QTreeWidgetItem(&list, {U16ToQt(pParam->m_strName), U16ToQt(pParam->m_strValue)});
  return TRUE;
}

CTEElement::CTEElement(CTEType* pType, std::u16string strName)
    : CItem(pType->m_chKind, u'E'), m_pType(pType), m_strName(std::move(strName)) {}

std::u16string CTEElement::GetRegKey() const {
  // Nests the element under its type's key, for example an element "Backup" of a task type becomes
  // the type's key, a backslash, then "Backup".
  return vlt::Format(u"%s\\%s", m_pType->GetRegKey().c_str(), m_strName.c_str());
}

CTEType::CTEType(WCHAR chKind, int nIndex, int nHelpId)
    : CItem(chKind, u'T'), m_nIndex(nIndex), m_nHelpId(nHelpId) {}

LPCWSTR CTEType::GetName() const {
  // The kind picks the table and m_nIndex picks the entry, so a task type and an event type with
  // the same index get different names.
  return (m_chKind == u'T' ? g_apszTaskTypes : g_apszEventTypes)[m_nIndex];
}

std::u16string CTEType::GetRegKey() const {
  return vlt::Format(u"%s\\%s", m_chKind == u'T' ? kTaskRootKey : kEventRootKey, GetName());
}

BOOL CTEType::GetFromReg() {
  const std::u16string strKey = GetRegKey();
  // A missing key reads as an empty type that stays complete, so a later save may create it.
  if (!RegKeyExists(HKEY_LOCAL_MACHINE, strKey.c_str())) return TRUE;
  // Set before any read, so every FALSE return below leaves the type marked; only a full read
  // clears it.
  m_bIncomplete = TRUE;
  if (!m_params.GetFromReg(strKey)) return FALSE;
  std::vector<std::u16string> astrNames;
  if (EnumRegKeysAt(THIS_FILE, __LINE__, MT_ERROR, astrNames, HKEY_LOCAL_MACHINE, strKey.c_str()) !=
      ERROR_SUCCESS)
    return FALSE;
  for (std::u16string& strName : astrNames) {
    auto pElement = std::make_unique<CTEElement>(this, std::move(strName));
    // An element is added to m_elements only after its parameters were read, so an element whose
    // read fails is not shown in the model.
    if (!pElement->m_params.GetFromReg(pElement->GetRegKey())) return FALSE;
    m_elements.push_back(std::move(pElement));
  }
  m_bIncomplete = FALSE;
  return TRUE;
}

BOOL CTEType::PutToReg() const {
  const std::u16string strKey = GetRegKey();
  if (m_bIncomplete) {
    LogThroughDefaults(THIS_FILE, __LINE__, MT_ERROR,
                       u"Not saved: the configuration under <HKLM\\%s> could not be read "
                       u"completely, so it is left as it is.",
                       strKey.c_str());
    return FALSE;
  }
  // Deleting the whole tree first drops the elements and parameters the model no longer holds; an
  // empty type then leaves no key behind.
  if (RegKeyExists(HKEY_LOCAL_MACHINE, strKey.c_str()))
    ENSURE(SHDeleteKey(HKLM, strKey) == ERROR_SUCCESS);
  if (!m_params.PutToReg(strKey)) return FALSE;
  for (const std::unique_ptr<CTEElement>& pElement : m_elements) {
    const std::u16string strElementKey = pElement->GetRegKey();
    // Created explicitly, because an element with no parameters writes no values and would
    // otherwise leave no key.
    if (CreateRegKey(HKEY_LOCAL_MACHINE, strElementKey.c_str()) != ERROR_SUCCESS) return FALSE;
    if (!pElement->m_params.PutToReg(strElementKey)) return FALSE;
  }
  return TRUE;
}
