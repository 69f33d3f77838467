// The console dialog. Every control keeps the part it has in the dialog
// template it was drawn from: the same texts, the same tab order, the same
// proportions (laid out here by Qt's layouts, so that it resizes and follows
// the font). Tree nodes carry their item as data; the right side shows the
// current item, m_pCurItem, and its edits are committed into the model when
// the selection moves on and when the dialog closes.
#include "ConsoleDlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QShortcut>
#include <QStyle>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

#include "ConsoleDiag.h"

namespace {

// Template sizes are in dialog units: a quarter of the font's average
// character width across, an eighth of its height down.
struct DialogUnits {
  // Measures the widget's font once; every later conversion uses these factors, even if the font
  // changes afterwards. An average width of 8 px and a height of 16 px give dx = 2 and dy = 2.
  explicit DialogUnits(const QWidget& widget) {
    const QFontMetrics fm(widget.font());
    dx = fm.averageCharWidth() / 4.0;
    dy = fm.height() / 8.0;
  }
  // Rounds to the nearest pixel by adding 0.5 before truncating: with dx = 1.75, X(10) is 17.5 +
  // 0.5, which gives 18.
  int X(int n) const { return static_cast<int>(n * dx + 0.5); }
  int Y(int n) const { return static_cast<int>(n * dy + 0.5); }
  double dx, dy;
};

// Reads back the pointer that SetItemData stored in column 0 under Qt::UserRole; a null node gives
// null.
CItem* ItemData(const QTreeWidgetItem* pNode) {
  return pNode != nullptr ? static_cast<CItem*>(pNode->data(0, Qt::UserRole).value<void*>())
                          : nullptr;
}

// The node does not own the item, so the item must outlive the node; this is why the destructor
// clears the tree first.
void SetItemData(QTreeWidgetItem* pNode, CItem* pItem) {
  pNode->setData(0, Qt::UserRole, QVariant::fromValue(static_cast<void*>(pItem)));
}

QString U16ToQt(const std::u16string& str) { return QString::fromStdU16String(str); }

// The object name lets the control be looked up by name; the Qt parent owns the new button.
QPushButton* Button(const QString& strText, const char* pszName, QWidget* pParent) {
  auto* pButton = new QPushButton(strText, pParent);
  pButton->setObjectName(pszName);
  return pButton;
}

QLineEdit* Edit(const char* pszName, QWidget* pParent) {
  auto* pEdit = new QLineEdit(pParent);
  pEdit->setObjectName(pszName);
  return pEdit;
}

}  // namespace

