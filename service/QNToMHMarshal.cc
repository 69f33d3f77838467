/*
 * Carries IQNToMH calls between processes. The proxy packs each call's arguments into a message
 * and invokes it by slot number. It then checks that the results hold exactly the fields the stub
 * writes. The stub reads the same layout, calls the real handler and writes back its HRESULT, plus
 * the count for OnReceive. EncodeOnReceive and DecodeOnReceive hold the record layout that both
 * sides share. A static registration publishes the proxy factory and the stub under the
 * interface's IID when the module loads.
 */
#include "QNToMHMarshal.h"

namespace {

// The fixed part of an encoded record: time, offset, type, process and
// thread ids, line, and the seven string counts.
constexpr size_t kMinEncodedRecord = 8 + 2 + 4 + 4 + 4 + 4 + 7 * 4;

class CQNToMHProxy final : public vlt::com::InterfaceProxy<IQNToMH> {
 public:
  using InterfaceProxy::InterfaceProxy;

  // A failure from Invoke itself is returned unchanged. Otherwise the handler's own HRESULT is
  // read from the reply, and a reply with a missing or extra field becomes RPC_X_BAD_STUB_DATA.
  HRESULT STDMETHODCALLTYPE OnInitialize(LPCWSTR pszName, LPCWSTR pszInitString) override {
    vlt::com::ProxyCall call(Owner(), IID_IQNToMH, kOnInitializeSlot);
    call.Args().PutString(pszName);
    call.Args().PutString(pszInitString);
    HRESULT hr = call.Invoke();
    if (FAILED(hr)) return hr;
    if (!call.Results().GetI32(&hr) || !call.Results().AtEnd())
      return HRESULT_FROM_WIN32(RPC_X_BAD_STUB_DATA);
    return hr;
  }

  HRESULT STDMETHODCALLTYPE OnReceive(USHORT* pusNumLogMessages,
                                      const tagQN_LOG_MESSAGE* plms) override {
    // A null count, or null records with a nonzero count, is refused before anything is sent. Null
    // records with a count of 0 are allowed, because the encoder then reads no record.
    if (pusNumLogMessages == nullptr || (plms == nullptr && *pusNumLogMessages != 0))
      return E_POINTER;
    vlt::com::ProxyCall call(Owner(), IID_IQNToMH, kOnReceiveSlot);
    EncodeOnReceive(call.Args(), *pusNumLogMessages, plms);
    HRESULT hr = call.Invoke();
    if (FAILED(hr)) return hr;
    USHORT taken;
    // The caller's count is overwritten only after the whole reply has parsed, so a bad reply
    // leaves it unchanged.
    if (!call.Results().GetI32(&hr) || !call.Results().GetU16(&taken) || !call.Results().AtEnd())
      return HRESULT_FROM_WIN32(RPC_X_BAD_STUB_DATA);
    *pusNumLogMessages = taken;
    return hr;
  }
};

// Kept per thread so that stub calls on different threads never share records. It is reused from
// call to call, so the array the handler receives is valid only until the same thread decodes its
// next OnReceive.
thread_local std::vector<tagQN_LOG_MESSAGE> t_records;

bool QNToMHStub(IUnknown* itf, ULONG method, vlt::com::MessageReader& args,
                vlt::com::MessageWriter& results) {
  auto* handler = static_cast<IQNToMH*>(itf);
  if (method == kOnInitializeSlot) {
    LPCWSTR pszName, pszInitString;
    if (!args.GetString(&pszName) || !args.GetString(&pszInitString) || !args.AtEnd()) return false;
    results.PutI32(handler->OnInitialize(pszName, pszInitString));
    return true;
  }
  if (method == kOnReceiveSlot) {
    USHORT count;
    if (!DecodeOnReceive(args, &count, &t_records)) return false;
    // The handler may lower count to report how many records it took; whatever it leaves there is
    // the count sent back.
    results.PutI32(handler->OnReceive(&count, t_records.data()));
    results.PutU16(count);
    return true;
  }
  // An unknown slot, like malformed arguments above, yields false with nothing written to results.
  return false;
}

const vlt::com::InterfaceMarshaler kQNToMHMarshaler = {
    IID_IQNToMH,
    [](vlt::com::ProxyOwner* owner) -> vlt::com::ProxyBase* {
      // With nothrow, an allocation failure gives the registry nullptr instead of an exception.
      return new (std::nothrow) CQNToMHProxy(owner);
    },
    QNToMHStub};
const vlt::com::MarshalerRegistration kQNToMHRegistration(kQNToMHMarshaler);

}  // namespace

void EncodeOnReceive(vlt::com::MessageWriter& args, USHORT usCount, const tagQN_LOG_MESSAGE* plms) {
  args.PutU16(usCount);
  // Reads plms[0] to plms[usCount - 1] with no further check; the caller must supply that many
  // records.
  for (USHORT i = 0; i < usCount; ++i) {
    const tagQN_LOG_MESSAGE& r = plms[i];
    args.PutU64(r.dwlTime);
    args.PutU16(static_cast<USHORT>(r.sGMTOffset));
    args.PutU32(r.ulMsgType);
    args.PutU32(r.dwPID);
    args.PutU32(r.dwTID);
    args.PutString(r.pszComponent);
    args.PutString(r.pszContext);
    args.PutString(r.pszMachine);
    args.PutString(r.pszProcess);
    args.PutString(r.pszModule);
    args.PutString(r.pszFile);
    args.PutU32(r.ulLine);
    args.PutString(r.pszMsg);
  }
}

bool DecodeOnReceive(vlt::com::MessageReader& args, USHORT* pusCount,
                     std::vector<tagQN_LOG_MESSAGE>* records) {
  USHORT count;
  // Before resizing, CanHold checks that the message could contain count records of at least the
  // fixed size (54 bytes). A forged count of 65535 in a short message therefore fails here instead
  // of allocating 65535 records.
  if (!args.GetU16(&count) || !args.CanHold(count, kMinEncodedRecord)) return false;
  records->resize(count);
  // The strings are the message's own: the stub hands them to a handler that
  // only reads them.
  auto string = [&](LPWSTR* field) {
    LPCWSTR psz;
    if (!args.GetString(&psz)) return false;
    *field = const_cast<LPWSTR>(psz);
    return true;
  };
  for (tagQN_LOG_MESSAGE& r : *records) {
    USHORT offset;
    // Fields are read in exactly the order EncodeOnReceive writes them. The offset travels as its
    // 16-bit pattern, so -60 goes as 65476 and comes back as -60.
    if (!args.GetU64(&r.dwlTime) || !args.GetU16(&offset) || !args.GetU32(&r.ulMsgType) ||
        !args.GetU32(&r.dwPID) || !args.GetU32(&r.dwTID) || !string(&r.pszComponent) ||
        !string(&r.pszContext) || !string(&r.pszMachine) || !string(&r.pszProcess) ||
        !string(&r.pszModule) || !string(&r.pszFile) || !args.GetU32(&r.ulLine) ||
        !string(&r.pszMsg))
      return false;
    r.sGMTOffset = static_cast<SHORT>(offset);
  }
  *pusCount = count;
  // Bytes left over after the last record make the message malformed. The stub discards the
  // records when this returns false.
  return args.AtEnd();
}
