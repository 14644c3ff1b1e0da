/*
 * Qt test helpers: spinning a local event loop until a condition holds, and saving widget
 * pictures.
 */
#include "support/QtTestUtil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>

namespace korvel::test {

void RunEventsUntil(const std::function<bool()>& done) {
  QEventLoop loop;
  QTimer poll;
  poll.setInterval(2);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (done()) loop.quit();
  });
  poll.start();
  // The 2 ms timer rechecks done. It is checked once before exec so that an already-true condition
  // never enters the loop.
  if (!done()) loop.exec();
}

void SaveScreenshot(QWidget* w, const std::string& name) {
  QDir dir(KORVEL_SCREENSHOT_DIR);
  dir.mkpath(".");
  const QString file = dir.filePath(QString::fromStdString(name) + ".png");
  EXPECT_TRUE(w->grab().save(file)) << file.toStdString();
}

}  // namespace korvel::test
