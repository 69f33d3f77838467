/*
 * Shows the console's message boxes on screen: AppMessageBox fills in the caption, button and icon
 * and hands the box to the virtual MessageBox.
 */
#include "Prompts.h"

#include <QCoreApplication>

void CPrompts::AppMessageBox(QWidget* pParent, const QString& strText) {
  MessageBox(pParent, strText, QCoreApplication::applicationName(), QMessageBox::Ok,
             QMessageBox::Warning);
}

QMessageBox::StandardButton CScreenPrompts::MessageBox(QWidget* pParent, const QString& strText,
                                                       const QString& strCaption,
                                                       QMessageBox::StandardButtons buttons,
                                                       QMessageBox::Icon icon) {
  QMessageBox box(icon, strCaption, strText, buttons, pParent);
  // The result of exec() is cast to the button that closed the box.
  return static_cast<QMessageBox::StandardButton>(box.exec());
}
