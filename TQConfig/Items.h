// The console's model of the configuration: the task and event types, their
// elements (one task or event each) and the parameters of both, read from
// and written to the registry layout the service loads at start.
//
// Every item is the data of one node of the dialog's tree: the two roots
// are bare CItem objects, types and elements carry their node in m_hItem.
// The arrays own what they hold; an element's type owns the element.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Globals.h"
#include "vlt/types.h"

class QTreeWidget;
class QTreeWidgetItem;

// Type names by kind, in the service's table order.
inline constexpr const LPCWSTR* g_apszTaskTypes = kTaskTypeNames;
inline constexpr const LPCWSTR* g_apszEventTypes = kEventTypeNames;

// Roots of the two kinds under HKEY_LOCAL_MACHINE.
inline constexpr WCHAR kTaskRootKey[] = u"SOFTWARE\\Veltrane\\Torvik\\Tasks";
inline constexpr WCHAR kEventRootKey[] = u"SOFTWARE\\Veltrane\\Skerra\\Events";

class CItem {
 public:
  CItem(WCHAR chKind, WCHAR chLevel) : m_chKind(chKind), m_chLevel(chLevel) {}

  WCHAR m_chKind;   // 'T' task side (Torvik), 'E' event side (Skerra)
  WCHAR m_chLevel;  // 'R' root, 'T' type, 'E' element
};

struct CParam {
  std::u16string m_strName;   // the registry value's name
  std::u16string m_strValue;  // its data, a template
};

class CParamArray : public std::vector<std::unique_ptr<CParam>> {
 public:
  void DeleteAll() { clear(); }
  void Add(std::u16string strName, std::u16string strValue);

  // Appends the values of the key (a path under HKEY_LOCAL_MACHINE) in the
  // registry's order; FALSE at the first that cannot be read, the pairs
  // before it staying.
  BOOL GetFromReg(const std::u16string& strKey);
  // Writes every pair as a REG_SZ value, creating the key when needed; an
  // empty array writes nothing and creates no key. FALSE at the first failure.
  BOOL PutToReg(const std::u16string& strKey) const;

  // The rows of the dialog's parameter list (name in column 0, text in
  // column 1) replace the pairs; PutToList does the reverse. Always TRUE.
  BOOL GetFromList(const QTreeWidget& list);
  BOOL PutToList(QTreeWidget& list) const;
};

class CTEType;

class CTEElement : public CItem {
 public:
  CTEElement(CTEType* pType, std::u16string strName);

  std::u16string GetRegKey() const;

  CTEType* m_pType;  // the owning type
  std::u16string m_strName;
  QTreeWidgetItem* m_hItem = nullptr;
  CParamArray m_params;
};

class CTEElementArray : public std::vector<std::unique_ptr<CTEElement>> {
 public:
  void DeleteAll() { clear(); }
};

class CTEType : public CItem {
 public:
  CTEType(WCHAR chKind, int nIndex, int nHelpId);

  LPCWSTR GetName() const;
  std::u16string GetRegKey() const;
  // Reads the class-level parameters and the elements. A missing type key
  // is an empty type. On FALSE the model holds what was read before the
  // failure, and the type is marked incomplete.
  BOOL GetFromReg();
  // Replaces the type's registry tree by the model. A type whose reading
  // failed is not written at all (FALSE): the model holds only part of its
  // tree, and writing it would delete the rest.
  BOOL PutToReg() const;
  BOOL IsIncomplete() const { return m_bIncomplete; }

  int m_nIndex;  // 0 to 3 in the kind's type-name table
  QTreeWidgetItem* m_hItem = nullptr;
  int m_nHelpId;  // 100 to 103 task types, 200 to 203 event types
  CParamArray m_params;
  CTEElementArray m_elements;

 private:
  BOOL m_bIncomplete = FALSE;
};

class CTETypeArray : public std::vector<std::unique_ptr<CTEType>> {
 public:
  void DeleteAll() { clear(); }
};