// Builds every control, lays it out from dialog units, and wires the signals, then fills the tree
// through OnInitDialog; prompts and restart are held by reference and must outlive the dialog.
CConsoleDlg::CConsoleDlg(CPrompts& prompts, CServiceRestart& restart, CConsoleSettings settings,
                         QWidget* pParent)
    : QDialog(pParent),
      m_prompts(prompts),
      m_restart(restart),
      m_settings(std::move(settings)),
      m_hIcon(style()->standardIcon(QStyle::SP_ComputerIcon)) {
  setWindowTitle(u"Torvik and Skerra Console"_qs);
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  // Measured once from the dialog's font at construction; every size below is converted through
  // it.
  const DialogUnits du(*this);

  auto* pTreeLabel = new QLabel(u"&Tasks and Events:"_qs, this);
  m_tree = new QTreeWidget(this);
  m_tree->setObjectName("tree");
  m_tree->setHeaderHidden(true);
  m_tree->setSelectionMode(QAbstractItemView::SingleSelection);
  m_tree->setDragDropMode(QAbstractItemView::NoDragDrop);
  m_tree->setAllColumnsShowFocus(true);
  // Names are never cut short: a long one scrolls, and the type names fit.
  m_tree->setTextElideMode(Qt::ElideNone);
  // The single column sizes to its longest name and does not stretch, so a long name makes the
  // tree scroll sideways instead of being cut.
  m_tree->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  m_tree->header()->setStretchLastSection(false);
  // The minimum width is the widest task or event type name in the tree's font, plus two
  // indentation steps and 10 dialog units.
  int cxTypeNames = 0;
  auto widen = [&](LPCWSTR pszName) {
    cxTypeNames =
        std::max(cxTypeNames, m_tree->fontMetrics().horizontalAdvance(QString::fromUtf16(pszName)));
  };
  std::ranges::for_each(kTaskTypeNames, widen);
  std::ranges::for_each(kEventTypeNames, widen);
  m_tree->setMinimumWidth(cxTypeNames + 2 * m_tree->indentation() + du.X(10));
  pTreeLabel->setBuddy(m_tree);

  m_staticGroup = new QGroupBox(u"Command Execution"_qs, this);
  m_staticGroup->setObjectName("group");

  // The name row, and in its place at type level the class-level note; each
  // keeps its room while the other shows, so that nothing below them moves.
  m_rowName = new QWidget(m_staticGroup);
  auto* pNameLabel = new QLabel(u"Task/event &name:"_qs, m_rowName);
  m_editName = Edit("name", m_rowName);
  pNameLabel->setBuddy(m_editName);
  auto* pNameRow = new QHBoxLayout(m_rowName);
  pNameRow->setContentsMargins(0, 0, 0, 0);
  pNameRow->addWidget(pNameLabel);
  pNameRow->addWidget(m_editName, 1);
  m_staticNote = new QLabel(
      u"Parameters and variables defined at the class level serve as defaults for all "
      "tasks/events defined for the given class."_qs,
      m_staticGroup);
  m_staticNote->setObjectName("note");
  m_staticNote->setWordWrap(true);
  // RetainSizeWhenHidden keeps a hidden widget's space in the grid; because both widgets sit in
  // the same cell, switching between them leaves the rows below in place.
  for (QWidget* pShared : {m_rowName, static_cast<QWidget*>(m_staticNote)}) {
    QSizePolicy policy = pShared->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    pShared->setSizePolicy(policy);
  }
  // Starts with the name row showing; OnSelchangedTree switches to the note for type nodes.
  m_staticNote->hide();

  auto* pParamLabel = new QLabel(u"&Parameter:"_qs, m_staticGroup);
  auto* pValueLabel = new QLabel(u"&Value:"_qs, m_staticGroup);
  m_editParam = Edit("param", m_staticGroup);
  m_editValue = Edit("value", m_staticGroup);
  pParamLabel->setBuddy(m_editParam);
  pValueLabel->setBuddy(m_editValue);
  m_btnSet = Button(u"&Set"_qs, "set", m_staticGroup);

  // A two-column QTreeWidget used as a flat list, with no decoration, no expanding and no sorting
  // or header clicks, so row order stays insertion order, as OnKeydownList's index arithmetic
  // relies on.
  m_list = new QTreeWidget(m_staticGroup);
  m_list->setObjectName("list");
  m_list->setColumnCount(2);
  m_list->setHeaderLabels({u"Parameter"_qs, u"Value"_qs});
  m_list->setRootIsDecorated(false);
  m_list->setItemsExpandable(false);
  m_list->setUniformRowHeights(true);
  m_list->setWordWrap(false);
  m_list->setSelectionMode(QAbstractItemView::SingleSelection);
  m_list->setAllColumnsShowFocus(true);
  m_list->setSortingEnabled(false);
  m_list->header()->setSectionsClickable(false);
  m_list->header()->setSectionsMovable(false);

  // Group contents: x from 147 to 353 inside the box's 133 to 366.
  auto* pGroupGrid = new QGridLayout(m_staticGroup);
  // The margins are in dialog units: the left 14 is 147 − 133 and the right 13 is 366 − 353, the
  // figures given above.
  pGroupGrid->setContentsMargins(du.X(14), du.Y(12), du.X(13), du.Y(11));
  pGroupGrid->setHorizontalSpacing(du.X(6));
  pGroupGrid->setVerticalSpacing(du.Y(2));
  // m_rowName and m_staticNote occupy the same three-column cell; ShowNameRow keeps exactly one of
  // them visible.
  pGroupGrid->addWidget(m_rowName, 0, 0, 1, 3);
  pGroupGrid->addWidget(m_staticNote, 0, 0, 1, 3);
  // Rows 1 and 4 are empty spacer rows: 10 units above the field labels and 4 units above the
  // list.
  pGroupGrid->setRowMinimumHeight(1, du.Y(10));
  pGroupGrid->addWidget(pParamLabel, 2, 0);
  pGroupGrid->addWidget(pValueLabel, 2, 1);
  pGroupGrid->addWidget(m_editParam, 3, 0);
  pGroupGrid->addWidget(m_editValue, 3, 1);
  pGroupGrid->addWidget(m_btnSet, 3, 2);
  pGroupGrid->setRowMinimumHeight(4, du.Y(4));
  pGroupGrid->addWidget(m_list, 5, 0, 1, 3);
  // A stretch ratio of 55:119 divides extra width between the parameter and value columns; the Set
  // column gets none, and its width is held between 20 and 30 units.
  pGroupGrid->setColumnStretch(0, 55);
  pGroupGrid->setColumnStretch(1, 119);
  pGroupGrid->setRowStretch(5, 1);
  m_btnSet->setMinimumWidth(du.X(20));
  m_btnSet->setMaximumWidth(du.X(30));

  m_btnAdd = Button(u"&Add"_qs, "add", this);
  m_btnRemove = Button(u"&Remove"_qs, "remove", this);
  m_btnHelp = Button(u"&Help"_qs, "help", this);
  m_btnAbout = Button(u"A&bout"_qs, "about", this);
  m_btnClose = Button(u"&Close"_qs, "close", this);
  // As the default button, Close is pressed by Enter in a line edit, which runs the close
  // sequence.
  m_btnClose->setDefault(true);
  auto* pButtons = new QHBoxLayout;
  pButtons->setSpacing(du.X(2));
  // Equal stretch, so the five buttons share the row's width evenly.
  for (QPushButton* pButton : {m_btnAdd, m_btnRemove, m_btnHelp, m_btnAbout, m_btnClose})
    pButtons->addWidget(pButton, 1);

  // Tree 111 wide, right side 233, 12 between; buttons below the group.
  auto* pGrid = new QGridLayout(this);
  // Left margin 10, then the tree column, a 12-unit gap, the right column and a right margin of
  // 12; the 111:233 stretch keeps the two columns in the template's proportion.
  pGrid->setContentsMargins(du.X(10), du.Y(12), du.X(12), du.Y(9));
  pGrid->setHorizontalSpacing(du.X(12));
  pGrid->setVerticalSpacing(du.Y(2));
  pGrid->addWidget(pTreeLabel, 0, 0);
  // The tree spans rows 1 to 3, beside the group (rows 0 and 1), the 10-unit gap (row 2) and the
  // buttons (row 3).
  pGrid->addWidget(m_tree, 1, 0, 3, 1);
  pGrid->addWidget(m_staticGroup, 0, 1, 2, 1);
  pGrid->setRowMinimumHeight(2, du.Y(10));
  pGrid->addLayout(pButtons, 3, 1);
  pGrid->setColumnStretch(0, 111);
  pGrid->setColumnStretch(1, 233);
  // Only row 1 grows vertically, so extra height goes to the tree and the group, while the label
  // and buttons keep theirs.
  pGrid->setRowStretch(1, 1);
  // The starting width matches the layout exactly: 10 + 111 + 12 + 233 + 12 = 378 units.
  resize(du.X(378), du.Y(207));

  // The template's order of the tab stops.
  QWidget* const apTabOrder[] = {m_tree,   m_editName,  m_editParam, m_editValue, m_btnSet,  m_list,
                                 m_btnAdd, m_btnRemove, m_btnHelp,   m_btnAbout,  m_btnClose};
  // Links each entry to the next, so Tab walks the array from the tree to Close.
  for (size_t i = 1; i < std::size(apTabOrder); ++i) setTabOrder(apTabOrder[i - 1], apTabOrder[i]);

  // Each change of the current tree node first saves the previous item and then shows the new one;
  // see OnSelchangedTree.
  connect(m_tree, &QTreeWidget::currentItemChanged, this, [this] { OnSelchangedTree(); });
  connect(m_btnAdd, &QPushButton::clicked, this, [this] { OnAdd(); });
  connect(m_btnRemove, &QPushButton::clicked, this, [this] { OnRemove(); });
  // Close runs the same sequence as the close box, via OnOK.
  connect(m_btnClose, &QPushButton::clicked, this, [this] { OnOK(); });
  connect(m_btnSet, &QPushButton::clicked, this, [this] { OnSet(); });
  // Selecting a list row copies its pair into the edits, so Set can overwrite that row.
  connect(m_list, &QTreeWidget::currentItemChanged, this,
          [this](QTreeWidgetItem* pRow) { OnItemchangedList(pRow); });
  connect(m_btnHelp, &QPushButton::clicked, this, [this] { OnHelp(); });
  connect(m_btnAbout, &QPushButton::clicked, this, [this] { OnAbout(); });
  // F1 opens the help page for the current item.
  auto* pF1 = new QShortcut(QKeySequence::HelpContents, this);
  connect(pF1, &QShortcut::activated, this, [this] { OnHelp(); });
  // eventFilter handles three sources: Delete on the tree itself, right clicks on its viewport,
  // and Delete on the list.
  m_tree->installEventFilter(this);
  m_tree->viewport()->installEventFilter(this);
  m_list->installEventFilter(this);

  // Runs last because it selects a tree node, which fires OnSelchangedTree; that handler needs
  // every control to exist.
  OnInitDialog();
}

