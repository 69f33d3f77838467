/*
 * Walks a type library through ITypeLib and ITypeInfo and writes one text line for the library,
 * for each type, and for each method or field. Every attribute block and description it obtains is
 * released again. DumpTypeLib writes the library line and hands each type info to DumpType, which
 * picks a line format by type kind. Take converts a BSTR and frees it, so each string the code
 * receives goes through Take.
 */
#include "typelib_dump.h"

#include "vlt/text.h"

namespace vlt::testing {
namespace {

std::string Take(BSTR text) {
  // Length comes from SysStringLen, so embedded nulls are kept. A null BSTR gives an empty string.
  std::string out = text != nullptr ? Utf16ToUtf8(std::u16string(text, SysStringLen(text))) : "";
  SysFreeString(text);
  return out;
}

std::string Guid(REFGUID guid) {
  // 39 WCHARs hold the 38-character braced GUID text plus its terminator.
  WCHAR text[39];
  StringFromGUID2(guid, text, 39);
  return Utf16ToUtf8(text);
}

std::string Hex(DWORD v) {
  char text[16];
  // Lowercase hex without a prefix, e.g. 0x409 prints as "409".
  std::snprintf(text, sizeof text, "%x", v);
  return text;
}

void DumpType(ITypeInfo* info, std::string* out) {
  TYPEATTR* attr = nullptr;
  if (FAILED(info->GetTypeAttr(&attr))) return;
  BSTR name = nullptr, help = nullptr;
  info->GetDocumentation(MEMBERID_NIL, &name, &help, nullptr, nullptr);
  // Help is converted and freed before the switch, so it is released on every branch. It appears
  // as a quoted suffix only when present.
  const std::string help_text = help != nullptr ? " \"" + Take(help) + "\"" : "";
  switch (attr->typekind) {
    case TKIND_INTERFACE:
      *out += "interface " + Take(name) + " " + Guid(attr->guid) + help_text + "\n";
      for (UINT i = 0; i < attr->cFuncs; ++i) {
        FUNCDESC* func = nullptr;
        if (FAILED(info->GetFuncDesc(i, &func))) continue;
        BSTR member = nullptr;
        info->GetDocumentation(func->memid, &member, nullptr, nullptr, nullptr);
        *out += "  method " + std::to_string(func->oVft / sizeof(void*)) + " " + Take(member) +
                " params " + std::to_string(func->cParams) + "\n";
        info->ReleaseFuncDesc(func);
      }
      break;
    case TKIND_RECORD:
      *out += "record " + Take(name) + " size " + std::to_string(attr->cbSizeInstance) + "\n";
      for (UINT i = 0; i < attr->cVars; ++i) {
        VARDESC* var = nullptr;
        if (FAILED(info->GetVarDesc(i, &var))) continue;
        BSTR member = nullptr;
        info->GetDocumentation(var->memid, &member, nullptr, nullptr, nullptr);
        *out += "  field " + std::to_string(var->oInst) + " " + Take(member) + " vt " +
                std::to_string(var->elemdescVar.tdesc.vt) + "\n";
        info->ReleaseVarDesc(var);
      }
      break;
    // Any kind other than interface or record is printed in the coclass format.
    default:
      *out += "coclass " + Take(name) + " " + Guid(attr->guid) + help_text + "\n";
      break;
  }
  info->ReleaseTypeAttr(attr);
}

}  // namespace

std::string DumpTypeLib(ITypeLib* lib) {
  std::string out;
  TLIBATTR* attr = nullptr;
  // Without library attributes the result is empty, with no type lines either.
  if (FAILED(lib->GetLibAttr(&attr))) return out;
  BSTR name = nullptr, help = nullptr;
  lib->GetDocumentation(-1, &name, &help, nullptr, nullptr);
  out += "library " + Take(name) + " " + Guid(attr->guid) + " " +
         std::to_string(attr->wMajorVerNum) + "." + std::to_string(attr->wMinorVerNum) + " lcid " +
         Hex(attr->lcid) + " \"" + Take(help) + "\"\n";
  lib->ReleaseTLibAttr(attr);
  // Types are printed in the library's index order. A type whose info cannot be fetched is
  // skipped.
  for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
    ITypeInfo* info = nullptr;
    if (FAILED(lib->GetTypeInfo(i, &info))) continue;
    DumpType(info, &out);
    info->Release();
  }
  return out;
}

}  // namespace vlt::testing
