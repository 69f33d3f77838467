// The console dialog driven as a user drives it, on Qt's offscreen platform,
// against the registry of the test's machine root. Message boxes are
// answered by a script; links and help pages go to a recording handler.
#include "ConsoleDlg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <QUrl>
#include <array>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ConsoleApp.h"
#include "RegistryContents.h"
#include "machine_root_test.h"
#include "vlt/registry.h"

namespace {

using tqconsole::testing::kCommandKey;
using tqconsole::testing::kCountingKey;
using tqconsole::testing::KeyExists;
using tqconsole::testing::PutValue;
using tqconsole::testing::Subkeys;
using tqconsole::testing::Value;

constexpr char kSavePrompt[] = "Configuration: Do you wish to save configuration modications?";
constexpr char kRestartPrompt[] =
    "Service Restart: Restart Torvik / Skerra NT service to implement new configuration?";

// Answers the boxes in order and keeps what they said as "caption: text".
class ScriptedPrompts : public CPrompts {
 public:
  // Answers handed out front first, one for each box shown.
  std::deque<QMessageBox::StandardButton> answers;
  // Every box shown, in order, as its caption, a colon and a space, then its text, so a whole
  // sequence of questions can be compared at once.
  std::vector<std::string> asked;

  QMessageBox::StandardButton MessageBox(QWidget*, const QString& strText,
                                         const QString& strCaption,
                                         QMessageBox::StandardButtons buttons,
                                         QMessageBox::Icon) override {
    asked.push_back((strCaption + u": "_qs + strText).toStdString());
    // Once the script is used up, a box that offers OK gets OK and any other gets Cancel; a save
    // question then leaves the dialog open.
    if (answers.empty()) return buttons & QMessageBox::Ok ? QMessageBox::Ok : QMessageBox::Cancel;
    QMessageBox::StandardButton answer = answers.front();
    answers.pop_front();
    return answer;
  }
};

// Stands in for the service restart and only counts the calls, so a Yes to the restart question
// can be checked by number.
class CountingRestart : public CServiceRestart {
 public:
  int nRestarts = 0;
  void Restart(QWidget*, CPrompts&) override { ++nRestarts; }
};

}  // namespace

// What the desktop was asked to open.
class UrlRecorder : public QObject {
  Q_OBJECT

 public:
  std::vector<std::string> urls;

 public slots:
  // Registered as the handler for the URL schemes, it keeps each URL as text instead of opening
  // it.
  void Open(const QUrl& url) { urls.push_back(url.toString().toStdString()); }
};

namespace {

// Each test gets its own machine root from MachineRootTest and its own dialog; the prompts,
// restart and URL recorder are fixture members, so the dialog can refer to them for as long as it
// lives.
class ConsoleDlgTest : public vlt::testing::MachineRootTest {
 protected:
  static void SetUpTestSuite() {
    // The offscreen platform is chosen only when no platform is set, so a run can still ask for a
    // real screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // These are static because QApplication keeps references to argc and argv for as long as it
    // lives.
    static int argc = 1;
    static char arg0[] = "TQConsole_dlg_test";
    static char* argv[] = {arg0, nullptr};
    // One application serves the whole suite; TearDownTestSuite deletes it.
    s_pApp = new QApplication(argc, argv);
  }
  // Before the program's exit, while the rest of Qt still stands.
  static void TearDownTestSuite() { delete s_pApp; }

  void SetUp() override {
    MachineRootTest::SetUp();
    // Sends every link and help page the dialog opens to m_urls, so no browser or mail program
    // starts.
    for (const char* pszScheme : {"file", "https", "mailto"})
      QDesktopServices::setUrlHandler(pszScheme, &m_urls, "Open");
  }

  void TearDown() override {
    // The dialog goes first, while the URL handlers and the machine root it may use still stand.
    m_pDlg.reset();
    for (const char* pszScheme : {"file", "https", "mailto"})
      QDesktopServices::unsetUrlHandler(pszScheme);
    MachineRootTest::TearDown();
  }

