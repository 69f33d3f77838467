// Event definitions: the type base sets, the generic layer of each type and
// the initialisation of a type's base set.
#include "Events.h"

#include "TSTQ.h"

namespace {

// Records of the generic layer name this file; InitEventType's records name kTypeInitFile instead.
constexpr WCHAR THIS_FILE[] = u"Events";
// InitEventType's records name the file of the shared start-up helpers.
constexpr WCHAR kTypeInitFile[] = u"TECommon";

// Indexed by the type's position (kMessageTiming to kSocketInterception), so its order must match
// those constants and kEventTypeBaseSets.
constexpr LPCWSTR kEventDefTags[kNumEventTypes] = {u"ED_SW", u"ED_CTR", u"ED_FI", u"ED_SI"};

// Only the addresses of the sets defined below are stored, so this table is ready before the sets
// are constructed.
CVariableSet* const kEventTypeBaseSets[kNumEventTypes] = {&EDB_SW, &EDB_CTR, &EDB_FI, &EDB_SI};

std::u16string TypeKey(LPCWSTR pszTypeName) {
  // For a type name T this gives kEventRootKey followed by "\T", the type key that InitEventType
  // looks for.
  return FormatString(u"%s\\%s", kEventRootKey, pszTypeName);
}

}  // namespace

// Built before the globals, whose root set is their parent (Globals.h); an
// address is all they take of it until start-up fills them.
TQ_INIT_ORDER(kInitEventTypeBaseSets) CVariableSet EDB_SW(u"EDB_SW", &g_globals.m_vsRoot);
TQ_INIT_ORDER(kInitEventTypeBaseSets) CVariableSet EDB_CTR(u"EDB_CTR", &g_globals.m_vsRoot);
TQ_INIT_ORDER(kInitEventTypeBaseSets) CVariableSet EDB_FI(u"EDB_FI", &g_globals.m_vsRoot);
TQ_INIT_ORDER(kInitEventTypeBaseSets) CVariableSet EDB_SI(u"EDB_SI", &g_globals.m_vsRoot);

// ---------------------------------------------------------------------------
// The generic layer

template <int nType>
LPCWSTR CEventDefImpl<nType>::Tag() {
  // The tag is picked by type position, so CEventDefImpl<kFileInterception>::Tag() gives "ED_FI".
  return kEventDefTags[nType];
}

template <int nType>
CEventDefImpl<nType>::CEventDefImpl(LPCWSTR pszName)
    : CEventDef(pszName, Tag(), kEventTypeBaseSets[nType]) {
  CContextScope scope(Tag(), m_strName.c_str(), u"!");
  if (AreDefaultRecordsEnabled())
    LogThroughDefaults(THIS_FILE, __LINE__, MT_STATUS, u"Adding event def: <%s>",
                       FullName().c_str());
  // EventName is added after the CEventDef base is built with the type base set as parent, so the
  // name sits in the definition's own set.
  m_vars.AddToken(u"EventName", m_strName.c_str(), TRUE);
}

template <int nType>
std::u16string CEventDefImpl<nType>::FullName() const {
  return FormatString(u"%s\\%s", TypeName(), m_strName.c_str());
}

template <int nType>
BOOL CEventDefImpl<nType>::Load() {
  CObjectContext object(KIND_EVENT_TRACKER, TypeName(), m_strName.c_str());
  CContextScope scope(Tag(), m_strName.c_str(), u"i");
  // The definition's subkey sits under its type key: the root key, then the type name, then the
  // definition name.
  const std::u16string strKey = FormatString(u"%s\\%s", kEventRootKey, FullName().c_str());
  // Start runs only after a successful load, so a type's Start sees the registry values; its
  // result is narrowed to exactly TRUE or FALSE.
  if (!m_vars.LoadFromRegistry(THIS_FILE, __LINE__, strKey.c_str())) return FALSE;
  return Start() ? TRUE : FALSE;
}

template <int nType>
BOOL CEventDefImpl<nType>::ExpandEventId(LPCWSTR pszFile, int nLine, CLogVariableSet& vs,
                                         const tagQN_LOG_MESSAGE& lm, std::u16string* pstrEventId) {
  if (AreDefaultRecordsEnabled())
    LogThroughDefaults(pszFile, nLine, MT_STATUS, u"Processing event: <%s>", FullName().c_str());
  // The record is tokenized before EventId is read because the expansion may refer to the record's
  // tokens; a missing EventId is reported by GetToken and skips the expansion.
  if (!vs.TokenizeOnDemand(pszFile, nLine, lm)) return FALSE;
  LPCWSTR pszEventId = vs.GetToken(pszFile, nLine, MT_CONFIG_ERROR, u"EventId");
  return pszEventId != nullptr && vs.ExpandTokens(pszFile, nLine, *pstrEventId, pszEventId);
}

// These explicit instantiations match the extern declarations in Events.h, so this file emits the
// members for all four types.
template class CEventDefImpl<kMessageTiming>;
template class CEventDefImpl<kMessageCounting>;
template class CEventDefImpl<kFileInterception>;
template class CEventDefImpl<kSocketInterception>;

// ---------------------------------------------------------------------------
// Type initialisation

BOOL InitEventType(CVariableSet& vsTypeBase, LPCWSTR pszTypeName, const EventTypeDefault* pDefaults,
                   int nDefaults) {
  CObjectContext object(KIND_EVENT_TRACKER, pszTypeName, nullptr);
  CServiceComponent component(ComponentName(KIND_EVENT_TRACKER, pszTypeName, nullptr).c_str(),
                              QN_DEFAULT_THREAD);
  LogThroughDefaults(kTypeInitFile, __LINE__, MT_INFO, u"Initializing %s...", pszTypeName);
  // EventType goes in first, then the defaults, then the registry values.
  vsTypeBase.AddToken(u"EventType", pszTypeName, TRUE);
  for (int i = 0; i < nDefaults; ++i)
    vsTypeBase.AddToken(pDefaults[i].pszName, pDefaults[i].pszValue, FALSE);
  const std::u16string strKey = TypeKey(pszTypeName);
  // A missing type key is not an error, so that type runs on its defaults alone.
  if (!RegKeyExists(HKEY_LOCAL_MACHINE, strKey.c_str())) return TRUE;
  return vsTypeBase.LoadFromRegistry(kTypeInitFile, __LINE__, strKey.c_str());
}
