// The console's one dialog, "Torvik and Skerra Console": the tree of task
// and event types and their elements on the left, the selected item's name
// and parameters on the right. Edits change the model only; the registry is
// written by the close sequence, when the user agrees to save.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QString>
#include <memory>

#include "Items.h"
#include "Prompts.h"
#include "ServiceRestart.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

struct CConsoleSettings {
  // The registry cannot be written by this account: the configuration is
  // shown, nothing can be changed.
  bool bReadOnly = false;
  // The help: one page per context id, <id>.html, in this directory.
  QString strHelpDirectory;
};

class CConsoleDlg : public QDialog {
  Q_OBJECT

 public:
  CConsoleDlg(CPrompts& prompts, CServiceRestart& restart, CConsoleSettings settings,
              QWidget* pParent = nullptr);
  ~CConsoleDlg() override;

  // The help context id of the current item: 1 task root, 2 event root, a
  // type's own id, an element its type's.
  int HelpId() const;

  // Esc does nothing; the close box, Alt+F4 and Close run the close sequence.
  void reject() override;

 protected:
  void closeEvent(QCloseEvent* pEvent) override;
  void showEvent(QShowEvent* pEvent) override;
  bool eventFilter(QObject* pObject, QEvent* pEvent) override;

 private:
  void OnInitDialog();
  void ShowNameRow(bool bShow);
  BOOL AddType(QTreeWidgetItem* pParent, std::unique_ptr<CTEType> pType);
  BOOL SaveCurrent();
  void OnSelchangedTree();
  void OnAdd();
  void OnRemove();
  void RemoveElement(CTEElement* pElement);
  void OnSet();
  void OnKeydownList();
  void OnItemchangedList(QTreeWidgetItem* pRow);
  void OnHelp();
  void OnAbout();
  void OnOK();
  // Why NAME cannot name ELEMENT, or empty when it can.
  QString RefusalOfName(const CTEElement& element, const QString& strName) const;
  QString UniqueElementName(const CTEType& type, const QString& strBase) const;

  CPrompts& m_prompts;
  CServiceRestart& m_restart;
  const CConsoleSettings m_settings;

  QLabel* m_staticNote;
  QLineEdit* m_editValue;
  QLineEdit* m_editParam;
  QPushButton* m_btnSet;
  QPushButton* m_btnRemove;
  QPushButton* m_btnAdd;
  QGroupBox* m_staticGroup;
  QLineEdit* m_editName;
  QTreeWidget* m_list;
  QTreeWidget* m_tree;
  // The name row and the class-level note share one place.
  QWidget* m_rowName;
  QPushButton* m_btnHelp;
  QPushButton* m_btnAbout;
  QPushButton* m_btnClose;

  BOOL m_bModified = FALSE;
  CItem* m_pCurItem = nullptr;
  CTETypeArray m_aptrTETypes;
  CItem m_itemTaskRoot{u'T', u'R'};
  CItem m_itemEventRoot{u'E', u'R'};
  QIcon m_hIcon;
};

// "About Torvik and Skerra": the product page and the support address open
// through the desktop's URL handler.
class CAboutDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CAboutDlg(QWidget* pParent = nullptr);

 private:
  void OnWebsite();
  void OnSupport();
};

// Where the About box points.
inline constexpr char kProductPage[] = "https://www.veltrane.example/torvik-skerra/";
inline constexpr char kSupportAddress[] = "mailto:support@veltrane.example";
