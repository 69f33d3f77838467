/*
 * Decides, before the dialog opens, whether this account may write the configuration and where the
 * help pages live.
 */
#include "ConsoleApp.h"

#include <QCoreApplication>

#include "vlt/registry.h"

BOOL CanWriteConfiguration() {
  // The probe opens the SOFTWARE key for setting values and closes it at once: only whether the
  // open succeeds matters.
  HKEY hKey;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_SET_VALUE, &hKey) != ERROR_SUCCESS)
    return FALSE;
  RegCloseKey(hKey);
  return TRUE;
}

CConsoleSettings ConsoleSettings(CPrompts& prompts) {
  CConsoleSettings settings;
  settings.strHelpDirectory = QCoreApplication::applicationFilePath() + u".help"_qs;
  // Read-only follows from the probe alone; the warning has no parent because no dialog exists
  // yet.
  settings.bReadOnly = !CanWriteConfiguration();
  if (settings.bReadOnly)
    prompts.AppMessageBox(nullptr,
                          u"This account cannot change the machine's configuration: "
                          "run the console as root to change it. The tasks and events "
                          "are shown for reading only."_qs);
  return settings;
}
