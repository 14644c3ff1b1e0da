#pragma once
// The base classes of every script-visible object and of most objects they own:
// TParentObject (identity, owner chain, lock, demo mode, version), TTraceParentObject
// (tracing into the plug-in log) and TErrorsParentObject (the last error and the uniform
// way a failure becomes an error text, a message box or an exception); the registry of
// script classes by object ID.
//
// A script class derives from one of these (the dispatchable ones from TSystemParentObject),
// declares KORVEL_PUBLISHED_CLASS() with its properties and method table, optionally
// KORVEL_OBJECT_ID("...") for the ID pages create it by, and registers with
// RegisterObjectClass<TClass>() when its unit starts.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Exceptions.h"
#include "common/Published.h"
#include "common/Qn_List.h"
#include "common/Variant.h"
#include "objects/Component.h"
#include "objects/PropertyReplyLength.h"
#include "objects/QnPluginLogerBase.h"

namespace korvel {

// A 16-byte globally unique identifier; the only key by which a page reaches a live object.
struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  uint8_t D4[8] = {};
  bool operator==(const TGUID& other) const;
};

// A new random GUID (version 4) from the cryptographic generator (seeded once from the
// kernel); raises Exception when that generator fails.
TGUID CreateGUID();
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with upper-case hex digits.
std::string GUIDToString(const TGUID& G);

// Pascal-style Format: "%" [index ":"] ["-"] [width] ["." precision] and one of
// d u e f g n m p s x (either case), "%%" for a percent sign. A specifier that does not
// fit its argument, or a missing argument, raises EConvertError.
std::string FormatText(const std::string& Fmt, const std::vector<Variant>& Args);

// The exception of the script objects: carries a parameter list (the object's
// description and the exception's class) for the error trace.
class EZivadPluginException : public Exception {
 public:
  explicit EZivadPluginException(std::string Message = {});
  const char* ClassName() const override { return "EZivadPluginException"; }
  // Throws the exception as its own class.
  [[noreturn]] virtual void Raise() const { throw *this; }
  TQnParamsList& Params() const { return *FParams; }

 private:
  std::shared_ptr<TQnParamsList> FParams;
};

