#pragma once
// The certificate list frame of the themed dialogs: a text above a list with one row per
// certificate (issued to, issued by, valid from, valid to). OK takes the selected row and
// is enabled only while a row is selected; a double click on a row takes it at once.
#include <QFrame>
#include <QLabel>
#include <QTreeWidget>
#include <string>

#include "objects/U_ThreadDialogs.h"
#include "ui/GroundForm.h"

namespace korvel::ui {

class TfrCertificateList : public QFrame, public IDialogFrame {
 public:
  TfrCertificateList(TfmGround* owner, const TThreadCertificateList& request);

  // The selected row's index, or TThreadCertificateList::kNothingChosen.
  int32_t SelectedRow() const;
  void UpdateLayout() override;

  QLabel* lbDisplayText;
  QTreeWidget* lvCertificates;
};

// Shows the list in a themed form and fills in the request's answer.
void ShowCertificateList(TThreadCertificateList& request);

}  // namespace korvel::ui
