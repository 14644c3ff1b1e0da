/*
 * Implements the request form's script-visible class description and its four dialog methods. Each
 * dialog method traces its start, shows a thread-safe input query, stores the answers under
 * FValuesLock and traces its end. An exception becomes an error box plus an error trace, and the
 * method returns its failure value. RequestPin only chooses labels and a caption from DialogType
 * and hands them to RequestPinEx. RequestLoginPassword and ChangeLoginPassword clear the Safe
 * values first, so after a cancel those values read empty while Login and Password keep what they
 * held before.
 */
#include "objects/ReqForm.h"

#include "common/Qn_JSONUtils.h"
#include "common/Qn_MimeCode.h"
#include "objects/CurrencyStorage.h"
#include "objects/QnObjectDispatcherEx.h"
#include "objects/U_LogFile.h"
#include "objects/U_ThreadDialogs.h"
#include "platform/TextBasics.h"

namespace korvel {

namespace {

// The first character of a prompt of the input queries that asks for a masked entry.
const std::string kMaskMark(1, '\x01');

}  // namespace

const TClassInfo& TRequestForm::StaticClassInfo() {
  // The description is built once, on the first call, and chains to the dialogs parent's class
  // info. SafeLogin and SafePassword have no setter, so scripts can read them but never write
  // them.
  static const TClassInfo info(
      "TRequestForm", &TDialogsParentObject::StaticClassInfo(),
      {Property("Login", TypeInfoAnsiString, &TRequestForm::GetLogin, &TRequestForm::SetLogin),
       Property("Password", TypeInfoAnsiString, &TRequestForm::GetPassword, &TRequestForm::SetPassword),
       Property("SafeLogin", TypeInfoAnsiString, &TRequestForm::GetSafeLogin, nullptr),
       Property("SafePassword", TypeInfoAnsiString, &TRequestForm::GetSafePassword, nullptr)},
      {{"RequestPin",
        [](TObject& o, TVariantArgs& args) {
          // Argument 1 is an in-out PIN. It is read as text and passed by reference, and arguments
          // 2 and 3 are MaxLen and DialogType.
          std::string pin = ArgText(args, 1);
          const bool ok = static_cast<TRequestForm&>(o).RequestPin(
              ArgText(args, 0), pin, static_cast<int32_t>(ArgAt(args, 2).ToInt64()),
              static_cast<int32_t>(ArgAt(args, 3).ToInt64()));
          // The PIN is written back even when ok is false. It then still holds the text the script
          // passed, because RequestPinEx assigns Pin only on success and RequestPin's default case
          // does not touch it.
          SetArgAt(args, 1, Variant(pin));
          return Variant(ok);
        }},
       {"RequestPinEx",
        [](TObject& o, TVariantArgs& args) {
          // This is the same in-out pattern for argument 5 of the seven-argument form; argument 6
          // is MaxLen.
          std::string pin = ArgText(args, 5);
          const bool ok = static_cast<TRequestForm&>(o).RequestPinEx(
              ArgText(args, 0), ArgText(args, 1), ArgText(args, 2), ArgText(args, 3), ArgText(args, 4), pin,
              static_cast<int32_t>(ArgAt(args, 6).ToInt64()));
          SetArgAt(args, 5, Variant(pin));
          return Variant(ok);
        }},
       {"RequestLoginPassword",
        [](TObject& o, TVariantArgs& args) {
          return Variant(static_cast<TRequestForm&>(o).RequestLoginPassword(ArgText(args, 0)));
        }},
       {"ChangeLoginPassword", [](TObject& o, TVariantArgs& args) {
          return Variant(static_cast<TRequestForm&>(o).ChangeLoginPassword(ArgText(args, 0)));
        }}});
  return info;
}

TRequestForm::TRequestForm(TComponent* AOwner) : TDialogsParentObject(AOwner) {}

std::string TRequestForm::GetLogin() const {
  // Each accessor copies or assigns under FValuesLock, so a reader never sees a field halfway
  // through an assignment by a dialog method.
  std::lock_guard<std::mutex> guard(FValuesLock);
  return FLogin;
}

void TRequestForm::SetLogin(const std::string& Value) {
  std::lock_guard<std::mutex> guard(FValuesLock);
  FLogin = Value;
}

uint64_t TRequestForm::LoginReplyLength() const {
  std::lock_guard<std::mutex> guard(FValuesLock);
  // The escaped length is measured in place while the lock is held, so the secret is not copied
  // out just to size a reply.
  return JSONEscapedUtf8Length(FLogin);
}

uint64_t TRequestForm::PasswordReplyLength() const {
  std::lock_guard<std::mutex> guard(FValuesLock);
  return JSONEscapedUtf8Length(FPassword);
}

std::string TRequestForm::GetPassword() const {
  std::lock_guard<std::mutex> guard(FValuesLock);
  return FPassword;
}

void TRequestForm::SetPassword(const std::string& Value) {
  std::lock_guard<std::mutex> guard(FValuesLock);
  FPassword = Value;
}

std::string TRequestForm::GetSafeLogin() const {
  std::lock_guard<std::mutex> guard(FValuesLock);
  return FSafeLogin;
}

std::string TRequestForm::GetSafePassword() const {
  std::lock_guard<std::mutex> guard(FValuesLock);
  return FSafePassword;
}

void TRequestForm::ReportException(const std::string& MethodName, const std::exception& E) {
  // The method name passes through ValueForErrorText before it enters the message; the exception's
  // own text is appended unchanged.
  const std::string text = "Exception on " + ValueForErrorText(MethodName) + ": " + E.what();
  // The same text goes to the message box and then to the error trace; the caller returns its
  // failure value afterwards.
  ShowErrorBox(text, "Exception");
  AddErrorToTrace(text);
}

bool TRequestForm::RequestPinEx(const std::string& WarningLabelCaption, const std::string& DataLabelCaption,
                                const std::string& PinLabelCaption, const std::string& PinLabelCaption2,
                                const std::string& DialogCaption, std::string& Pin, int32_t MaxLen) {
  try {
    // The seven names pair with the seven values in order, and Pin here is still the value the
    // caller passed in.
    ObjectTraceStartExecEx(this, "RequestPinEx",
                           {"WariningLabelCaption", "DataLabelCaption", "PinLabelCaption", "PinLabelCaption2",
                            "DialogCaption", "Pin", "MaxLen"},
                           {WarningLabelCaption, DataLabelCaption, PinLabelCaption, PinLabelCaption2, DialogCaption,
                            Pin, MaxLen});
    // An empty DialogCaption falls back to the localized password-dialog caption.
    const std::string caption =
        DialogCaption.empty() ? GetLocalResource("AXRCP_TYPEPASSWORD_DialogCaption") : DialogCaption;
    // The mark makes the query mask this line. The two labels are joined by one blank only when
    // both are non-empty: "PIN" and "A1" give mark + "PIN A1", while "" and "A1" give mark + "A1".
    const std::string prompt = kMaskMark + PinLabelCaption +
                               (!PinLabelCaption.empty() && !PinLabelCaption2.empty() ? " " : "") + PinLabelCaption2;
    std::string value;
    // value starts empty, so the line opens blank; Pin is overwritten only when the user confirms.
    const bool ok = ThreadInputQuery(caption, prompt, value);
    if (ok) Pin = value;
    // Only the Boolean outcome is traced, never the entered text.
    ObjectTraceEndExecResult(this, "RequestPinEx", ok);
    return ok;
  } catch (const std::exception& e) {
    ReportException("RequestPinEx", e);
    return false;
  }
}

bool TRequestForm::RequestPin(const std::string& KeyName, std::string& Pin, int32_t MaxLen, int32_t DialogType) {
  std::string label, label2, caption;
  switch (DialogType) {
    case 0:
      // With a key name, the name replaces the first "%s" in the localized label. A label without
      // "%s" is trimmed and gets the name after one blank, so "Enter PIN " with "A1" gives "Enter
      // PIN A1".
      if (!KeyName.empty()) {
        label = GetLocalResource("AXRCP_LABEL_TYPEPINCODEFORKEY");
        if (const size_t at = label.find("%s"); at != std::string::npos)
          label.replace(at, 2, KeyName);
        else
          label = platform::Trim(label) + " " + KeyName;
        caption = GetLocalResource("AXRCP_TYPEPINCODEFORKEY_DialogCaption");
      } else {
        label = GetLocalResource("AXRCP_LABEL_TYPEPASSWORD");
        caption = GetLocalResource("AXRCP_TYPEPASSWORD_DialogCaption");
      }
      break;
    // Cases 3 and 4 pass the key name as the second label, which RequestPinEx appends after a
    // blank.
    case 3:
      label = GetLocalResource("AXRCP_LABEL_TYPEPASSWORD");
      label2 = KeyName;
      caption = GetLocalResource("AXRCP_TYPEPASSWORD_DialogCaption");
      break;
    case 4:
      label = GetLocalResource("AXRCP_LABEL_TYPEPINCODEFORKEY");
      label2 = KeyName;
      caption = GetLocalResource("AXRCP_TYPEPINCODEFORKEY_DialogCaption");
      break;
    // Types 1, 2 and every other value return false with no dialog and no trace records, and Pin
    // is left unchanged.
    default:
      return false;
  }
  return RequestPinEx("", "", label, label2, caption, Pin, MaxLen);
}

bool TRequestForm::RequestLoginPassword(const std::string& Pswd) {
  try {
    ObjectTraceStartExecEx(this, "RequestLoginPassword", {"Pswd"}, {Pswd});
    {
      // The plain copies are cleared before the dialog opens. A cancelled or failed request
      // therefore leaves SafeLogin and SafePassword empty, while Login and Password keep their
      // earlier values.
      std::lock_guard<std::mutex> guard(FValuesLock);
      FSafeLogin.clear();
      FSafePassword.clear();
    }
    // Two empty initial answers open both lines blank; only the second prompt carries the mask
    // mark.
    std::vector<std::string> values{"", ""};
    const bool ok = ThreadInputQueryEx(GetLocalResource("VoRI_RequestLoginPassword_FormCaption"),
                                       {GetLocalResource("VoRI_RequestLoginPassword_Login"),
                                        kMaskMark + GetLocalResource("VoRI_RequestLoginPassword_Pass")},
                                       values);
    if (ok) {
      // The resize turns missing answers into empty strings, so values[1] cannot index past the
      // end.
      values.resize(2);
      const std::string& login = values[0];
      const std::string& password = values[1];
      // Without a salt from the page the login itself salts the password.
      const std::string intPswd = Pswd.empty() ? EncodeMimeString(login) : Pswd;
      const std::string sealedPassword = SealText(password, intPswd);
      const std::string sealedLogin = SealText(login, Pswd);
      {
        // All four fields change under one lock, so readers never mix plain and sealed values from
        // different requests.
        std::lock_guard<std::mutex> guard(FValuesLock);
        FSafeLogin = login;
        FSafePassword = password;
        FLogin = sealedLogin;
        FPassword = sealedPassword;
      }
      // The page's salt is a secret of the page as well, and the sealed texts carry it in
      // clear at their front: none of them is traced.
      ObjectTraceMessage(this, std::string("RequestLoginPassword \r\nIntPswd: ") + cMaskedSecret +
                                   "\r\nFLogin: " + cMaskedSecret + "\r\nFPassword: " + cMaskedSecret);
    }
    // This line is reached on cancel as well, with false.
    ObjectTraceEndExecResult(this, "RequestLoginPassword", ok);
    return ok;
  } catch (const std::exception& e) {
    ReportException("RequestLoginPassword", e);
    return false;
  }
}

int32_t TRequestForm::ChangeLoginPassword(const std::string& Pswd) {
  try {
    ObjectTraceStartExecEx(this, "ChangeLoginPassword", {"Pswd"}, {Pswd});
    {
      std::lock_guard<std::mutex> guard(FValuesLock);
      FSafeLogin.clear();
      FSafePassword.clear();
    }
    // All three lines are masked: values[0] is the old password, and values[1] and values[2] are
    // the new one entered twice.
    std::vector<std::string> values{"", "", ""};
    const bool ok = ThreadInputQueryEx(GetLocalResource("VoRI_ChangeLoginPassword_FormCaption"),
                                       {kMaskMark + GetLocalResource("VoRI_ChangeLoginPassword_OldPassword"),
                                        kMaskMark + GetLocalResource("VoRI_ChangeLoginPassword_NewPassword"),
                                        kMaskMark + GetLocalResource("VoRI_ChangeLoginPassword_CheckNewPassword")},
                                       values);
    // 1 remains when the dialog is cancelled; 0 and 2 are set only after confirmation.
    int32_t result = 1;
    if (ok) {
      values.resize(3);
      // The comparison is exact and byte for byte, so "abc" and "abc " differ and give 2.
      if (values[1] == values[2]) {
        // Sealing happens before the lock is taken, so the lock covers only the assignments. Login
        // receives the old password and Password the new one.
        const std::string sealedLogin = SealText(values[0], Pswd);
        const std::string sealedPassword = SealText(values[1], Pswd);
        std::lock_guard<std::mutex> guard(FValuesLock);
        FSafeLogin = values[0];
        FSafePassword = values[1];
        FLogin = sealedLogin;
        FPassword = sealedPassword;
        result = 0;
      } else {
        // On a mismatch the sealed values are cleared as well; the Safe values are already empty
        // from the start of the call.
        std::lock_guard<std::mutex> guard(FValuesLock);
        FLogin.clear();
        FPassword.clear();
        result = 2;
      }
    }
    ObjectTraceEndExecResult(this, "ChangeLoginPassword", result);
    return result;
  } catch (const std::exception& e) {
    ReportException("ChangeLoginPassword", e);
    // 3 reports an exception, kept distinct from 1 (cancel) and 2 (mismatch).
    return 3;
  }
}

}  // namespace korvel
