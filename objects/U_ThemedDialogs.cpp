// Themed message and input boxes as requests of the dialog runner.
#include "objects/U_ThemedDialogs.h"

namespace korvel {

// Result is cleared before DoExecute, so a dialog that throws leaves the box unconfirmed.
void TThemedDialog::Execute() {
  Result = false;
  DoExecute();
}

void TThemedDialog::DoExecute() {
  if (auto* b = DialogBackend()) b->ThemedDialog(*this);
  // Without a backend, ModalResult keeps its starting mrNone, so Result is false.
  Result = ModalResult == mrOk;
}

bool ShowThemedMsgBox(const std::string& caption, const std::string& message,
                      const std::string& yesCaption, const std::string& noCaption) {
  TThemedMsgBox r;
  r.Caption = caption;
  r.Message = message;
  r.YesCaption = yesCaption;
  r.NoCaption = noCaption;
  RunThreadDialog(r);
  return r.Result;
}

bool ShowThemedInputBox(const std::string& caption, const std::string& message,
                        const std::string& yesCaption, const std::string& noCaption,
                        std::string& text, int32_t maxLength) {
  TThemedInputBox r;
  r.Caption = caption;
  r.Message = message;
  r.YesCaption = yesCaption;
  r.NoCaption = noCaption;
  r.Text = text;
  r.MaxLength = maxLength;
  RunThreadDialog(r);
  // The caller's text changes only on OK; on cancel, or when the runner shows no dialog, it keeps
  // the preset value.
  if (r.Result) text = r.Text;
  return r.Result;
}

}  // namespace korvel