CConsoleDlg::~CConsoleDlg() {
  // The nodes go before the items they point at.
  m_tree->clear();
}

void CConsoleDlg::OnInitDialog() {
  setWindowIcon(m_hIcon);

  // The task root carries m_itemTaskRoot; each task type gets help id 100 plus its index.
  auto* pTaskRoot = new QTreeWidgetItem(m_tree, {u"Torvik"_qs});
  SetItemData(pTaskRoot, &m_itemTaskRoot);
  for (int i = 0; i < kNumTaskTypes; ++i)
    AddType(pTaskRoot, std::make_unique<CTEType>(u'T', i, 100 + i));
  // Selecting the task root here fires OnSelchangedTree, which shows root level and disables the
  // right side.
  m_tree->setCurrentItem(pTaskRoot);

  auto* pEventRoot = new QTreeWidgetItem(m_tree, {u"Skerra"_qs});
  SetItemData(pEventRoot, &m_itemEventRoot);
  // Event types get help ids 200 plus their index.
  for (int i = 0; i < kNumEventTypes; ++i)
    AddType(pEventRoot, std::make_unique<CTEType>(u'E', i, 200 + i));

  // In read-only mode the edits stay enabled for reading but cannot be typed into; Set, Add and
  // Remove are switched per selection in OnSelchangedTree.
  if (m_settings.bReadOnly) {
    m_editName->setReadOnly(true);
    m_editParam->setReadOnly(true);
    m_editValue->setReadOnly(true);
  }
}

