// Test main of the Qt tests: a QApplication on the offscreen platform, so the tests run
// without a display, with the Qt dialog back end installed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>

#include "objects/U_WaitForm.h"
#include "ui/QtDialogs.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  korvel::ui::StartQtDialogs();
  int rc = RUN_ALL_TESTS();
  korvel::ui::StopQtDialogs();
  korvel::StopWaitForm();
  return rc;
}
