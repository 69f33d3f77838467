// The resources of the program TQ: its string table, the registrar scripts
// of its AppID and its two classes, and its type library.
#include <cstddef>

#include "MessageHandler.h"
#include "ServiceModule.h"
#include "qnlogmessage.h"
#include "vlt/resource.h"
#include "vlt/typelib.h"

namespace {

// The one string of the table. IDS_SERVICENAME keys it, and the header says it serves as both the
// service name and the display name.
constexpr vlt::StringResource kStrings[] = {
    {IDS_SERVICENAME, u"Torvik And Skerra"},
};
// Wraps kStrings as the program's string table, so a lookup of IDS_SERVICENAME by id finds the
// text above.
const vlt::StringTable g_strings(kStrings);

// These are text macros, not strings, so adjacent literals join with them at compile time into the
// key names and values of the registrar rows. For example, u"CLSID\\" TORVIK_CLSID becomes one key
// path.
#define TQ_APPID u"{7E21A3C4-5B9D-4F1A-9C2E-61D8B04F7A11}"
#define TQ_LIBID u"{7E21A3C4-5B9D-4F1A-9C2E-61D8B04F7A10}"
#define TORVIK_CLSID u"{7E21A3C4-5B9D-4F1A-9C2E-61D8B04F7A1E}"
#define TRACKER_CLSID u"{7E21A3C4-5B9D-4F1A-9C2E-61D8B04F7A20}"

using vlt::RegKeyRule;

// The shared AppID root is kKept, while the program's own AppID key and the TQ.EXE key are kNormal
// rows. The TQ.EXE key's AppID value points back to TQ_APPID.
constexpr vlt::RegistrarRow kAppIdScript[] = {
    {u"AppID", RegKeyRule::kKept, nullptr, nullptr},
    {u"AppID\\" TQ_APPID, RegKeyRule::kNormal, nullptr, u"TQ"},
    {u"AppID\\TQ.EXE", RegKeyRule::kNormal, u"AppID", TQ_APPID},
};

// The rows of one class's script: its ProgIDs, and its CLSID key, which is
// replaced on every registration.
#define TQ_CLASS_SCRIPT(clsid, name)                                                            \
  {u"" name u".1", RegKeyRule::kNormal, nullptr, u"" name},                                     \
      {u"" name u".1\\CLSID", RegKeyRule::kNormal, nullptr, clsid},                             \
      {u"" name, RegKeyRule::kNormal, nullptr, u"" name},                                       \
      {u"" name u"\\CLSID", RegKeyRule::kNormal, nullptr, clsid},                               \
      {u"" name u"\\CurVer", RegKeyRule::kNormal, nullptr, u"" name u".1"},                     \
      {u"CLSID", RegKeyRule::kKept, nullptr, nullptr},                                          \
      {u"CLSID\\" clsid, RegKeyRule::kReplaced, nullptr, u"" name},                             \
      {u"CLSID\\" clsid u"\\ProgID", RegKeyRule::kNormal, nullptr, u"" name u".1"},             \
      {u"CLSID\\" clsid u"\\VersionIndependentProgID", RegKeyRule::kNormal, nullptr, u"" name}, \
      {u"CLSID\\" clsid u"\\LocalService", RegKeyRule::kNormal, nullptr, u"%MODULE%"},          \
      {u"CLSID\\" clsid, RegKeyRule::kNormal, u"AppID", TQ_APPID},                              \
      {u"CLSID\\" clsid u"\\TypeLib", RegKeyRule::kNormal, nullptr, TQ_LIBID},

// Expands with name "Torvik", giving ProgIDs Torvik.1 and Torvik, whose CurVer is Torvik.1. Both
// resolve to TORVIK_CLSID.
constexpr vlt::RegistrarRow kTorvikScript[] = {TQ_CLASS_SCRIPT(TORVIK_CLSID, "Torvik")};
constexpr vlt::RegistrarRow kTrackerScript[] = {TQ_CLASS_SCRIPT(TRACKER_CLSID, "Skerra")};

// Maps each IDR_ id from ServiceModule.h to its rows, so a script is found by resource id alone.
constexpr vlt::RegistrarScript kScripts[] = {
    {IDR_TQ, kAppIdScript},
    {IDR_TORVIK, kTorvikScript},
    {IDR_TRACKER, kTrackerScript},
};
const vlt::RegistrarScripts g_scripts(kScripts);

// Type library 1: IQNToMH, the record it carries and the two classes.
constexpr vlt::TypeLibMember kMethods[] = {
    {u"OnInitialize", VT_HRESULT, 2, 0},
    {u"OnReceive", VT_HRESULT, 2, 0},
};
constexpr vlt::TypeLibMember kFields[] = {
    {u"dwlTime", VT_UI8, 0, offsetof(tagQN_LOG_MESSAGE, dwlTime)},
    {u"sGMTOffset", VT_I2, 0, offsetof(tagQN_LOG_MESSAGE, sGMTOffset)},
    {u"ulMsgType", VT_UI4, 0, offsetof(tagQN_LOG_MESSAGE, ulMsgType)},
    {u"dwPID", VT_UI4, 0, offsetof(tagQN_LOG_MESSAGE, dwPID)},
    {u"dwTID", VT_UI4, 0, offsetof(tagQN_LOG_MESSAGE, dwTID)},
    {u"pszComponent", VT_LPWSTR, 0, offsetof(tagQN_LOG_MESSAGE, pszComponent)},
    {u"pszContext", VT_LPWSTR, 0, offsetof(tagQN_LOG_MESSAGE, pszContext)},
    {u"pszMachine", VT_LPWSTR, 0, offsetof(tagQN_LOG_MESSAGE, pszMachine)},
    {u"pszProcess", VT_LPWSTR, 0, offsetof(tagQN_LOG_MESSAGE, pszProcess)},
    {u"pszModule", VT_LPWSTR, 0, offsetof(tagQN_LOG_MESSAGE, pszModule)},
    {u"pszFile", VT_LPWSTR, 0, offsetof(tagQN_LOG_MESSAGE, pszFile)},
    {u"ulLine", VT_UI4, 0, offsetof(tagQN_LOG_MESSAGE, ulLine)},
    {u"pszMsg", VT_LPWSTR, 0, offsetof(tagQN_LOG_MESSAGE, pszMsg)},
};
// Both coclasses share this one-entry array, so each lists IQNToMH as its only interface.
constexpr GUID kImplemented[] = {IID_IQNToMH};
// The record has no GUID (GUID_NULL). Only the two coclasses carry help strings.
constexpr vlt::TypeLibType kTypes[] = {
    {TKIND_INTERFACE, u"IQNToMH", IID_IQNToMH, nullptr, 0, kMethods, {}, {}},
    {TKIND_RECORD,
     u"tagQN_LOG_MESSAGE",
     GUID_NULL,
     nullptr,
     sizeof(tagQN_LOG_MESSAGE),
     {},
     kFields,
     {}},
    {TKIND_COCLASS, u"Torvik", CLSID_Torvik, kTorvikHelpString, 0, {}, {}, kImplemented},
    {TKIND_COCLASS, u"Tracker", CLSID_Tracker, kTrackerHelpString, 0, {}, {}, kImplemented},
};
// Ties the four types of kTypes to LIBID_Torvik_And_Tracker_Lib under the name
// Torvik_And_Tracker_Lib.
constexpr vlt::TypeLibDescriptor kTypeLib = {
    LIBID_Torvik_And_Tracker_Lib, 1,     0, 0x409, u"Torvik_And_Tracker_Lib",
    kLibraryHelpString,           kTypes};
// Published under id 1, the "type library 1" named above.
const vlt::TypeLibResource g_typelib(1, kTypeLib);

}  // namespace