  void Open(CConsoleSettings settings = {}) {
    // The default help directory lies under the root and does not exist until a test creates it.
    if (settings.strHelpDirectory.isEmpty())
      settings.strHelpDirectory = QString::fromStdString(Root()) + u"/help"_qs;
    m_pDlg = std::make_unique<CConsoleDlg>(m_prompts, m_restart, settings);
    m_pDlg->show();
    // The dialog has to be shown and then exposed before it can take clicks and keys.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_pDlg.get()));
    // Shortcuts such as F1 go to the active window.
    m_pDlg->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(m_pDlg.get()));
  }

  template <class T>
  T* Control(const char* pszName) {
    T* p = m_pDlg->findChild<T*>(pszName);
    // EXPECT rather than ASSERT: a missing control is reported by name and null is returned to the
    // caller.
    EXPECT_NE(p, nullptr) << pszName;
    return p;
  }
  QTreeWidget* Tree() { return Control<QTreeWidget>("tree"); }
  QTreeWidget* List() { return Control<QTreeWidget>("list"); }
  QLineEdit* Edit(const char* pszName) { return Control<QLineEdit>(pszName); }
  QPushButton* Button(const char* pszName) { return Control<QPushButton>(pszName); }

  // The node at PATH of texts from the top, or null.
  QTreeWidgetItem* Node(const std::vector<const char*>& path) {
    QTreeWidgetItem* pNode = nullptr;
    for (const char* pszText : path) {
      QTreeWidgetItem* pNext = nullptr;
      // The first step searches the top-level items of the tree, and each later step searches the
      // children of the node found.
      const int nCount = pNode != nullptr ? pNode->childCount() : Tree()->topLevelItemCount();
      for (int i = 0; i < nCount && pNext == nullptr; ++i) {
        QTreeWidgetItem* pChild = pNode != nullptr ? pNode->child(i) : Tree()->topLevelItem(i);
        // The first child whose column 0 matches the text exactly is taken.
        if (pChild->text(0) == QString::fromUtf8(pszText)) pNext = pChild;
      }
      if (pNext == nullptr) return nullptr;
      pNode = pNext;
    }
    return pNode;
  }
  void Select(const std::vector<const char*>& path) {
    QTreeWidgetItem* pNode = Node(path);
    ASSERT_NE(pNode, nullptr);
    // Setting the current item makes the dialog react as it does to a user's selection.
    Tree()->setCurrentItem(pNode);
  }
  // One entry per list row, as name=text, for example "Dir=C:\\".
  std::vector<std::string> Rows() {
    std::vector<std::string> rows;
    for (int i = 0; i < List()->topLevelItemCount(); ++i)
      rows.push_back((List()->topLevelItem(i)->text(0) + u"="_qs + List()->topLevelItem(i)->text(1))
                         .toStdString());
    return rows;
  }
  void SetParam(const char* pszName, const char* pszValue) {
    Edit("param")->setText(QString::fromUtf8(pszName));
    Edit("value")->setText(QString::fromUtf8(pszValue));
    // The click on Set makes the dialog take the two fields as one parameter row.
    QTest::mouseClick(Button("set"), Qt::LeftButton);
  }
  // Only types into the name field; when the dialog picks it up shows in the tests that follow.
  void Rename(const char* pszName) { Edit("name")->setText(QString::fromUtf8(pszName)); }
  void Close() { QTest::mouseClick(Button("close"), Qt::LeftButton); }
  bool IsOpen() { return m_pDlg->isVisible(); }

  static inline QApplication* s_pApp = nullptr;
  ScriptedPrompts m_prompts;
  CountingRestart m_restart;
  UrlRecorder m_urls;
  std::unique_ptr<CConsoleDlg> m_pDlg;
};

