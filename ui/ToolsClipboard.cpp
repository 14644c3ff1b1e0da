/*
 * Installs a handler that puts UTF-8 text on Qt's clipboard, doing the write on the application
 * object's thread; StopToolsClipboard removes the handler.
 */
#include "ui/ToolsClipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMetaObject>
#include <QThread>

#include "objects/ToolsExecutor.h"

namespace korvel::ui {

namespace {

bool PutText(const QString& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  // A null clipboard makes the write report failure.
  if (!clipboard) return false;
  clipboard->setText(text, QClipboard::Clipboard);
  return true;
}

}  // namespace

void StartToolsClipboard() {
  SetClipboardTextHandler([](const std::string& Text) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return false;
    const QString text = QString::fromUtf8(Text.data(), static_cast<qsizetype>(Text.size()));
    // On the application's thread the write runs directly, since a blocking queued call to one's
    // own thread would deadlock.
    if (QThread::currentThread() == app->thread()) return PutText(text);
    bool ok = false;
    if (!QMetaObject::invokeMethod(app, [&ok, &text] { ok = PutText(text); }, Qt::BlockingQueuedConnection))
      return false;
    return ok;
  });
}

void StopToolsClipboard() { SetClipboardTextHandler(nullptr); }

}  // namespace korvel::ui
