// Automation: BSTR, VARIANT and IDispatch, so that a client calls an
// object's members by name (late binding), and a table-driven IDispatch for
// objects that offer such members.
//
// Supported VARIANT types: VT_EMPTY, VT_I4, VT_BOOL, VT_BSTR, VT_DISPATCH
// (VT_BYREF and arrays are not). The calls fail with DISP_E_BADVARTYPE for
// any other type.
#pragma once

#include <array>
#include <iterator>
#include <span>
#include <string_view>

#include "vlt/com.h"

// ---------------------------------------------------------------------------
// BSTR: UTF-16 text with its length in bytes stored in the 4 bytes before the
// first unit and a terminator after the last; may hold embedded nulls. A null
// BSTR is the empty string. Allocated and freed only by these calls.
using OLECHAR = WCHAR;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using BSTR = OLECHAR*;

// A BSTR of the null-terminated psz; null for a null psz or when out of memory.
BSTR SysAllocString(const OLECHAR* psz);
// A BSTR of ui units copied from strIn (zeros when strIn is null).
BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);
void SysFreeString(BSTR bstrString);
UINT SysStringLen(BSTR pbstr);
UINT SysStringByteLen(BSTR bstr);

// ---------------------------------------------------------------------------
// VARIANT

using VARTYPE = USHORT;
using VARIANT_BOOL = SHORT;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_I4 = 3,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_BOOL = 11,
};

struct IDispatch;

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    LONG lVal;
    VARIANT_BOOL boolVal;
    BSTR bstrVal;
    IDispatch* pdispVal;
  };
};
using VARIANTARG = VARIANT;
using LPVARIANT = VARIANT*;

// VT_EMPTY, without looking at what pvarg held.
void VariantInit(VARIANTARG* pvarg);
// Frees what pvarg holds (the BSTR, a reference of the interface) and makes
// it VT_EMPTY.
HRESULT VariantClear(VARIANTARG* pvarg);
// Clears pvargDest, then makes it a copy of pvargSrc: a new BSTR, one more
// reference of an interface.
HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);

namespace vlt {

// Arguments of Invoke, made in one call; VariantClear frees them.
// A VT_BSTR of a copy of text (a null BSTR when out of memory).
VARIANT BstrArg(std::u16string_view text);
// A VT_I4 of value.
VARIANT LongArg(LONG value);

}  // namespace vlt

// ---------------------------------------------------------------------------
// IDispatch

using DISPID = LONG;
inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr DISPID DISPID_PROPERTYPUT = -3;

inline constexpr WORD DISPATCH_METHOD = 0x1;
inline constexpr WORD DISPATCH_PROPERTYGET = 0x2;
inline constexpr WORD DISPATCH_PROPERTYPUT = 0x4;

// Arguments of Invoke in reverse order: rgvarg[0] is the last one. A
// property put passes its value as the one named argument DISPID_PROPERTYPUT.
struct DISPPARAMS {
  VARIANTARG* rgvarg;
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
};

struct EXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  PVOID pvReserved;
  HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
  HRESULT scode;
};

struct ITypeInfo;

// {00020400-0000-0000-C000-000000000046}
DEFINE_GUID(IID_IDispatch, 0x00020400, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x46);

struct IDispatch : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames,
                                                  LCID lcid, DISPID* rgDispId) = 0;
  virtual HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                                           DISPPARAMS* pDispParams, VARIANT* pVarResult,
                                           EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;

 protected:
  ~IDispatch() = default;
};

// ---------------------------------------------------------------------------
// Dispatch tables: an object lists its members once and gets GetIDsOfNames
// and Invoke from them.

namespace vlt {

// One member: it takes cParams arguments (at most 4) of the types in params
// and returns result (VT_EMPTY: nothing). A property get takes none, a
// property put one, its value. The handler
// receives the arguments in their declared order, each already of its
// declared type (a VT_I4 and a VT_BOOL convert into each other), and a
// VT_EMPTY result to fill.
template <class T>
struct DispatchMember {
  LPCOLESTR name;
  DISPID dispid;
  WORD kind;  // DISPATCH_METHOD, DISPATCH_PROPERTYGET or DISPATCH_PROPERTYPUT
  UINT cParams;
  VARTYPE params[4];
  VARTYPE result;
  HRESULT (T::*handler)(VARIANT* args, VARIANT* result);
};

namespace internal {

// The shape of a member, without its handler.
struct DispatchShape {
  LPCOLESTR name;
  DISPID dispid;
  WORD kind;
  UINT cParams;
  const VARTYPE* params;
  VARTYPE result;
};

// The name lookup of GetIDsOfNames (names compare without regard to case;
// only the member's own name, no parameter names: cNames must be 1).
HRESULT DispatchIdsOfNames(std::span<const DispatchShape> members, LPOLESTR* rgszNames, UINT cNames,
                           DISPID* rgDispId);

// The checks of Invoke: finds the member of dispid for wFlags, checks and
// converts the arguments into args (declared order) and prepares result.
// DISP_E_MEMBERNOTFOUND, DISP_E_BADPARAMCOUNT, DISP_E_TYPEMISMATCH (with
// *puArgErr) or DISP_E_PARAMNOTFOUND on failure.
HRESULT DispatchPrepare(std::span<const DispatchShape> members, DISPID dispid, WORD wFlags,
                        const DISPPARAMS* pDispParams, size_t* member, VARIANT* args,
                        UINT* puArgErr);

}  // namespace internal

// IDispatch over the table T::kDispatchMembers (a static array of
// DispatchMember<T>). T implements IUnknown and answers IID_IDispatch.
template <class T>
class IDispatchTableImpl : public IDispatch {
 public:
  STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override {
    if (pctinfo == nullptr) return E_POINTER;
    *pctinfo = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override {
    if (ppTInfo != nullptr) *ppTInfo = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* rgszNames, UINT cNames, LCID,
                             DISPID* rgDispId) override {
    return internal::DispatchIdsOfNames(Shapes(), rgszNames, cNames, rgDispId);
  }
  STDMETHODIMP Invoke(DISPID dispIdMember, REFIID, LCID, WORD wFlags, DISPPARAMS* pDispParams,
                      VARIANT* pVarResult, EXCEPINFO*, UINT* puArgErr) override {
    size_t index = 0;
    VARIANT args[4];
    HRESULT hr = internal::DispatchPrepare(Shapes(), dispIdMember, wFlags, pDispParams, &index,
                                           args, puArgErr);
    if (FAILED(hr)) return hr;
    const DispatchMember<T>& member = T::kDispatchMembers[index];
    VARIANT result;
    VariantInit(&result);
    hr = (static_cast<T*>(this)->*member.handler)(args, &result);
    for (UINT i = 0; i < member.cParams; ++i) VariantClear(&args[i]);
    if (pVarResult != nullptr) {
      VariantClear(pVarResult);
      *pVarResult = result;
    } else {
      VariantClear(&result);
    }
    return hr;
  }

 private:
  static std::span<const internal::DispatchShape> Shapes() {
    static const auto shapes = [] {
      std::array<internal::DispatchShape, std::size(T::kDispatchMembers)> out{};
      for (size_t i = 0; i < out.size(); ++i) {
        const auto& m = T::kDispatchMembers[i];
        out[i] = {m.name, m.dispid, m.kind, m.cParams, m.params, m.result};
      }
      return out;
    }();
    return shapes;
  }
};

}  // namespace vlt