// Column sizing waits for the show event, because only then have the layouts placed the two edits.
void CConsoleDlg::showEvent(QShowEvent* pEvent) {
  QDialog::showEvent(pEvent);
  // Column 0 as wide as the parameter field reaches to the value field; the
  // value column takes the rest.
  m_list->header()->setStretchLastSection(true);
  // With the parameter edit at x 20 and the value edit at x 95, column 0 becomes 75 wide, so the
  // value column starts under the value field.
  m_list->header()->resizeSection(0, m_editValue->x() - m_editParam->x());
}

void CConsoleDlg::ShowNameRow(bool bShow) {
  m_rowName->setVisible(bShow);
  m_staticNote->setVisible(!bShow);
}

// Ownership moves into m_aptrTETypes first, so the raw pointer stays valid for the dialog's life;
// the node and the type then point at each other through item data and m_hItem.
BOOL CConsoleDlg::AddType(QTreeWidgetItem* pParent, std::unique_ptr<CTEType> pOwnedType) {
  CTEType* pType = pOwnedType.get();
  m_aptrTETypes.push_back(std::move(pOwnedType));
  pType->m_hItem = new QTreeWidgetItem(pParent, {QString::fromUtf16(pType->GetName())});
  SetItemData(pType->m_hItem, pType);
  // A type whose reading failed shows what was read.
  const BOOL bRead = pType->GetFromReg();
  // Nodes are built from whatever m_elements holds, even when GetFromReg returned FALSE; that
  // result only goes back to the caller.
  for (const std::unique_ptr<CTEElement>& pElement : pType->m_elements) {
    pElement->m_hItem = new QTreeWidgetItem(pType->m_hItem, {U16ToQt(pElement->m_strName)});
    SetItemData(pElement->m_hItem, pElement.get());
  }
  return bRead;
}

