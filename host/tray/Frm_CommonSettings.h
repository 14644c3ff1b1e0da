#pragma once
// The editor of the trusted domains: one domain a line, saved into the common settings.
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>

namespace korvel {

class TCommonSettings;

class TFrmCommonSettings : public QWidget {
 public:
  explicit TFrmCommonSettings(QWidget* Parent = nullptr);

  // The list it edits; nothing disconnects it.
  void SetSettings(TCommonSettings* Settings) { FSettings = Settings; }
  TCommonSettings* Settings() const { return FSettings; }
  // The list into the memo, one domain a line.
  void Load();
  // The memo's lines, ";"-joined, into the list (which re-reduces it when it changed).
  void Save();
  // btn_Save: save, then write the common part of the settings file.
  void EOnClick(QObject* Sender);

  QPlainTextEdit* memo_Domains;
  QPushButton* btn_Save;

 private:
  TCommonSettings* FSettings = nullptr;
};

}  // namespace korvel