TEST_F(ConsoleDlgTest, StartsOnTheCollapsedTaskRoot) {
  // Putting a value under the type's key makes "Backup" an element of the first task type.
  PutValue(kCommandKey + std::u16string(u"\\Backup"), u"Cmd", u"backup.exe");
  Open();
  EXPECT_EQ(m_pDlg->windowTitle(), u"Torvik and Skerra Console"_qs);
  ASSERT_EQ(Tree()->topLevelItemCount(), 2);
  // The task root is the current node when the dialog opens.
  EXPECT_EQ(Tree()->currentItem(), Node({"Torvik"}));
  for (const char* pszRoot : {"Torvik", "Skerra"}) EXPECT_FALSE(Node({pszRoot})->isExpanded());
  std::vector<std::string> types;
  // The four type nodes under each root, in their table order.
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 4; ++j)
      types.push_back(Tree()->topLevelItem(i)->child(j)->text(0).toStdString());
  EXPECT_EQ(types,
            (std::vector<std::string>{"Command Execution", "SQL Execution", "Event Logging",
                                      "Email Notification", "Message Timing", "Message Counting",
                                      "File Interception", "Socket Interception"}));
  EXPECT_NE(Node({"Torvik", "Command Execution", "Backup"}), nullptr);

  EXPECT_TRUE(Edit("name")->isVisible());
  EXPECT_TRUE(Edit("name")->text().isEmpty());
  EXPECT_FALSE(Edit("name")->isEnabled());
  for (const char* pszButton : {"set", "add", "remove"})
    EXPECT_FALSE(Button(pszButton)->isEnabled()) << pszButton;
  EXPECT_FALSE(Control<QLabel>("note")->isVisible());
  // With the root current, the group box shows no title.
  EXPECT_TRUE(Control<QGroupBox>("group")->title().trimmed().isEmpty());

  // Closing without a change asks nothing and writes nothing.
  Close();
  EXPECT_FALSE(IsOpen());
  EXPECT_TRUE(m_prompts.asked.empty());
  // The event side's key is still missing after the close, so a close with no change writes
  // nothing at all.
  EXPECT_FALSE(KeyExists(u"SOFTWARE\\Veltrane\\Skerra"));
}

TEST_F(ConsoleDlgTest, RightSideFollowsTheLevel) {
  const std::u16string strKey = kCommandKey;
  // A value directly under the type's key is a type-level parameter, shown when the type node is
  // selected.
  PutValue(strKey, u"Dir", u"C:\\");
  PutValue(strKey + u"\\Backup", u"Cmd", u"backup.exe");
  Open();

  Select({"Torvik", "Command Execution"});
  EXPECT_EQ(Control<QGroupBox>("group")->title(), u"Command Execution"_qs);
  EXPECT_TRUE(Control<QLabel>("note")->isVisible());
  EXPECT_FALSE(Edit("name")->isVisible());
  EXPECT_EQ(Rows(), std::vector<std::string>{"Dir=C:\\"});
  EXPECT_TRUE(Button("add")->isEnabled());
  EXPECT_TRUE(Button("set")->isEnabled());
  EXPECT_FALSE(Button("remove")->isEnabled());
  // The first task type has help id 100, and its elements share the type's id.
  EXPECT_EQ(m_pDlg->HelpId(), 100);

  // Moving to a row loads it for editing.
  List()->setCurrentItem(List()->topLevelItem(0));
  EXPECT_EQ(Edit("param")->text(), u"Dir"_qs);
  EXPECT_EQ(Edit("value")->text(), u"C:\\"_qs);

  Select({"Torvik", "Command Execution", "Backup"});
  EXPECT_EQ(Control<QGroupBox>("group")->title(), u"Command Execution"_qs);
  EXPECT_FALSE(Control<QLabel>("note")->isVisible());
  EXPECT_TRUE(Edit("name")->isVisible());
  EXPECT_TRUE(Edit("name")->isEnabled());
  EXPECT_EQ(Edit("name")->text(), u"Backup"_qs);
  EXPECT_TRUE(Edit("param")->text().isEmpty());
  EXPECT_EQ(Rows(), std::vector<std::string>{"Cmd=backup.exe"});
  EXPECT_TRUE(Button("remove")->isEnabled());
  EXPECT_EQ(m_pDlg->HelpId(), 100);

  // The roots have ids 1 and 2, and each type's id is 100 (task) or 200 (event) plus its table
  // index, so Email Notification, at index 3, gets 103.
  const auto kHelpIds = std::to_array<std::pair<std::vector<const char*>, int>>({
      {{"Torvik"}, 1},
      {{"Skerra"}, 2},
      {{"Torvik", "Email Notification"}, 103},
      {{"Skerra", "Message Timing"}, 200},
      {{"Skerra", "Socket Interception"}, 203},
  });
  for (const auto& [path, nId] : kHelpIds) {
    Select(path);
    EXPECT_EQ(m_pDlg->HelpId(), nId) << *path.begin();
  }
}