// Checks in order: empty, a backslash, then a case-insensitive clash with another element of the
// same type. The element itself is skipped, so its own name retyped in a different case is
// allowed.
QString CConsoleDlg::RefusalOfName(const CTEElement& element, const QString& strName) const {
  if (strName.isEmpty()) return u"A task or event needs a name."_qs;
  if (strName.contains(u'\\'))
    return u"The name \"%1\" holds a backslash, which a task or event name cannot hold."_qs.arg(
        strName);
  for (const std::unique_ptr<CTEElement>& pOther : element.m_pType->m_elements) {
    if (pOther.get() != &element &&
        strName.compare(U16ToQt(pOther->m_strName), Qt::CaseInsensitive) == 0)
      return u"Another task or event of this type is named \"%1\" already."_qs.arg(
          U16ToQt(pOther->m_strName));
  }
  return {};
}

// Tries the base name, then "base 2", "base 3" and so on, until no element of the type matches
// case-insensitively. With "New task" and "new task 2" present, it returns "New task 3".
QString CConsoleDlg::UniqueElementName(const CTEType& type, const QString& strBase) const {
  for (int n = 1;; ++n) {
    const QString strName = n == 1 ? strBase : u"%1 %2"_qs.arg(strBase).arg(n);
    bool bTaken = false;
    for (const std::unique_ptr<CTEElement>& pElement : type.m_elements)
      bTaken |= strName.compare(U16ToQt(pElement->m_strName), Qt::CaseInsensitive) == 0;
    if (!bTaken) return strName;
  }
}

// Commits the right side into m_pCurItem, then makes the tree's current node the new m_pCurItem.
// It runs after the tree has already moved, so the edits still belong to the previous item. It
// returns FALSE only when a new name was refused.
BOOL CConsoleDlg::SaveCurrent() {
  BOOL bCommitted = TRUE;
  // Roots have nothing to commit; only elements have a name.
  if (m_pCurItem != nullptr && m_pCurItem->m_chLevel == u'E') {
    auto* pElement = static_cast<CTEElement*>(m_pCurItem);
    const QString strName = m_editName->text();
    // An unchanged name is neither checked nor counted as a modification.
    if (strName != U16ToQt(pElement->m_strName)) {
      const QString strRefusal = RefusalOfName(*pElement, strName);
      if (strRefusal.isEmpty()) {
        pElement->m_hItem->setText(0, strName);
        pElement->m_strName = strName.toStdU16String();
        m_bModified = TRUE;
      } else {
        // The name edit goes back to the kept name, and FALSE makes OnOK stay open; the parameters
        // are still committed below.
        m_prompts.AppMessageBox(this,
                                strRefusal + u" The task or event keeps the name \"%1\"."_qs.arg(
                                                 U16ToQt(pElement->m_strName)));
        m_editName->setText(U16ToQt(pElement->m_strName));
        bCommitted = FALSE;
      }
    }
    // The list's rows replace the element's parameters whether or not the name was accepted.
    pElement->m_params.GetFromList(*m_list);
  } else if (m_pCurItem != nullptr && m_pCurItem->m_chLevel == u'T') {
    static_cast<CTEType*>(m_pCurItem)->m_params.GetFromList(*m_list);
  }
  // This is reached on every path, so even after a refused name the tree's new node becomes
  // current.
  m_pCurItem = ItemData(m_tree->currentItem());
  return bCommitted;
}