// Declares an exception class NAME derived from BASE (EZivadPluginException or a
// descendant) whose ClassName() is "NAME".
#define KORVEL_DECLARE_PLUGIN_EXCEPTION(NAME, BASE)                  \
  class NAME : public BASE {                                          \
   public:                                                            \
    using BASE::BASE;                                                 \
    const char* ClassName() const override { return #NAME; }          \
    [[noreturn]] void Raise() const override { throw *this; }         \
  }

// The class an object raises its own errors with: makes an exception with a message.
using TExceptionClass = std::function<std::unique_ptr<EZivadPluginException>(const std::string& Message)>;
template <class E>
TExceptionClass ExceptionClassOf() {
  return [](const std::string& Message) -> std::unique_ptr<EZivadPluginException> {
    return std::make_unique<E>(Message);
  };
}

class TParentObject;

// The identity shared by a root script object and everything it owns.
class TPluginControlInfoObject {
 public:
  std::string UserAgent;
  // The Origin of the page whose request created the root object; empty for an object
  // made without a page.
  std::string Origin;
  std::string ControlID;    // "Internal " + ControlName
  std::string ControlName;  // the object ID of the root object's class
  TParentObject* ControlObject = nullptr;
  TComponent* ControlOwner = nullptr;
};

// The plain error message box (error icon) shown on the calling thread; the dialog
// service installs the real box, until then the text goes to standard error.
using TMessageBoxHandler = std::function<void(const std::string& Caption, const std::string& Text)>;
void SetErrorMessageBoxHandler(TMessageBoxHandler Handler);
void ShowErrorMessageBox(const std::string& Caption, const std::string& Text);

// Gives a script class the object ID pages create it by (default: the class name).
#define KORVEL_OBJECT_ID(ID)                                    \
 public:                                                         \
  static std::string GetClassObjectID() { return ID; }           \
  std::string GetObjectID() const override { return ID; }

// The heap bytes a kept text takes: its capacity and terminator; nothing for a short
// text held inside the string itself.
uint64_t KeptTextBytes(const std::string& Text);
// The same after a text with much spare room (an engine's buffer of its largest size
// that holds a short result) is cut to its bytes; a buffer at most half again as large
// as its bytes (a document decoded in its Base64 text's buffer) stays as it is.
uint64_t SettleKeptText(std::string& Text);
uint64_t SettleKeptTexts(std::vector<std::string>& Texts);

class TParentObject : public TComponent, public TTraceSender, public TPropertyReplyLengths {
  KORVEL_PUBLISHED_CLASS()

 public:
  explicit TParentObject(TComponent* AOwner);
  ~TParentObject() override;
  // Marks an object that no page ever addresses by GUID: its GUID stays zero.
  struct TUnaddressed {};
  TParentObject(TComponent* AOwner, TUnaddressed);

  // An object owned by the application component.
  template <class T>
  static T* CreateDefault() {
    return new T(Application());
  }

  // The ID a class is registered and found under; empty here means the class name.
  static std::string GetClassObjectID() { return ""; }
  virtual std::string GetObjectID() const { return ClassName(); }
  std::string ClassName() const override { return TObject::ClassName(); }

  // The owner's demo mode when the owner is a TParentObject, else the own flag.
  virtual bool GetDemoMode() const;
  void SetDemoMode(bool Value) { FDemoMode = Value; }
  virtual void Lock();
  virtual void Unlock();
  // [id="<ControlID>" ]Object="<full name>(0x<address>){GUID}"
  virtual std::string GetObjectInfo() const;

  // The module's file version, "0.0.0.0" when it has none.
  std::string GetVersion() const;
  // True when the owner is a TParentObject other than a live-object wrapper or registry.
  bool HasParentObject() const;
  // The root's control info, made on first use by the root.
  TPluginControlInfoObject* GetControlInfo() const;
  std::string GetFullName() const;
  // "(0x<address, at least four upper-case hex digits>)" + the GUID text.
  std::string GetObjectAddressText() const;
  static bool IsFirefoxAgent(const TPluginControlInfoObject* ControlInfo);

  const TGUID& GUID() const { return FGUID; }
  TComponent* ParentObject() const { return FParentObject; }

  // Trace descriptions: the root's object ID, address and GUID; the object info.
  std::string GetTraceIDText() const override;
  std::string GetObjectInfoText() const override;

  // The bytes of the data the object keeps between commands (data a page set, results,
  // data read from files), once the spare room of its large buffers is given back
  // (SettleKeptText). The command layer counts them against its limit after every
  // command; the caller holds the object's command lock. Here: nothing.
  virtual uint64_t SettleKeptData();

  // The length of a property's text in a reply, told before its getter runs: nothing for a
  // name the class does not publish (the read fails), the type's bound for numbers, flags,
  // enumerations and sets (PublishedTypeReplyBound), nothing for a text that cannot be read,
  // and for any other text what TextPropertyReplyLength tells.
  bool PropertyReplyLength(const std::string& Name, uint64_t& Length) final;

 protected:
  // The reply length of a readable text property of the object, measured on the text the
  // object holds and never by running the getter; false when it cannot be told without
  // making the value. Each class measures the properties it declares (OwnPropertyName) and
  // asks its base for the rest. Here: Version and the component's Name.
  virtual bool TextPropertyReplyLength(const TPropInfo& Prop, uint64_t& Length) const;

 private:
  bool FDemoMode = false;
  TGUID FGUID;
  TComponent* FParentObject;
  std::recursive_mutex FLockSection;
  mutable std::mutex FControlInfoLock;
  mutable std::unique_ptr<TPluginControlInfoObject> FControlInfo;
};

class TTraceParentObject : public TParentObject {
  KORVEL_PUBLISHED_CLASS()

 public:
  explicit TTraceParentObject(TComponent* AOwner);
  TTraceParentObject(TComponent* AOwner, TUnaddressed);

  // plugin="<ControlName>" + the inherited info.
  std::string GetObjectInfo() const override;
  virtual void TraceErrorEx(const std::string& Text, const TTraceNames& Names, const TTraceValues& Values);

  // Reading answers whether the plug-in log is active; a written value is only stored.
  bool GetTraceEnabled() const { return IsTraceActive(); }
  void SetTraceEnabled(bool Value) { FTraceEnabled = Value; }
  void AddMessageToTrace(const std::string& Text);
  void AddErrorToTrace(const std::string& Text);

  // The plug-in logger exists and is active.
  static bool IsTraceActive();
  void ObjectTraceStartExec(const TTraceSender* Sender, const std::string& FunctionName);
  void ObjectTraceStartExecEx(const TTraceSender* Sender, const std::string& FunctionName, const TTraceNames& Names,
                              const TTraceValues& Values);
  void ObjectTraceEndExec(const TTraceSender* Sender, const std::string& FunctionName);
  void ObjectTraceEndExecResult(const TTraceSender* Sender, const std::string& FunctionName,
                                const TTraceValue& Result);
  void ObjectTraceMessage(const TTraceSender* Sender, const std::string& Text);
  void ObjectTraceMessageEx(const TTraceSender* Sender, const std::string& Text, const TTraceNames& Names,
                            const TTraceValues& Values);
  void ObjectTraceCreate(const TTraceSender* Sender, const TTraceNames& Names, const TTraceValues& Values);
  void ObjectTraceDestroy(const TTraceSender* Sender);
  void ObjectTraceGetProperty(const TTraceSender* Sender, const std::string& PropName, const TTraceValue& Value);
  void ObjectTraceSetProperty(const TTraceSender* Sender, const std::string& PropName, const TTraceValue& Value);
  // Calls the sender's TraceErrorEx without parameters.
  void ObjectTraceError(TTraceParentObject* Sender, const std::string& Text);

 private:
  bool FTraceEnabled = true;
};

class TErrorsParentObject : public TTraceParentObject {
  KORVEL_PUBLISHED_CLASS()

 public:
  explicit TErrorsParentObject(TComponent* AOwner);
  ~TErrorsParentObject() override;

  // Errors are also shown to the user.
  bool ShowErrors = true;
  // Called at the start of the destructor.
  std::function<void(TObject* Sender)> OnDestroyNotify;
  // The class RaiseErrorFmt raises.
  TExceptionClass ExceptionClass;

  std::string GetLastErrorMessage() const;
  // The last error's length in a reply, without a copy of it.
  uint64_t LastErrorReplyLength() const;
  // Stores the text; a non-empty text is also traced as an error.
  virtual void SetLastError(const std::string& Text);
  virtual void FillExceptionParams(EZivadPluginException& E);
  // "Exec <class>.<method>" CR LF, Context CR LF, "Exception(<class>): " CR LF <message>,
  // each of the first two only when not empty; then DoError.
  virtual void HandleException(const std::string& MethodName, const std::string& Context, const std::exception& E);
  // Error trace, last error, then the message box when ShowErrors.
  virtual void DoError(const std::string& Text);
  virtual void DoErrorFmt(const std::string& Fmt, const std::vector<Variant>& Args);
  virtual void ShowErrorMessage(const std::string& Text);
  virtual void ClearLastError();
  [[noreturn]] virtual void RaiseException(const EZivadPluginException& E);
  [[noreturn]] virtual void RaiseError(const std::string& Text);
  // The message is Fmt itself when Args is empty or Fmt holds no "%".
  [[noreturn]] virtual void RaiseErrorFmt(const std::string& Fmt, const std::vector<Variant>& Args);

  // Inherited, and the last error's text.
  uint64_t SettleKeptData() override;

  // The last error as a call of a page found it: its text and how often it had been set.
  struct TLastErrorMark {
    std::string Text;
    uint64_t Serial = 0;
  };
  TLastErrorMark MarkLastError() const;
  // The answer of a call that began at Mark, so that the last error speaks of that call
  // alone: after True the last error is as the call found it; after False it is what the
  // call set, and empty when the call set nothing (a refusal, a cancelled dialog).
  bool AnswerSince(const TLastErrorMark& Mark, bool Result);

 protected:
  // Inherited, and LastErrorMessage by the last error's text.
  bool TextPropertyReplyLength(const TPropInfo& Prop, uint64_t& Length) const override;

 private:
  mutable std::mutex FLastErrorLock;
  std::string FLastErrorMessage;
  uint64_t FLastErrorSerial = 0;  // counts every setting and clearing of the last error
};

// ---- registry of script classes --------------------------------------------------------

struct TParentObjectClass {
  std::string ObjectID;
  const TClassInfo* ClassInfo = nullptr;
  std::function<TParentObject*(TComponent* AOwner)> Create;
};

// Appends (ObjectID, class); the first registration makes the registry.
void RegisterObjectClass(TParentObjectClass Class);
template <class T>
void RegisterObjectClass() {
  std::string id = T::GetClassObjectID();
  if (id.empty()) id = T::StaticClassInfo().ClassName();
  RegisterObjectClass(TParentObjectClass{id, &T::StaticClassInfo(),
                                         [](TComponent* AOwner) -> TParentObject* { return new T(AOwner); }});
}
// The class registered under ObjectID (without regard to case, first match). None: the
// error box "Not found registered Korvel object with ID: " + ObjectID, then nullptr.
const TParentObjectClass* FindObjectClassByID(const std::string& ObjectID);
// The same without the error box: nullptr when no class is registered under ObjectID.
const TParentObjectClass* FindRegisteredObjectClass(const std::string& ObjectID);
// Unit end: frees the registry.
void StopObjectClassRegistry();

}  // namespace korvel