TEST_F(ConsoleDlgTest, AddRenameSetAndRemoveThenSave) {
  const std::u16string strKey = kCommandKey;
  PutValue(strKey + u"\\Backup", u"Cmd", u"backup.exe");
  PutValue(strKey + u"\\Cleanup", u"Cmd", u"clean.exe");
  Open();

  // Add under an event type and under a task.
  Select({"Skerra", "Message Counting"});
  QTest::mouseClick(Button("add"), Qt::LeftButton);
  // Add under an event type creates a node named "New event" and selects it.
  ASSERT_NE(Node({"Skerra", "Message Counting", "New event"}), nullptr);
  EXPECT_EQ(Tree()->currentItem(), Node({"Skerra", "Message Counting", "New event"}));
  EXPECT_EQ(Edit("name")->text(), u"New event"_qs);
  Rename("Errors");
  SetParam("EventId", "7");
  SetParam("Ceiling", "10");
  // A Set with an empty name adds no row.
  SetParam("", "ignored");
  SetParam("CEILING", "20");  // replaces the row, taking the case just typed
  EXPECT_EQ(Rows(), (std::vector<std::string>{"EventId=7", "CEILING=20"}));

  Select({"Torvik", "Command Execution", "Backup"});
  EXPECT_NE(Node({"Skerra", "Message Counting", "Errors"}), nullptr);
  // With an element selected, Add puts the new task under that element's type.
  QTest::mouseClick(Button("add"), Qt::LeftButton);
  EXPECT_EQ(Tree()->currentItem(), Node({"Torvik", "Command Execution", "New task"}));
  // A second one needs a name of its own.
  QTest::mouseClick(Button("add"), Qt::LeftButton);
  // "New task" is already taken, so the second task added is named "New task 2".
  EXPECT_EQ(Tree()->currentItem(), Node({"Torvik", "Command Execution", "New task 2"}));

  // Delete in the list: the last row selects the one above, the only row
  // leaves nothing.
  Select({"Torvik", "Command Execution", "New task"});
  SetParam("A", "1");
  SetParam("B", "2");
  List()->setCurrentItem(List()->topLevelItem(1));
  // Delete in the list removes the current row.
  QTest::keyClick(List(), Qt::Key_Delete);
  EXPECT_EQ(Rows(), std::vector<std::string>{"A=1"});
  EXPECT_EQ(List()->currentItem(), List()->topLevelItem(0));
  EXPECT_TRUE(List()->currentItem()->isSelected());
  QTest::keyClick(List(), Qt::Key_Delete);
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(List()->selectedItems().isEmpty());

  // Remove with the button and with Delete in the tree; Delete on a type
  // or a root does nothing.
  Select({"Torvik", "Command Execution", "New task 2"});
  QTest::mouseClick(Button("remove"), Qt::LeftButton);
  EXPECT_EQ(Node({"Torvik", "Command Execution", "New task 2"}), nullptr);
  EXPECT_EQ(Tree()->currentItem(), Node({"Torvik", "Command Execution"}));
  // Delete on a type node leaves it in place.
  QTest::keyClick(Tree(), Qt::Key_Delete);
  Select({"Torvik"});
  QTest::keyClick(Tree(), Qt::Key_Delete);
  // Backup, Cleanup and New task remain.
  EXPECT_EQ(Node({"Torvik", "Command Execution"})->childCount(), 3);
  Select({"Torvik", "Command Execution", "Cleanup"});
  QTest::keyClick(Tree(), Qt::Key_Delete);
  EXPECT_EQ(Node({"Torvik", "Command Execution", "Cleanup"}), nullptr);

  m_prompts.answers = {QMessageBox::Yes, QMessageBox::No};
  // Yes to the save question, then No to the restart question.
  Close();
  EXPECT_FALSE(IsOpen());
  EXPECT_EQ(m_prompts.asked, (std::vector<std::string>{kSavePrompt, kRestartPrompt}));
  EXPECT_EQ(m_restart.nRestarts, 0);
  // The first Set wrote the name "Ceiling", but the saved value holds 20, the data of the later
  // Set that used the name "CEILING".
  EXPECT_EQ(Value(kCountingKey + std::u16string(u"\\Errors"), u"EventId"), "7");
  EXPECT_EQ(Value(kCountingKey + std::u16string(u"\\Errors"), u"Ceiling"), "20");
  EXPECT_EQ(Value(strKey + u"\\Backup", u"Cmd"), "backup.exe");
  // Both of New task's rows were deleted, but its key is still written.
  EXPECT_TRUE(KeyExists(strKey + u"\\New task"));
  EXPECT_FALSE(KeyExists(strKey + u"\\New task 2"));
  EXPECT_FALSE(KeyExists(strKey + u"\\Cleanup"));
}

