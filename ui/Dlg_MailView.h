#pragma once
// The window of the log-mail dialog ("Отправить по почте"): server, port, mailbox and
// password, subject, note and the log files to tick. Shown modally on the main thread.
#include "objects/Dlg_MailData.h"

namespace korvel::ui {

// Shows the dialog filled from Dialog; on OK the entries go back into Dialog and the
// answer is true.
bool ShowMailDialog(TDlgMail& Dialog);

}  // namespace korvel::ui
