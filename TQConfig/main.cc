// TQConsole: the configuration console of the Torvik and Skerra service. Its
// whole user interface is one dialog; closing it offers to save and to
// restart the service.
#include <QApplication>

#include "ConsoleApp.h"
#include "ConsoleDlg.h"
#include "ServiceRestart.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  CScreenPrompts prompts;
  CScmServiceRestart restart;
  CConsoleDlg dlg(prompts, restart, ConsoleSettings(prompts));
  dlg.exec();
  return 0;
}