// Each way through the close sequence, from one change.
TEST_F(ConsoleDlgTest, CloseSequence) {
  struct Case {
    const char* name;
    // Each case either renames the element or makes a Set that changes nothing.
    bool bRename;  // else a Set without a name, which changes nothing
    std::vector<QMessageBox::StandardButton> answers;
    std::vector<std::string> asked;
    bool bClosed;
    const char* pszKeyName;  // the element's key after the close
    int nRestarts;
  };
  // Cancel keeps the dialog open and No closes it without writing; only Yes writes, and the second
  // answer decides whether the service is restarted.
  const auto kCases = std::to_array<Case>({
      {"unchanged", false, {}, {}, true, "Backup", 0},
      {"cancel", true, {QMessageBox::Cancel}, {kSavePrompt}, false, "Backup", 0},
      {"no", true, {QMessageBox::No}, {kSavePrompt}, true, "Backup", 0},
      {"yes, no",
       true,
       {QMessageBox::Yes, QMessageBox::No},
       {kSavePrompt, kRestartPrompt},
       true,
       "backup",
       0},
      {"yes, yes",
       true,
       {QMessageBox::Yes, QMessageBox::Yes},
       {kSavePrompt, kRestartPrompt},
       true,
       "backup",
       1},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The whole tree is cleared before each case, so every case starts from the same single
    // element.
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane");
    PutValue(kCommandKey + std::u16string(u"\\Backup"), u"Cmd", u"backup.exe");
    // Clears the answers and the questions asked in a single step.
    m_prompts = {};
    m_restart.nRestarts = 0;
    Open();
    Select({"Torvik", "Command Execution", "Backup"});
    if (c.bRename)
      Rename("backup");
    else
      SetParam("", "x");
    m_prompts.answers.assign(c.answers.begin(), c.answers.end());
    Close();
    EXPECT_EQ(m_prompts.asked, c.asked);
    EXPECT_EQ(IsOpen(), !c.bClosed);
    // A rename that changes only the case is a change of its own.
    EXPECT_EQ(Subkeys(kCommandKey), std::vector<std::string>{c.pszKeyName});
    // The value is read through the spelling "Backup" in every case, and also after the rename to
    // "backup".
    EXPECT_EQ(Value(kCommandKey + std::u16string(u"\\Backup"), u"Cmd"), "backup.exe");
    EXPECT_EQ(m_restart.nRestarts, c.nRestarts);
    if (!c.bClosed) {
      // The edit was committed; a second close asks again.
      m_prompts.asked.clear();
      m_prompts.answers = {QMessageBox::No};
      Close();
      EXPECT_EQ(m_prompts.asked, std::vector<std::string>{kSavePrompt});
      EXPECT_FALSE(IsOpen());
    }
  }
}

// Escape leaves the dialog open, while Return in a field or in the tree closes it through the
// close sequence.
TEST_F(ConsoleDlgTest, EnterClosesEscDoesNothing) {
  Open();
  QTest::keyClick(Tree(), Qt::Key_Escape);
  EXPECT_TRUE(IsOpen());
  m_pDlg->close();  // the close box: the close sequence, which ends it at once
  EXPECT_FALSE(IsOpen());

  for (const char* pszField : {"param", "value"}) {
    Open();
    Select({"Skerra", "File Interception"});
    Edit(pszField)->setFocus();
    QTest::keyClick(Edit(pszField), Qt::Key_Escape);
    EXPECT_TRUE(IsOpen()) << pszField;
    // Return in the field closes the dialog, and with nothing changed no question is asked.
    QTest::keyClick(Edit(pszField), Qt::Key_Return);
    EXPECT_FALSE(IsOpen()) << pszField;
  }
  Open();
  Tree()->setFocus();
  QTest::keyClick(Tree(), Qt::Key_Return);
  EXPECT_FALSE(IsOpen());
  // None of these closes follows a change, so no question is asked.
  EXPECT_TRUE(m_prompts.asked.empty());
}

// A type whose reading failed shows what was read and is left out of the
// save, which writes the other types.
TEST_F(ConsoleDlgTest, ATypeReadInPartIsNotSaved) {
  const std::u16string strKey = kCommandKey;
  PutValue(strKey + u"\\A", u"Cmd", u"a");
  // The over-long value makes the read of B fail, so the type shows only A, which was read before
  // it.
  PutValue(strKey + u"\\B", u"Long", std::u16string(2100, u'x'));
  PutValue(strKey + u"\\C", u"Cmd", u"c");
  // A snapshot of the task type's tree, for comparison after the save.
  const std::vector<std::string> tree = tqconsole::testing::Dump(strKey);
  Open();
  ASSERT_EQ(Node({"Torvik", "Command Execution"})->childCount(), 1);
  EXPECT_NE(Node({"Torvik", "Command Execution", "A"}), nullptr);
  QTest::mouseClick(Button("add"), Qt::LeftButton);  // at the root: nothing
  Select({"Torvik", "Command Execution", "A"});
  // A is removed in the model only; the save must not carry this over to the registry.
  QTest::mouseClick(Button("remove"), Qt::LeftButton);
  Select({"Skerra", "Message Timing"});
  QTest::mouseClick(Button("add"), Qt::LeftButton);

  m_prompts.answers = {QMessageBox::Yes, QMessageBox::No};
  Close();
  EXPECT_FALSE(IsOpen());
  // The task type was read only in part, so the save leaves its tree exactly as it was.
  EXPECT_EQ(tqconsole::testing::Dump(strKey), tree);
  // The event type was read in full, so the save writes its new element.
  EXPECT_EQ(Subkeys(tqconsole::testing::kTimingKey), std::vector<std::string>{"New event"});
}

TEST_F(ConsoleDlgTest, TabOrderFollowsTheTemplate) {
  PutValue(kCommandKey + std::u16string(u"\\Backup"), u"Cmd", u"backup.exe");
  Open();
  Select({"Torvik", "Command Execution", "Backup"});
  Tree()->setFocus();
  std::vector<std::string> order;
  // Eleven presses of Tab cover the eleven controls once each, in order.
  for (int i = 0; i < 11; ++i) {
    order.push_back(QApplication::focusWidget()->objectName().toStdString());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"tree", "name", "param", "value", "set", "list", "add",
                                             "remove", "help", "about", "close"}));
  // A further Tab wraps round to the tree.
  EXPECT_EQ(QApplication::focusWidget()->objectName(), u"tree"_qs);
}

