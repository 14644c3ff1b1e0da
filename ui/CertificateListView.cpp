// The certificate list in a themed form.
#include "ui/CertificateListView.h"

#include <QHeaderView>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include "ui/DialogLook.h"

namespace korvel::ui {

// Builds the optional text above a flat, single-selection list with one row per request row, in
// request order. It also ties the owner's OK button to the selection.
TfrCertificateList::TfrCertificateList(TfmGround* owner, const TThreadCertificateList& request) : QFrame(owner) {
  setObjectName("frCertificateList");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  lbDisplayText = new QLabel(ToQString(request.DisplayText), this);
  lbDisplayText->setObjectName("lbDisplayText");
  lbDisplayText->setTextFormat(Qt::PlainText);
  lbDisplayText->setWordWrap(true);
  // An empty DisplayText hides the label, so it takes no room in the layout.
  lbDisplayText->setVisible(!request.DisplayText.empty());
  layout->addWidget(lbDisplayText);
  lvCertificates = new QTreeWidget(this);
  lvCertificates->setObjectName("lvCertificates");
  lvCertificates->setRootIsDecorated(false);
  lvCertificates->setUniformRowHeights(true);
  lvCertificates->setSelectionMode(QAbstractItemView::SingleSelection);
  lvCertificates->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvCertificates->setHeaderLabels({"Issued to", "Issued by", "Valid from", "Valid to"});
  for (const TCertificateListRow& row : request.Rows) {
    auto* item = new QTreeWidgetItem(lvCertificates);
    item->setText(0, ToQString(row.Subject));
    item->setText(1, ToQString(row.Issuer));
    item->setText(2, ToQString(row.ValidFrom));
    item->setText(3, ToQString(row.ValidTo));
    // Each cell's tooltip repeats its text, so a value cut off by a narrow column can still be
    // read.
    for (int c = 0; c < 4; ++c) item->setToolTip(c, item->text(c));
  }
  for (int c = 0; c < 4; ++c) lvCertificates->resizeColumnToContents(c);
  layout->addWidget(lvCertificates);

  // OK starts disabled, and the selection handler enables it only while a row is selected. OK is
  // the context object of both connections, so they end when OK is destroyed.
  QPushButton* ok = owner->btnOk;
  ok->setEnabled(false);
  QObject::connect(lvCertificates, &QTreeWidget::itemSelectionChanged, ok,
                   [this, ok] { ok->setEnabled(SelectedRow() != TThreadCertificateList::kNothingChosen); });
  // A double click selects the clicked row first, so the OK click that follows closes the form
  // with that row as SelectedRow.
  QObject::connect(lvCertificates, &QTreeWidget::itemDoubleClicked, ok, [this, ok](QTreeWidgetItem* item, int) {
    lvCertificates->setCurrentItem(item);
    ok->click();
  });
  // In single-selection mode, making the first row current also selects it. That fires
  // itemSelectionChanged and enables OK; an empty list keeps OK disabled.
  if (lvCertificates->topLevelItemCount() > 0) lvCertificates->setCurrentItem(lvCertificates->topLevelItem(0));
}

int32_t TfrCertificateList::SelectedRow() const {
  const QList<QTreeWidgetItem*> selected = lvCertificates->selectedItems();
  if (selected.isEmpty()) return TThreadCertificateList::kNothingChosen;
  // The list holds only top-level items, so an item's top-level index is its request row index.
  return lvCertificates->indexOfTopLevelItem(selected.first());
}

void TfrCertificateList::UpdateLayout() {
  // Wide enough for the four columns, never wider than a small screen.
  int width = 0;
  for (int c = 0; c < 4; ++c) width += lvCertificates->columnWidth(c);
  // Columns of 200, 150, 100 and 100 give 550 + 40 = 590. A total of 300 gives 340, which is
  // raised to 480.
  width = std::clamp(width + 40, 480, 900);
  resize(width, 320);
}

void ShowCertificateList(TThreadCertificateList& r) {
  auto form = std::make_unique<TfmGround>(nullptr, 0);
  form->setObjectName("fmCertificateList");
  form->setWindowFlag(Qt::WindowStaysOnTopHint);
  form->SetCaption(r.Title);
  auto* frame = new TfrCertificateList(form.get(), r);
  form->EmbedFrame(frame, true);
  const int result = form->exec();
  // Only OK returns mrOk, so Cancel and Escape leave Chosen as kNothingChosen. The form still owns
  // the frame here, so SelectedRow reads a live list.
  r.Chosen = result == mrOk ? frame->SelectedRow() : TThreadCertificateList::kNothingChosen;
}

}  // namespace korvel::ui
