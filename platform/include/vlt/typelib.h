// Type libraries: a program declares its type library in code as a
// descriptor (the interfaces with their methods in vtable order, the
// structures with their fields, the coclasses), LoadTypeLib reads it back
// through ITypeLib and ITypeInfo, and RegisterTypeLib writes its registry
// entries (HKCR\TypeLib\{LIBID} and Interface\{IID}).
//
// The structures below hold the fields of their Windows namesakes that a
// reader needs to list a library: what Windows has beyond them is left out.
#pragma once

#include <span>

#include "vlt/oleauto.h"

// Types of type descriptions beyond the VARIANT types of vlt/oleauto.h.
inline constexpr VARTYPE VT_I2 = 2;
inline constexpr VARTYPE VT_UI2 = 18;
inline constexpr VARTYPE VT_UI4 = 19;
inline constexpr VARTYPE VT_UI8 = 21;
inline constexpr VARTYPE VT_HRESULT = 25;
inline constexpr VARTYPE VT_PTR = 26;
inline constexpr VARTYPE VT_USERDEFINED = 29;
inline constexpr VARTYPE VT_LPWSTR = 31;

using MEMBERID = LONG;
inline constexpr MEMBERID MEMBERID_NIL = -1;

enum TYPEKIND {
  TKIND_ENUM,
  TKIND_RECORD,
  TKIND_MODULE,
  TKIND_INTERFACE,
  TKIND_DISPATCH,
  TKIND_COCLASS
};
enum FUNCKIND { FUNC_VIRTUAL, FUNC_PUREVIRTUAL, FUNC_NONVIRTUAL, FUNC_STATIC, FUNC_DISPATCH };
enum INVOKEKIND { INVOKE_FUNC = 1 };
enum VARKIND { VAR_PERINSTANCE };
enum SYSKIND { SYS_WIN16, SYS_WIN32, SYS_MAC, SYS_WIN64 };

struct TLIBATTR {
  GUID guid;
  LCID lcid;
  SYSKIND syskind;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  WORD wLibFlags;
};

struct TYPEATTR {
  GUID guid;
  LCID lcid;
  ULONG cbSizeInstance;  // a structure's size, a pointer's for an interface
  TYPEKIND typekind;
  WORD cFuncs;
  WORD cVars;
  WORD cImplTypes;
  WORD wTypeFlags;
};

struct TYPEDESC {
  VARTYPE vt;
};
struct ELEMDESC {
  TYPEDESC tdesc;
};

struct FUNCDESC {
  MEMBERID memid;
  FUNCKIND funckind;
  INVOKEKIND invkind;
  SHORT cParams;
  SHORT oVft;  // byte offset of the method in the vtable
  ELEMDESC elemdescFunc;
};

struct VARDESC {
  MEMBERID memid;
  ULONG oInst;  // byte offset of the field in the structure
  ELEMDESC elemdescVar;
  VARKIND varkind;
};

// {00020401-0000-0000-C000-000000000046}
DEFINE_GUID(IID_ITypeInfo, 0x00020401, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x46);
// {00020402-0000-0000-C000-000000000046}
DEFINE_GUID(IID_ITypeLib, 0x00020402, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x46);

// One type: its members are numbered 0 to cFuncs - 1 (methods) and 0 to
// cVars - 1 (fields); a member's id is its index. GetDocumentation with
// MEMBERID_NIL names the type itself. TYPE_E_ELEMENTNOTFOUND for an index
// out of range.
struct ITypeInfo : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetTypeAttr(TYPEATTR** ppTypeAttr) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetVarDesc(UINT index, VARDESC** ppVarDesc) = 0;
  // The type's (MEMBERID_NIL) or a member's name and help string; either
  // out pointer may be null.
  virtual HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID memid, BSTR* pBstrName,
                                                     BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                                     BSTR* pBstrHelpFile) = 0;
  virtual void STDMETHODCALLTYPE ReleaseTypeAttr(TYPEATTR* pTypeAttr) = 0;
  virtual void STDMETHODCALLTYPE ReleaseFuncDesc(FUNCDESC* pFuncDesc) = 0;
  virtual void STDMETHODCALLTYPE ReleaseVarDesc(VARDESC* pVarDesc) = 0;

 protected:
  ~ITypeInfo() = default;
};

struct ITypeLib : public IUnknown {
  virtual UINT STDMETHODCALLTYPE GetTypeInfoCount() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, ITypeInfo** ppTInfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfoType(UINT index, TYPEKIND* pTKind) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTinfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR** ppTLibAttr) = 0;
  // index -1: the library's name and help string.
  virtual HRESULT STDMETHODCALLTYPE GetDocumentation(INT index, BSTR* pBstrName,
                                                     BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                                     BSTR* pBstrHelpFile) = 0;
  virtual void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR* pTLibAttr) = 0;

 protected:
  ~ITypeLib() = default;
};

namespace vlt {

// A type library as a program declares it. All arrays and texts must have
// static storage duration.
struct TypeLibMember {
  LPCOLESTR name;
  VARTYPE vt;     // a method's result, a field's type
  SHORT cParams;  // methods
  ULONG oInst;    // fields: offset in the structure
};

struct TypeLibType {
  TYPEKIND typekind;  // TKIND_INTERFACE, TKIND_RECORD or TKIND_COCLASS
  LPCOLESTR name;
  GUID guid;  // GUID_NULL for a structure without one
  LPCOLESTR helpString;
  ULONG cbSizeInstance;                    // structures
  std::span<const TypeLibMember> methods;  // interfaces, after IUnknown's three
  std::span<const TypeLibMember> fields;   // structures
  std::span<const GUID> implemented;       // coclasses: their interfaces, the default first
};

struct TypeLibDescriptor {
  GUID libid;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  LCID lcid;
  LPCOLESTR name;
  LPCOLESTR helpString;
  std::span<const TypeLibType> types;
};

// A static object of this type makes DESCRIPTOR type-library resource ID of
// the program (LoadTypeLib finds it by the program's path).
class TypeLibResource {
 public:
  TypeLibResource(UINT id, const TypeLibDescriptor& descriptor);
  TypeLibResource(const TypeLibResource&) = delete;
  TypeLibResource& operator=(const TypeLibResource&) = delete;
};

}  // namespace vlt

// The type library of the program file szFile: its full path (the program's
// own, as GetModuleFileNameW gives it), optionally followed by "\N" for
// type-library resource N (1 otherwise). TYPE_E_CANTLOADLIBRARY for another
// file or a resource the program does not have.
HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib);

// Writes HKCR\TypeLib\{LIBID}\<major.minor> (default: the help string, else
// the name; subkeys FLAGS = "0", HELPDIR = szHelpDir or the file's folder,
// <lcid>\win64 = szFullPath) and, for every interface, HKCR\Interface\{IID}
// (default: its name; TypeLib\ default the LIBID, value Version).
HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir);
// Removes what RegisterTypeLib wrote for that version of the library, and the
// TypeLib key of the LIBID when no other version is left.
HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid,
                          SYSKIND syskind);

inline constexpr HRESULT TYPE_E_CANTLOADLIBRARY = static_cast<HRESULT>(0x80029C4A);