TEST_F(ConsoleDlgTest, NamesThatTheRegistryCannotHoldAreRefused) {
  const std::u16string strKey = kCommandKey;
  PutValue(strKey + u"\\Backup", u"Cmd", u"backup.exe");
  PutValue(strKey + u"\\Cleanup", u"Cmd", u"clean.exe");
  Open();
  // Each name is paired with the reason the dialog gives for refusing it; "CLEANUP" differs from
  // "Cleanup" only in case and is still taken as a duplicate.
  const auto kRefused = std::to_array<std::pair<const char*, const char*>>({
      {"", "A task or event needs a name."},
      {"a\\b", "The name \"a\\b\" holds a backslash, which a task or event name cannot hold."},
      {"CLEANUP", "Another task or event of this type is named \"Cleanup\" already."},
  });
  for (const auto& [pszName, pszWhy] : kRefused) {
    SCOPED_TRACE(pszName);
    m_prompts = {};
    Select({"Torvik", "Command Execution", "Backup"});
    Rename(pszName);
    // Leaving the element is what submits the new name for the check.
    Select({"Torvik", "Command Execution"});
    // The caption is the application's name, and the text is the reason followed by the name the
    // element keeps.
    EXPECT_EQ(m_prompts.asked,
              std::vector<std::string>{"TQConsole_dlg_test: " + std::string(pszWhy) +
                                       " The task or event keeps the name \"Backup\"."});
    EXPECT_NE(Node({"Torvik", "Command Execution", "Backup"}), nullptr);
  }
  // Refused at close, the dialog stays open with the old name back.
  m_prompts = {};
  Select({"Torvik", "Command Execution", "Backup"});
  Rename("");
  Close();
  // The close is refused, and the old name is back in the name field.
  EXPECT_TRUE(IsOpen());
  EXPECT_EQ(Edit("name")->text(), u"Backup"_qs);
  m_prompts = {};
  // The refusal restored the old name, so no change remains and the second close asks nothing.
  Close();
  EXPECT_FALSE(IsOpen());
  EXPECT_TRUE(m_prompts.asked.empty());
}

