/*
 * Tests how the plug-in dispatcher reaches a script object by name. A probe class publishes one
 * property of each kind and a small method table, and a live wrapper builds it as the plug-in host
 * does. Through TQnPluginObjectDispatcher, a failed read, write or call becomes the object's last
 * error, giving the class, member, operation and exception class; the plain TQnObjectDispatcher
 * raises instead. Names match in any case, method lookup walks the class chain down to the dialog
 * layer's table, and output arguments are written back into the caller's list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "ObjectsTestUtil.h"
#include "common/Qn_FileUtils.h"
#include "common/Qn_SysTools.h"
#include "objects/QnPluginObjectDispatcherEx.h"
#include "objects/SystemParentObject.h"
#include "objects/U_HostIntf_Objects.h"

namespace korvel {
namespace {

// Names are listed in enum order, so writing 1 to Color reads back pcGreen.
enum TProbeColor { pcRed, pcGreen, pcBlue };
constexpr const char* kColorNames[] = {"pcRed", "pcGreen", "pcBlue"};
constexpr TTypeInfo TypeInfoColor = EnumTypeInfo("TProbeColor", kColorNames);
// A set of these colours where bit n stands for the nth name: 2 reads back pcGreen, and
// pcRed,pcBlue round-trips as bits 0 and 2.
constexpr TTypeInfo TypeInfoColors = SetTypeInfo("TProbeColors", TypeInfoColor);
// A method type: reading gives its type name, and writing fails.
constexpr TTypeInfo TypeInfoNotify{TTypeKind::tkMethod, "TNotifyEvent"};
// A record type: even reading fails.
constexpr TTypeInfo TypeInfoPoint{TTypeKind::tkRecord, "TPoint"};
// A class reference: reading gives the pointer as a number, and writing an integer fails.
constexpr TTypeInfo TypeInfoOwnerRef = ClassTypeInfo("TComponent", &TComponent::StaticClassInfo);

// The probe's own exception class, so errors raised by its methods show EProbeFailure in the last
// error.
KORVEL_DECLARE_PLUGIN_EXCEPTION(EProbeFailure, EZivadPluginException);

// A script class with one published property of every kind and a small method table.
class TDispatchProbe : public TSystemParentObject {
  KORVEL_PUBLISHED_CLASS()
  KORVEL_OBJECT_ID("DispatchProbe")

 public:
  // Errors are kept as the last error rather than shown; the error box test turns showing back on.
  // ExceptionClass decides the class named in raised errors.
  explicit TDispatchProbe(TComponent* AOwner) : TSystemParentObject(AOwner) {
    ShowErrors = false;
    ExceptionClass = ExceptionClassOf<EProbeFailure>();
  }

  int32_t FInteger = 0;
  char FChar = 'A';
  bool FBoolean = false;
  TProbeColor FColor = pcRed;
  uint32_t FColors = 0;
  double FFloat = 0;
  std::string FText;
  std::u16string FWide;
  Variant FVariant;
  int64_t FInt64 = 0;
  uint64_t FQWord = 0;
  TComponent* FRef = nullptr;
  int32_t FEvent = 0;
  int32_t FPoint = 0;
  // Write-only: published with no getter.
  std::string FSecret;
  // Read-only: published with this getter and no setter.
  std::string GetFixed() const { return "fixed"; }
};

// Each entry maps a name and type info to a getter and a setter. The parent's class info comes
// second, and lookup continues through it, which is how the base classes' properties and the
// dialog layer's methods are found.
const TClassInfo& TDispatchProbe::StaticClassInfo() {
  using P = TDispatchProbe;
  static const TClassInfo info(
      "TDispatchProbe", &TSystemParentObject::StaticClassInfo(),
      {Property("Integer", TypeInfoInteger, &P::FInteger, &P::FInteger),
       Property("Char", TypeInfoChar, &P::FChar, &P::FChar),
       Property("Flag", TypeInfoBoolean, &P::FBoolean, &P::FBoolean),
       Property("Color", TypeInfoColor, &P::FColor, &P::FColor),
       Property("Colors", TypeInfoColors, &P::FColors, &P::FColors),
       Property("Float", TypeInfoDouble, &P::FFloat, &P::FFloat),
       Property("Text", TypeInfoAnsiString, &P::FText, &P::FText),
       Property("Wide", TypeInfoUnicodeString, &P::FWide, &P::FWide),
       Property("Any", TypeInfoVariant, &P::FVariant, &P::FVariant),
       Property("Big", TypeInfoInt64, &P::FInt64, &P::FInt64),
       Property("Huge", TypeInfoQWord, &P::FQWord, &P::FQWord),
       Property("Ref", TypeInfoOwnerRef, &P::FRef, &P::FRef),
       Property("OnProbe", TypeInfoNotify, &P::FEvent, &P::FEvent),
       Property("Point", TypeInfoPoint, &P::FPoint, &P::FPoint),
       Property("Fixed", TypeInfoAnsiString, &P::GetFixed, nullptr),
       Property("Secret", TypeInfoAnsiString, nullptr, &P::FSecret)},
      {{"Echo", [](TObject&, TVariantArgs& a) { return Variant(ArgText(a, 0)); }},
       {"IsEven", [](TObject&, TVariantArgs& a) { return Variant(ArgAt(a, 0).ToInt64() % 2 == 0); }},
       {"Join3",
        [](TObject&, TVariantArgs& a) { return Variant(ArgText(a, 0) + "|" + ArgText(a, 1) + "|" + ArgText(a, 2)); }},
       {"Upper",
        [](TObject&, TVariantArgs& a) {
          // Upper puts its result into the second argument and answers True. The caller reads the
          // result from its own list.
          std::string s = ArgText(a, 0);
          std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
          SetArgAt(a, 1, Variant(s));
          return Variant(true);
        }},
       {"Fail", [](TObject& o, TVariantArgs& a) -> Variant {
          // RaiseErrorFmt is expected to raise here, so the call's reply is False and the message
          // becomes the last error.
          static_cast<TDispatchProbe&>(o).RaiseErrorFmt("probe failed: %s", {ArgAt(a, 0)});
          return Variant();
        }}});
  return info;
}

// A live object as the plug-in host holds it: wrapper, object, plug-in dispatcher.
struct TLive {
  // Wrapper is declared first so it is built before Probe and D are taken from it. D refers into
  // the wrapper.
  TwsPluginObject Wrapper{nullptr};
  TDispatchProbe* Probe;
  TQnPluginObjectDispatcher& D;
  TLive()
      : Probe(static_cast<TDispatchProbe*>(Wrapper.CreatePluginObject(
            {"DispatchProbe", &TDispatchProbe::StaticClassInfo(),
             [](TComponent* o) -> TParentObject* { return new TDispatchProbe(o); }}))),
        D(Wrapper.Dispatcher()) {}
};

// Reads a property by name through any dispatcher and answers it as text.
std::string Read(TQnObjectDispatcher& d, const std::string& name) {
  Variant v;
  d.GetProperty(name, v);
  return v.ToText();
}

struct TPropCase {
  const char* Name;
  Variant Written;
  const char* ReadBack;
};

TEST(Dispatcher, EveryPropertyKindIsWrittenAndReadByNameInAnyCase) {
  TComponent owner(nullptr);
  // Each case writes a value in one form and expects a reply text; the names differ from the
  // published ones only in case. For example "True" written to Flag reads 1, "-42" to Integer
  // reads -42, and 2 to Colors reads pcGreen.
  const std::vector<TPropCase> cases = {
      {"integer", Variant("-42"), "-42"},
      {"CHAR", Variant(int64_t{66}), "66"},
      {"flag", Variant("True"), "1"},
      {"Flag", Variant("false"), "0"},
      {"Flag", Variant(true), "1"},
      {"Flag", Variant(int64_t{0}), "0"},
      {"color", Variant("pcBlue"), "pcBlue"},
      {"Color", Variant(int64_t{1}), "pcGreen"},
      {"colors", Variant("pcRed,pcBlue"), "pcRed,pcBlue"},
      {"Colors", Variant(int64_t{2}), "pcGreen"},
      {"float", Variant(2.5), "2.5"},
      {"TEXT", Variant("Подпись"), "Подпись"},
      {"wide", Variant("ключ"), "ключ"},
      {"any", Variant("anything"), "anything"},
      {"big", Variant("9000000000"), "9000000000"},
      {"huge", Variant(uint64_t{18000000000000000000ull}), "18000000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh live object per case, so an earlier write cannot show through.
    TLive live;
    live.D.SetProperty(c.Name, c.Written);
    EXPECT_EQ(live.Probe->GetLastErrorMessage(), "");
    EXPECT_EQ(Read(live.D, c.Name), c.ReadBack);
  }
  TLive live;
  live.Probe->FRef = &owner;
  // A class reference reads back as the pointer's number.
  EXPECT_EQ(Read(live.D, "ref"), std::to_string(reinterpret_cast<intptr_t>(&owner)));
  EXPECT_EQ(Read(live.D, "OnProbe"), "TNotifyEvent");
  EXPECT_EQ(Read(live.D, "fixed"), "fixed");
  // The write-only property is checked on the field itself, since it cannot be read.
  live.D.SetProperty("Secret", Variant("s3"));
  EXPECT_EQ(live.Probe->FSecret, "s3");
  // The base classes publish theirs the same way.
  EXPECT_EQ(Read(live.D, "lasterrormessage"), "");
  // Version is published by a base class and equals the version text of the running module.
  EXPECT_EQ(Read(live.D, "Version"), GetFileVersionText(GetModuleFullName()));
}

struct TFailCase {
  const char* Name;
  bool Write;
  Variant Value;
  const char* ClassName;
  const char* Message;
};

TEST(Dispatcher, PropertyFailuresBecomeTheLastErrorWithTheirContext) {
  // Flag takes only 0 or 1 and Integer only 32-bit values, so 2 and 2^40 raise ERangeError.
  const std::vector<TFailCase> cases = {
      {"Flag", true, Variant(int64_t{2}), "ERangeError", "Range error"},
      {"Integer", true, Variant(int64_t{1} << 40), "ERangeError", "Range error"},
      {"Ref", true, Variant(int64_t{1}), "EPropertyError", "SetPropValue: Invalid Property Type TComponent"},
      {"OnProbe", true, Variant(int64_t{1}), "EPropertyError", "SetPropValue: Invalid Property Type TNotifyEvent"},
      {"Point", false, Variant(), "EPropertyError", "Invalid Property Type: TPoint"},
      {"NoSuchProp", false, Variant(), "EPropertyError", "Unknown property: \"NoSuchProp\""},
      {"NoSuchProp", true, Variant("1"), "EPropertyError", "Unknown property: \"NoSuchProp\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TLive live;
    std::vector<std::string> got;
    // Records each name the read handler sees.
    live.D.OnGetProperty = [&](const std::string& name, const Variant&) { got.push_back(name); };
    if (c.Write) {
      live.D.SetProperty(c.Name, c.Value);
    } else {
      Variant v;
      live.D.GetProperty(c.Name, v);
      // The read handler runs also after a failure.
      EXPECT_EQ(got, std::vector<std::string>{c.Name});
    }
    // Expected layout, for example Exec TDispatchProbe.Flag, CRLF, SetProperty, CRLF,
    // Exception(ERangeError): , CRLF, Range error.
    EXPECT_EQ(live.Probe->GetLastErrorMessage(), std::string("Exec TDispatchProbe.") + c.Name + "\r\n" +
                                                     (c.Write ? "SetProperty" : "GetProperty") + "\r\nException(" +
                                                     c.ClassName + "): \r\n" + c.Message);
  }
}

struct TInvokeCase {
  const char* Name;
  TVariantArgs Args;
  const char* Result;  // the reply text
  const char* LastError;
};

TEST(Dispatcher, MethodsAreFoundAlongTheClassChainWithoutRegardToCase) {
  const std::string unknown =
      "Exec TDispatchProbe.NoSuchMethod\r\nInvoke\r\nException(EQnObjectDispatcher): \r\n"
      "Unknown method/property \"NoSuchMethod\"";
  // A method that raises answers False and leaves its message as the last error. An unknown name
  // answers empty and leaves the EQnObjectDispatcher message.
  const std::vector<TInvokeCase> cases = {
      {"echo", {Variant("привет")}, "привет", ""},
      {"IsEven", {Variant("4")}, "True", ""},
      {"ISEVEN", {Variant(int64_t{3})}, "False", ""},
      // Fewer arguments than the entry reads: the missing ones are empty.
      {"Join3", {Variant("a"), Variant("b")}, "a|b|", ""},
      {"Join3", {}, "||", ""},
      // The dialog layer's table at the end of the chain.
      {"getlocalresource", {Variant("NO_SUCH_ID")}, "", ""},
      {"AddMessageToTrace", {Variant("note")}, "", ""},
      {"NoSuchMethod", {}, "", unknown.c_str()},
      {"Fail", {Variant("disk full")}, "False",
       "Exec TDispatchProbe.Fail\r\nInvoke\r\nException(EProbeFailure): \r\nprobe failed: disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TLive live;
    TVariantArgs args = c.Args;
    Variant result;
    std::string after;
    // OnAfterInvoke must fire with the name as given, also for unknown names and raising methods.
    live.D.OnAfterInvoke = [&](const std::string& name, const Variant&) { after = name; };
    live.D.Invoke(c.Name, args, result);
    EXPECT_EQ(ResultToText(result), c.Result);
    EXPECT_EQ(live.Probe->GetLastErrorMessage(), c.LastError);
    EXPECT_EQ(after, c.Name);
  }
}

// The second argument goes in empty and comes back as ABC in the same list.
TEST(Dispatcher, OutputParametersAreWrittenBack) {
  TLive live;
  TVariantArgs args{Variant("abc"), Variant("")};
  Variant result;
  live.D.Invoke("upper", args, result);
  EXPECT_EQ(ResultToText(result), "True");
  EXPECT_EQ(args[1].ToText(), "ABC");
}

TEST(Dispatcher, BaseDispatcherRaisesAndObjectsBelowTheDialogLayerAreNotCalled) {
  // The plain dispatcher raises instead of recording. First it fails with no target, then it wraps
  // the inner exception's class and message, as in Error Set property "Flag" ERangeError: Range
  // error.
  TQnObjectDispatcher d;
  Variant result;
  TVariantArgs args;
  try {
    d.GetProperty("Text", result);
    FAIL() << "no target";
  } catch (const EQnObjectDispatcher& e) {
    EXPECT_STREQ(e.what(), "Object not set!");
  }
  TDispatchProbe probe(nullptr);
  d.Target = &probe;
  try {
    d.Invoke("Nope", args, result);
    FAIL() << "unknown name";
  } catch (const EQnObjectDispatcher& e) {
    EXPECT_STREQ(e.what(), "Error Invoke method \"Nope\" EQnObjectDispatcher: Unknown method/property \"Nope\"");
  }
  try {
    d.SetProperty("Flag", Variant(int64_t{5}));
    FAIL() << "range";
  } catch (const EQnObjectDispatcher& e) {
    EXPECT_STREQ(e.what(), "Error Set property \"Flag\" ERangeError: Range error");
  }
  // Existence checks are case-insensitive too.
  EXPECT_TRUE(d.MethodExists("echo"));
  EXPECT_TRUE(d.IsPublishedProperty("FLAG"));
  // An errors-level object has no method table: nothing is called, the result stays False.
  TErrorsParentObject plain(nullptr);
  TQnPluginObjectDispatcher pd;
  pd.Target = &plain;
  pd.Invoke("AddMessageToTrace", args, result);
  EXPECT_EQ(ResultToText(result), "False");
  EXPECT_EQ(plain.GetLastErrorMessage(), "");
  // Names checked: with the log off the name error is raised.
  pd.Target = &probe;
  // Flag is a property, not a method, so MethodExists answers false. Only a name that is neither
  // raises.
  pd.CheckNames = true;
  EXPECT_TRUE(pd.MethodExists("Echo"));
  EXPECT_FALSE(pd.MethodExists("Flag"));
  EXPECT_THROW(pd.MethodExists("Nothing"), EQnObjectDispatcher);
}

TEST(Dispatcher, ErrorsAreShownWhenTheObjectShowsThem) {
  // The list of shown boxes is shared, so it is cleared to count only this test's box.
  test::ShownBoxes().clear();
  TLive live;
  // With ShowErrors on, the failed call shows one box whose text is the last error.
  live.Probe->ShowErrors = true;
  TVariantArgs args;
  Variant result;
  live.D.Invoke("Missing", args, result);
  ASSERT_EQ(test::ShownBoxes().size(), 1u);
  EXPECT_EQ(test::ShownBoxes()[0].Text, live.Probe->GetLastErrorMessage());
}

}  // namespace
}  // namespace korvel
