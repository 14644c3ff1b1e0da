// The tools object's ClipBoardText on Qt's clipboard (offscreen platform), written from the
// main thread and from a command thread.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QClipboard>
#include <atomic>
#include <filesystem>
#include <thread>

#include "objects/ParentObject.h"
#include "objects/ToolsExecutor.h"
#include "objects/U_HostIntf_Objects.h"
#include "ui/ToolsClipboard.h"

namespace korvel::test {
namespace {

TEST(ToolsClipboard, ClipBoardTextReachesTheSystemClipboard) {
  StartToolsExecutorUnit();
  TwsPluginObject wrapper(nullptr);
  auto* tools = static_cast<TToolsExecutor*>(wrapper.CreatePluginObject(*FindObjectClassByID("VEDadiz")));
  tools->ShowErrors = false;
  ui::StartToolsClipboard();

  wrapper.Dispatcher().SetProperty("ClipBoardText", Variant("на главном"));
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "на главном");

  // From a command thread the text is put on the clipboard by the main thread.
  std::atomic<bool> done{false};
  std::thread command([&] {
    wrapper.Dispatcher().SetProperty("ClipBoardText", Variant("from a thread"));
    done = true;
  });
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  command.join();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "from a thread");
  EXPECT_EQ(tools->GetLastErrorMessage(), "");
  ui::StopToolsClipboard();
}

}  // namespace
}  // namespace korvel::test

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Nothing of the user's: settings and temporary files go to a folder of this run.
  char root[] = "/tmp/korvel-tools-ui-XXXXXX";
  if (!mkdtemp(root)) return 1;
  setenv("XDG_CONFIG_HOME", root, 1);
  setenv("TMPDIR", root, 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::filesystem::remove_all(root);
  return rc;
}