// Runs on every change of the current tree node, including those made by setCurrentItem in
// OnInitDialog, OnAdd and RemoveElement; SaveCurrent's result is not used here.
void CConsoleDlg::OnSelchangedTree() {
  SaveCurrent();
  // Null when the tree has no current node; the right side is then left as it was.
  if (m_pCurItem == nullptr) return;
  const bool bEditable = !m_settings.bReadOnly;
  // Cleared at every level, so a pair that was typed but not Set is dropped on moving.
  m_editParam->clear();
  m_editValue->clear();
  switch (m_pCurItem->m_chLevel) {
    case u'R':
      // An empty caption that keeps its line, so that the box does not move.
      m_staticGroup->setTitle(u" "_qs);
      m_editName->clear();
      ShowNameRow(true);
      m_list->clear();
      // At root level nothing is enabled, whatever the read-only setting.
      for (QWidget* pControl : std::initializer_list<QWidget*>{
               m_editName, m_editParam, m_editValue, m_btnSet, m_list, m_btnAdd, m_btnRemove})
        pControl->setEnabled(false);
      break;
    case u'T': {
      auto* pType = static_cast<CTEType*>(m_pCurItem);
      m_staticGroup->setTitle(QString::fromUtf16(pType->GetName()));
      // A type has no name of its own, so the class-level note takes the name row's place.
      ShowNameRow(false);
      pType->m_params.PutToList(*m_list);
      for (QWidget* pControl : std::initializer_list<QWidget*>{m_editParam, m_editValue, m_list})
        pControl->setEnabled(true);
      // When read-only, the list stays enabled for browsing while Set and Add are off; Remove is
      // always off for a type.
      m_btnSet->setEnabled(bEditable);
      m_btnAdd->setEnabled(bEditable);
      m_btnRemove->setEnabled(false);
      break;
    }
    // Any level other than R or T is treated as an element.
    default: {
      auto* pElement = static_cast<CTEElement*>(m_pCurItem);
      m_staticGroup->setTitle(QString::fromUtf16(pElement->m_pType->GetName()));
      m_editName->setText(U16ToQt(pElement->m_strName));
      ShowNameRow(true);
      pElement->m_params.PutToList(*m_list);
      for (QWidget* pControl :
           std::initializer_list<QWidget*>{m_editName, m_editParam, m_editValue, m_list})
        pControl->setEnabled(true);
      m_btnSet->setEnabled(bEditable);
      m_btnAdd->setEnabled(bEditable);
      m_btnRemove->setEnabled(bEditable);
      break;
    }
  }
}

// From a type, or from one of its elements, adds a new element to that type under a unique default
// name and selects it. From a root, or when read-only, it does nothing.
void CConsoleDlg::OnAdd() {
  CItem* pSelected = ItemData(m_tree->currentItem());
  if (m_settings.bReadOnly || pSelected == nullptr || pSelected->m_chLevel == u'R') return;
  CTEType* pType = pSelected->m_chLevel == u'T' ? static_cast<CTEType*>(pSelected)
                                                : static_cast<CTEElement*>(pSelected)->m_pType;
  const QString strName =
      UniqueElementName(*pType, pType->m_chKind == u'T' ? u"New task"_qs : u"New event"_qs);
  auto pElement = std::make_unique<CTEElement>(pType, strName.toStdU16String());
  pElement->m_hItem = new QTreeWidgetItem(pType->m_hItem, {strName});
  SetItemData(pElement->m_hItem, pElement.get());
  CTEElement* pNew = pElement.get();
  // The node already points at the element; the push moves only the unique_ptr, not the element.
  pType->m_elements.push_back(std::move(pElement));
  // Selecting the new node saves the previous item, then shows the new element with an empty list.
  m_tree->setCurrentItem(pNew->m_hItem);
  m_tree->scrollToItem(pNew->m_hItem);
  m_bModified = TRUE;
}

void CConsoleDlg::OnRemove() {
  CItem* pTEElement = ItemData(m_tree->currentItem());
  // Remove is enabled only on element nodes; at any other level ENSURE fails and nothing is
  // removed.
  if (pTEElement == nullptr || !ENSURE(pTEElement->m_chLevel == 'E')) return;
  RemoveElement(static_cast<CTEElement*>(pTEElement));
}

void CConsoleDlg::RemoveElement(CTEElement* pElement) {
  if (m_settings.bReadOnly) return;
  CTEType* pType = pElement->m_pType;
  // The element's pending edits are committed to it, and go with it.
  m_tree->setCurrentItem(pType->m_hItem);
  // Deleting the node takes it out of the tree; erase_if then destroys the element the node
  // pointed at, so the node must go first.
  delete pElement->m_hItem;
  std::erase_if(pType->m_elements,
                [pElement](const std::unique_ptr<CTEElement>& p) { return p.get() == pElement; });
  m_bModified = TRUE;
}

