// BSTR, VARIANT and the table-driven IDispatch.
//
// A BSTR is one malloc block: a 32-bit byte length, the units, a terminator;
// the pointer handed out is to the first unit, as on Windows, so its length
// is read in front of it.
#include "vlt/oleauto.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "vlt/text.h"

namespace {

// Size of the byte-length field that sits in front of each BSTR's first unit.
constexpr size_t kLengthPrefix = sizeof(DWORD);

// The only VARTYPEs VariantClear and VariantCopy accept; any other gives DISP_E_BADVARTYPE and
// leaves the variant untouched.
bool IsSupportedType(VARTYPE vt) {
  return vt == VT_EMPTY || vt == VT_I4 || vt == VT_BOOL || vt == VT_BSTR || vt == VT_DISPATCH;
}

// Converts ARG into TARGET in *OUT (a fresh VARIANT): the declared type of a
// dispatch parameter. VT_I4 and VT_BOOL convert into each other.
HRESULT CoerceArgument(const VARIANT& arg, VARTYPE target, VARIANT* out) {
  VariantInit(out);
  // Same type is a full copy, so a BSTR is duplicated and a dispatch pointer gains a reference.
  if (arg.vt == target) return VariantCopy(out, &arg);
  if (target == VT_I4 && arg.vt == VT_BOOL) {
    out->vt = VT_I4;
    // Any nonzero boolVal counts as true and becomes -1.
    out->lVal = arg.boolVal != VARIANT_FALSE ? -1 : 0;
    return S_OK;
  }
  if (target == VT_BOOL && arg.vt == VT_I4) {
    out->vt = VT_BOOL;
    out->boolVal = arg.lVal != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  return DISP_E_TYPEMISMATCH;
}

}  // namespace

BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
  // Keeps prefix, units and terminator within a DWORD: with 2-byte units the limit is (4294967295
  // - 4) / 2 - 1 = 2147483644 units, whose block is 4 + 4294967288 + 2 bytes.
  if (ui > (std::numeric_limits<DWORD>::max() - kLengthPrefix) / sizeof(OLECHAR) - 1)
    return nullptr;
  const DWORD bytes = static_cast<DWORD>(ui * sizeof(OLECHAR));
  auto* block = static_cast<BYTE*>(std::malloc(kLengthPrefix + bytes + sizeof(OLECHAR)));
  if (block == nullptr) return nullptr;
  // The prefix holds the byte count, not the unit count.
  std::memcpy(block, &bytes, kLengthPrefix);
  auto* text = reinterpret_cast<BSTR>(block + kLengthPrefix);
  // A null source still yields a string of UI units, all zero.
  if (strIn != nullptr)
    std::memcpy(text, strIn, bytes);
  else
    std::memset(text, 0, bytes);
  text[ui] = u'\0';
  return text;
}

BSTR SysAllocString(const OLECHAR* psz) {
  // Null in gives null out, not an empty BSTR.
  if (psz == nullptr) return nullptr;
  return SysAllocStringLen(psz, static_cast<UINT>(std::char_traits<char16_t>::length(psz)));
}

void SysFreeString(BSTR bstrString) {
  // The block starts at the prefix, in front of the pointer handed out.
  if (bstrString != nullptr) std::free(reinterpret_cast<BYTE*>(bstrString) - kLengthPrefix);
}

UINT SysStringByteLen(BSTR bstr) {
  if (bstr == nullptr) return 0;
  DWORD bytes;
  // A null BSTR reads as length 0; SysStringLen divides this by the unit size, so 10 bytes give 5
  // units.
  std::memcpy(&bytes, reinterpret_cast<BYTE*>(bstr) - kLengthPrefix, kLengthPrefix);
  return bytes;
}

UINT SysStringLen(BSTR pbstr) {
  return SysStringByteLen(pbstr) / static_cast<UINT>(sizeof(OLECHAR));
}

void VariantInit(VARIANTARG* pvarg) {
  std::memset(pvarg, 0, sizeof *pvarg);
  pvarg->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANTARG* pvarg) {
  if (pvarg == nullptr) return E_INVALIDARG;
  if (!IsSupportedType(pvarg->vt)) return DISP_E_BADVARTYPE;
  if (pvarg->vt == VT_BSTR) SysFreeString(pvarg->bstrVal);
  if (pvarg->vt == VT_DISPATCH && pvarg->pdispVal != nullptr) pvarg->pdispVal->Release();
  VariantInit(pvarg);
  return S_OK;
}

HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
  if (pvargDest == nullptr || pvargSrc == nullptr) return E_INVALIDARG;
  if (!IsSupportedType(pvargSrc->vt)) return DISP_E_BADVARTYPE;
  if (pvargDest == pvargSrc) return S_OK;
  // The destination is cleared before the copy, so if the BSTR allocation below fails it is left
  // VT_EMPTY.
  HRESULT hr = VariantClear(pvargDest);
  if (FAILED(hr)) return hr;
  // Starts as a bitwise copy; only the owned parts are then duplicated, and a null BSTR stays
  // null.
  VARIANT copy = *pvargSrc;
  if (copy.vt == VT_BSTR && copy.bstrVal != nullptr) {
    copy.bstrVal = SysAllocStringLen(pvargSrc->bstrVal, SysStringLen(pvargSrc->bstrVal));
    if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
  }
  if (copy.vt == VT_DISPATCH && copy.pdispVal != nullptr) copy.pdispVal->AddRef();
  *pvargDest = copy;
  return S_OK;
}

namespace vlt {

VARIANT BstrArg(std::u16string_view text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  // If allocation fails, bstrVal is null, which SysStringLen reads as length 0.
  v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return v;
}

VARIANT LongArg(LONG value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}

}  // namespace vlt

namespace vlt::internal {

HRESULT DispatchIdsOfNames(std::span<const DispatchShape> members, LPOLESTR* rgszNames, UINT cNames,
                           DISPID* rgDispId) {
  if (rgszNames == nullptr || rgDispId == nullptr || cNames == 0) return E_INVALIDARG;
  // Every slot is set to DISPID_UNKNOWN first, so on any failure all of them read unknown.
  for (UINT i = 0; i < cNames; ++i) rgDispId[i] = DISPID_UNKNOWN;
  if (rgszNames[0] == nullptr) return DISP_E_UNKNOWNNAME;
  for (const DispatchShape& member : members) {
    // Names match without regard to case, and the first matching member wins.
    if (lstrcmpiW(member.name, rgszNames[0]) == 0) {
      rgDispId[0] = member.dispid;
      // The members take no named arguments.
      return cNames == 1 ? S_OK : DISP_E_UNKNOWNNAME;
    }
  }
  return DISP_E_UNKNOWNNAME;
}

HRESULT DispatchPrepare(std::span<const DispatchShape> members, DISPID dispid, WORD wFlags,
                        const DISPPARAMS* pDispParams, size_t* member, VARIANT* args,
                        UINT* puArgErr) {
  if (pDispParams == nullptr) return E_INVALIDARG;
  // A property get may also be asked for as a method, as automation clients do.
  const DispatchShape* found = nullptr;
  // Several entries may share a dispid, for instance a get and a put; the first whose kind fits
  // the flags is taken.
  for (size_t i = 0; i < members.size() && found == nullptr; ++i) {
    const DispatchShape& m = members[i];
    if (m.dispid != dispid) continue;
    if ((wFlags & m.kind) != 0 ||
        (m.kind == DISPATCH_PROPERTYGET && (wFlags & DISPATCH_METHOD) != 0)) {
      found = &m;
      *member = i;
    }
  }
  if (found == nullptr) return DISP_E_MEMBERNOTFOUND;
  const UINT expected = found->cParams;
  // The count must match exactly; no member has optional arguments.
  if (pDispParams->cArgs != expected) return DISP_E_BADPARAMCOUNT;
  if (expected > 0 && pDispParams->rgvarg == nullptr) return E_INVALIDARG;
  // A put needs exactly one named argument, DISPID_PROPERTYPUT; every other kind needs none.
  if (found->kind == DISPATCH_PROPERTYPUT) {
    if (pDispParams->cNamedArgs != 1 || pDispParams->rgdispidNamedArgs == nullptr ||
        pDispParams->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)
      return DISP_E_PARAMNOTFOUND;
  } else if (pDispParams->cNamedArgs != 0) {
    return DISP_E_PARAMNOTFOUND;
  }
  // ARGS is filled in declaration order, so with three parameters args[0] comes from rgvarg[2].
  for (UINT i = 0; i < expected; ++i) {
    // rgvarg holds the arguments last first.
    const VARIANT& arg = pDispParams->rgvarg[expected - 1 - i];
    HRESULT hr = CoerceArgument(arg, found->params[i], &args[i]);
    if (FAILED(hr)) {
      // Arguments already coerced are cleared, and puArgErr is the rgvarg index: a failure at i =
      // 1 of 3 reports 1.
      for (UINT j = 0; j < i; ++j) VariantClear(&args[j]);
      if (puArgErr != nullptr) *puArgErr = expected - 1 - i;
      return hr;
    }
  }
  // On success the caller owns args[0] to args[expected - 1] and must clear them.
  return S_OK;
}

}  // namespace vlt::internal
