#include "host/tray/Frm_CommonSettings.h"

#include <QVBoxLayout>

#include "objects/U_LogFile.h"
#include "objects/U_Settings.h"

namespace korvel {

TFrmCommonSettings::TFrmCommonSettings(QWidget* Parent) : QWidget(Parent) {
  setObjectName("Frm_Server");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  memo_Domains = new QPlainTextEdit(this);
  memo_Domains->setObjectName("memo_Domains");
  memo_Domains->setLineWrapMode(QPlainTextEdit::NoWrap);
  memo_Domains->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  memo_Domains->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  btn_Save = new QPushButton(QString::fromUtf8("Сохранить"), this);
  btn_Save->setObjectName("btn_Save");
  layout->addWidget(memo_Domains, 1);
  layout->addWidget(btn_Save, 0, Qt::AlignRight);
  QObject::connect(btn_Save, &QPushButton::clicked, this, [this] { EOnClick(btn_Save); });
}

void TFrmCommonSettings::Load() {
  if (!FSettings) return;
  QStringList lines;
  for (const auto& entry : FSettings->Domains.Entries()) lines << QString::fromStdString(entry);
  memo_Domains->setPlainText(lines.join('\n'));
}

void TFrmCommonSettings::Save() {
  if (!FSettings) return;
  std::string text;
  for (const QString& line : memo_Domains->toPlainText().split('\n')) {
    const QString entry = line.trimmed();
    if (entry.isEmpty()) continue;
    if (!text.empty()) text += ";";
    text += entry.toStdString();
  }
  FSettings->SetDomainsText(text);
}

void TFrmCommonSettings::EOnClick(QObject* Sender) {
  if (Sender != btn_Save) return;
  Save();
  try {
    if (auto settings = HostSettings()) settings->Save(THostSettings::spCommon);
  } catch (const std::exception& e) {
    LogException(nullptr, "Saving the trusted domains", e);
  }
}

}  // namespace korvel
