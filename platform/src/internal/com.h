// What the parts of the COM runtime share: the thread's entry into COM, the
// access rule of CoInitializeSecurity, registry text, and the two halves of
// local servers (comserver.cc publishes, comclient.cc connects).
#pragma once

#include <sys/types.h>

#include <string>

#include "vlt/com.h"

namespace vlt::internal {

// Whether the calling thread has entered COM with CoInitializeEx.
bool ThreadInCom();

// Whether a peer of account uid and primary group gid may call this
// process's class objects (CoInitializeSecurity's rule).
bool PeerAllowed(uid_t uid, gid_t gid);

// The REG_SZ value (null: the default value) of HKCR\subkey; false when the
// key or value is missing or not text.
bool ReadClassesRootString(const std::u16string& subkey, LPCWSTR value, std::u16string* text);

// "{XXXXXXXX-...}" of a GUID.
std::u16string GuidText(REFGUID guid);

// The socket path of a class published for local activation. Only the
// publisher creates the directory, so that it belongs to the account of the
// first server (root in production) and no client's.
std::string ClassEndpointPath(REFCLSID clsid, bool create_directory);

// The class object of a local server (comclient.cc).
HRESULT GetLocalClassObject(REFCLSID rclsid, REFIID riid, void** ppv);

}  // namespace vlt::internal