TEST_F(ConsoleDlgTest, HelpAndAbout) {
  Open();
  Select({"Skerra"});
  // No page exists yet, so the click reports the failure and opens no URL.
  QTest::mouseClick(Button("help"), Qt::LeftButton);
  EXPECT_EQ(m_prompts.asked,
            std::vector<std::string>{"TQConsole_dlg_test: Failed to launch help."});
  EXPECT_TRUE(m_urls.urls.empty());

  const QString strHelp = QString::fromStdString(Root()) + u"/help"_qs;
  ASSERT_TRUE(QDir().mkpath(strHelp));
  for (const char* pszPage : {"/2.html", "/202.html"}) {
    QFile page(strHelp + QString::fromLatin1(pszPage));
    ASSERT_TRUE(page.open(QIODevice::WriteOnly));
  }
  // F1 on the event root, which is still current, opens the page for its help id 2, that is
  // 2.html.
  QTest::keyClick(Tree(), Qt::Key_F1);
  Select({"Skerra", "File Interception"});
  // File Interception has index 2 on the event side, which gives help id 202 and the page
  // 202.html.
  QTest::mouseClick(Button("help"), Qt::LeftButton);
  EXPECT_EQ(m_urls.urls, (std::vector<std::string>{"file://" + Root() + "/help/2.html",
                                                   "file://" + Root() + "/help/202.html"}));

  m_urls.urls.clear();
  CAboutDlg about(m_pDlg.get());
  about.show();
  QTest::mouseClick(about.findChild<QPushButton*>("website"), Qt::LeftButton);
  QTest::mouseClick(about.findChild<QPushButton*>("support"), Qt::LeftButton);
  // The About box's two buttons open kProductPage and kSupportAddress, in that order.
  EXPECT_EQ(m_urls.urls, (std::vector<std::string>{kProductPage, kSupportAddress}));
}