// Overwrites the first row whose parameter matches case-insensitively, taking the new spelling
// ("Path" replaces "PATH"), or appends a row. An empty parameter is ignored; an empty value is
// stored.
void CConsoleDlg::OnSet() {
  const QString strParam = m_editParam->text();
  const QString strValue = m_editValue->text();
  if (m_settings.bReadOnly || strParam.isEmpty()) return;
  // Counted as a modification even when the value is unchanged.
  m_bModified = TRUE;
  for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
    QTreeWidgetItem* pRow = m_list->topLevelItem(i);
    if (pRow->text(0).compare(strParam, Qt::CaseInsensitive) == 0) {
      pRow->setText(0, strParam);
      pRow->setText(1, strValue);
      return;
    }
  }
  new QTreeWidgetItem(m_list, {strParam, strValue});
}

// Deletes the current row only if it is also selected, then selects the row now at the same index,
// or the new last row. Deleting index 1 of 3 selects the old third row; deleting index 2 of 3
// selects index 1.
void CConsoleDlg::OnKeydownList() {
  QTreeWidgetItem* pRow = m_list->currentItem();
  if (m_settings.bReadOnly || pRow == nullptr || !pRow->isSelected()) return;
  const int nRow = m_list->indexOfTopLevelItem(pRow);
  delete pRow;
  const int nCount = m_list->topLevelItemCount();
  if (nCount > 0) {
    QTreeWidgetItem* pNext = m_list->topLevelItem(std::min(nRow, nCount - 1));
    m_list->setCurrentItem(pNext);
  } else {
    // With no rows left there is no current row; OnItemchangedList gets null and leaves the edits
    // alone.
    m_list->setCurrentItem(nullptr);
  }
  m_bModified = TRUE;
}

void CConsoleDlg::OnItemchangedList(QTreeWidgetItem* pRow) {
  if (pRow == nullptr) return;
  m_editParam->setText(pRow->text(0));
  m_editValue->setText(pRow->text(1));
}

int CConsoleDlg::HelpId() const {
  // With no current item, the task root's page, 1. Task type 3 and each of its elements give 103.
  if (m_pCurItem == nullptr) return 1;
  switch (m_pCurItem->m_chLevel) {
    case u'R':
      return m_pCurItem->m_chKind == u'T' ? 1 : 2;
    case u'T':
      return static_cast<const CTEType*>(m_pCurItem)->m_nHelpId;
    default:
      return static_cast<const CTEElement*>(m_pCurItem)->m_pType->m_nHelpId;
  }
}

void CConsoleDlg::OnHelp() {
  // The page path is the help directory, a slash, the id and ".html"; id 102 gives
  // "<directory>/102.html".
  const QString strPage = u"%1/%2.html"_qs.arg(m_settings.strHelpDirectory).arg(HelpId());
  // A missing page is reported without calling openUrl; a failing openUrl gets the same message.
  if (!QFileInfo(strPage).isFile() || !QDesktopServices::openUrl(QUrl::fromLocalFile(strPage)))
    m_prompts.AppMessageBox(this, u"Failed to launch help."_qs);
}

void CConsoleDlg::OnAbout() {
  // Modal: the console waits until the About box closes.
  CAboutDlg about(this);
  about.exec();
}

// The close sequence: commit the current item, and stay open if its name was refused; close at
// once if nothing changed; otherwise ask. No closes without writing; Cancel, or dismissing the
// question, keeps the dialog open.
void CConsoleDlg::OnOK() {
  if (!SaveCurrent()) return;
  if (!m_bModified) {
    // Every closing path ends with result code 0.
    done(0);
    return;
  }
  switch (m_prompts.MessageBox(
      this, u"Do you wish to save configuration modications?"_qs, u"Configuration"_qs,
      QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Question)) {
    case QMessageBox::Yes:
      break;
    case QMessageBox::No:
      done(0);
      return;
    default:
      return;
  }
  // Yes writes each type to the registry in turn; a failed write makes ENSURE fail but stops
  // neither the rest nor the close.
  for (size_t i = 0; i < m_aptrTETypes.size(); ++i) ENSURE(m_aptrTETypes[i]->PutToReg());
  // The restart question comes only after the writes, and the dialog closes whichever answer is
  // given.
  if (m_prompts.MessageBox(this,
                           u"Restart Torvik / Skerra NT service to implement new configuration?"_qs,
                           u"Service Restart"_qs, QMessageBox::Yes | QMessageBox::No,
                           QMessageBox::Question) == QMessageBox::Yes)
    m_restart.Restart(this, m_prompts);
  done(0);
}

