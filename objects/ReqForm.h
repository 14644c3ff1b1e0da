#pragma once
// The request form: the dialog-layer object whose methods ask for a PIN, a password, a
// login with password or a password change through the thread-safe input queries, and keep
// the results (as entered, and sealed for the bank's server). The tools object and the
// crypto library's password callbacks use it.
#include <cstdint>
#include <string>

#include "objects/VisualParentObject.h"

namespace korvel {

class TRequestForm : public TDialogsParentObject {
  KORVEL_PUBLISHED_CLASS()

 public:
  explicit TRequestForm(TComponent* AOwner);

  // DialogType 0: the PIN dialog for the named key (the password dialog without a key
  // name); 3: the password dialog with the key name after the label; 4: the PIN dialog
  // with the key name after the label; any other: false without a dialog.
  bool RequestPin(const std::string& KeyName, std::string& Pin, int32_t MaxLen, int32_t DialogType);
  // One masked input line; WarningLabelCaption, DataLabelCaption and MaxLen are traced only.
  bool RequestPinEx(const std::string& WarningLabelCaption, const std::string& DataLabelCaption,
                    const std::string& PinLabelCaption, const std::string& PinLabelCaption2,
                    const std::string& DialogCaption, std::string& Pin, int32_t MaxLen);
  // Login and password; afterwards Login and Password hold them sealed: the password with
  // the salt Pswd (Base64), or with the login itself as salt when Pswd is empty; the login
  // with the salt Pswd.
  bool RequestLoginPassword(const std::string& Pswd);
  // Old password, new password and its repetition: 0 done (Login := old, Password := new,
  // both sealed with the salt Pswd), 1 cancelled, 2 the new lines differ, 3 failed.
  int32_t ChangeLoginPassword(const std::string& Pswd);

  std::string GetLogin() const;
  void SetLogin(const std::string& Value);
  std::string GetPassword() const;
  void SetPassword(const std::string& Value);
  std::string GetSafeLogin() const;
  std::string GetSafePassword() const;
  // The lengths of Login and Password in a command's reply (JSON-escaped), without a copy.
  uint64_t LoginReplyLength() const;
  uint64_t PasswordReplyLength() const;

 private:
  // The message box captioned "Exception" and the error trace for a failed request.
  void ReportException(const std::string& MethodName, const std::exception& E);

  mutable std::mutex FValuesLock;
  std::string FLogin, FPassword, FSafeLogin, FSafePassword;
};

}  // namespace korvel
