#pragma once
// The system clipboard for the tools object's ClipBoardText, through Qt.
namespace korvel::ui {

// Main thread, after the QApplication exists: the tools object writes to Qt's clipboard
// (on the main thread; a caller on another thread waits). StopToolsClipboard removes it.
void StartToolsClipboard();
void StopToolsClipboard();

}  // namespace korvel::ui