// Empty, so Esc does not close the dialog past the save question.
void CConsoleDlg::reject() {}

void CConsoleDlg::closeEvent(QCloseEvent* pEvent) {
  // The close is always refused here; OnOK closes through done() when the sequence allows.
  pEvent->ignore();
  OnOK();
}

bool CConsoleDlg::eventFilter(QObject* pObject, QEvent* pEvent) {
  // Right-button presses, releases and double clicks on the tree's viewport are consumed, so they
  // do not change the selection.
  if (pObject == m_tree->viewport() &&
      (pEvent->type() == QEvent::MouseButtonPress || pEvent->type() == QEvent::MouseButtonRelease ||
       pEvent->type() == QEvent::MouseButtonDblClick) &&
      static_cast<QMouseEvent*>(pEvent)->button() == Qt::RightButton)
    return true;  // a right click does nothing
  if (pEvent->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(pEvent)->key() == Qt::Key_Delete) {
    // Delete on the tree removes elements only; on a root or a type the key is still consumed.
    // RemoveElement checks read-only itself.
    if (pObject == m_tree) {
      CItem* pSelected = ItemData(m_tree->currentItem());
      if (pSelected != nullptr && pSelected->m_chLevel == u'E')
        RemoveElement(static_cast<CTEElement*>(pSelected));
      return true;
    }
    // Delete on the list is always consumed, even when OnKeydownList removes nothing.
    if (pObject == m_list) {
      OnKeydownList();
      return true;
    }
  }
  return QDialog::eventFilter(pObject, pEvent);
}

// A small About box: icon, title and version, a group whose two buttons open the product page and
// the support address, and OK and Cancel, which both just close it.
CAboutDlg::CAboutDlg(QWidget* pParent) : QDialog(pParent) {
  setWindowTitle(u"About Torvik and Skerra"_qs);
  auto* pIcon = new QLabel(this);
  pIcon->setPixmap(style()->standardIcon(QStyle::SP_ComputerIcon).pixmap(32, 32));
  auto* pTitle = new QLabel(u"Torvik and Skerra Console"_qs, this);
  auto* pVersion = new QLabel(u"Version 1.0.0"_qs, this);

  auto* pGroup = new QGroupBox(u"Support and Product Information"_qs, this);
  auto* pText = new QLabel(
      u"Visit the web site for product news and updates, or write to support with "
      "questions and problems."_qs,
      pGroup);
  pText->setWordWrap(true);
  auto* pSupport = Button(u"&Support"_qs, "support", pGroup);
  auto* pWebsite = Button(u"&Website"_qs, "website", pGroup);
  auto* pLinks = new QHBoxLayout;
  pLinks->addStretch(1);
  pLinks->addWidget(pSupport);
  pLinks->addWidget(pWebsite);
  auto* pGroupLayout = new QVBoxLayout(pGroup);
  pGroupLayout->addWidget(pText);
  pGroupLayout->addLayout(pLinks);

  auto* pButtons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  pButtons->button(QDialogButtonBox::Ok)->setDefault(true);

  auto* pHead = new QHBoxLayout;
  auto* pHeadText = new QVBoxLayout;
  pHeadText->addWidget(pTitle);
  pHeadText->addWidget(pVersion);
  pHead->addWidget(pIcon, 0, Qt::AlignTop);
  pHead->addLayout(pHeadText, 1);
  auto* pLayout = new QVBoxLayout(this);
  pLayout->addLayout(pHead);
  pLayout->addWidget(pGroup);
  pLayout->addWidget(pButtons);

  connect(pWebsite, &QPushButton::clicked, this, [this] { OnWebsite(); });
  connect(pSupport, &QPushButton::clicked, this, [this] { OnSupport(); });
  connect(pButtons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(pButtons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

// The result of openUrl is not checked, so nothing is shown if it fails.
void CAboutDlg::OnWebsite() { QDesktopServices::openUrl(QUrl(QString::fromLatin1(kProductPage))); }

void CAboutDlg::OnSupport() {
  QDesktopServices::openUrl(QUrl(QString::fromLatin1(kSupportAddress)));
}
