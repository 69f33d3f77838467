// The console's modal message boxes go through one interface, so that tests
// answer them without a screen.
#pragma once

#include <QMessageBox>
#include <QString>

class CPrompts {
 public:
  virtual ~CPrompts() = default;

  // Shows a modal box with TEXT under CAPTION and returns the button that
  // closed it; a box with a Cancel button closed without a button gives
  // Cancel.
  virtual QMessageBox::StandardButton MessageBox(QWidget* pParent, const QString& strText,
                                                 const QString& strCaption,
                                                 QMessageBox::StandardButtons buttons,
                                                 QMessageBox::Icon icon) = 0;

  // The application's message box: OK, exclamation icon, the program's name
  // as caption.
  void AppMessageBox(QWidget* pParent, const QString& strText);
};

// The boxes on the screen.
class CScreenPrompts : public CPrompts {
 public:
  QMessageBox::StandardButton MessageBox(QWidget* pParent, const QString& strText,
                                         const QString& strCaption,
                                         QMessageBox::StandardButtons buttons,
                                         QMessageBox::Icon icon) override;
};