TEST_F(ConsoleDlgTest, ReadOnlyShowsAndChangesNothing) {
  PutValue(kCommandKey + std::u16string(u"\\Backup"), u"Cmd", u"backup.exe");
  CConsoleSettings settings;
  settings.bReadOnly = true;
  Open(settings);
  Select({"Torvik", "Command Execution", "Backup"});
  EXPECT_EQ(Rows(), std::vector<std::string>{"Cmd=backup.exe"});
  // In read-only mode the name field cannot be edited, and the edit buttons are disabled.
  EXPECT_TRUE(Edit("name")->isReadOnly());
  for (const char* pszButton : {"set", "add", "remove"})
    EXPECT_FALSE(Button(pszButton)->isEnabled()) << pszButton;
  QTest::keyClick(Tree(), Qt::Key_Delete);
  List()->setCurrentItem(List()->topLevelItem(0));
  QTest::keyClick(List(), Qt::Key_Delete);
  // Delete in the tree and in the list left the element and its row unchanged.
  EXPECT_EQ(Rows(), std::vector<std::string>{"Cmd=backup.exe"});
  Close();
  EXPECT_FALSE(IsOpen());
  EXPECT_TRUE(m_prompts.asked.empty());
}

// An account that cannot write the registry is told so and only reads; the
// registry refuses it every change.
TEST_F(ConsoleDlgTest, AnotherAccountOnlyReads) {
  // The child run takes this branch, the parent run the other.
  if (vlt::testing::ChildRole() == "nobody") {
    // The group is changed before the user, because once the user is changed the process could no
    // longer change its group.
    ASSERT_EQ(setgid(65534), 0);
    ASSERT_EQ(setuid(65534), 0);
    CConsoleSettings settings = ConsoleSettings(m_prompts);
    EXPECT_TRUE(settings.bReadOnly);
    EXPECT_EQ(m_prompts.asked,
              std::vector<std::string>{
                  "TQConsole_dlg_test: This account cannot change the machine's configuration: "
                  "run the console as root to change it. The tasks and events are shown for "
                  "reading only."});
    // A task type with index 0, read directly from the registry without the dialog.
    CTEType type(u'T', 0, 100);
    // Reading still succeeds for this account, and the type has its one element.
    EXPECT_TRUE(type.GetFromReg());
    EXPECT_EQ(type.m_elements.size(), 1u);
    // The write is refused, and PutToReg reports FALSE.
    EXPECT_FALSE(type.PutToReg());
    return;
  }
  PutValue(kCommandKey + std::u16string(u"\\Backup"), u"Cmd", u"backup.exe");
  CConsoleSettings settings = ConsoleSettings(m_prompts);
  EXPECT_FALSE(settings.bReadOnly);
  EXPECT_TRUE(m_prompts.asked.empty());
  // Only root can start a child under another account, so other runs stop here.
  if (geteuid() != 0) GTEST_SKIP() << "starting a child under another account needs root";
  // The child needs access to the root directory to read the registry.
  ASSERT_EQ(chmod(Root().c_str(), 0755), 0);
  vlt::testing::ChildProcess child = vlt::testing::StartChild("nobody");
  EXPECT_EQ(child.WaitExitCode(), 0);
  // The value is unchanged after the child finishes.
  EXPECT_EQ(Value(kCommandKey + std::u16string(u"\\Backup"), u"Cmd"), "backup.exe");
}

}  // namespace

#include "ConsoleDlg_test.moc"
