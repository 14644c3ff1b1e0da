/*
 * Tests the base classes of the object model. Published classes are registered and found by object
 * ID. Objects placed under the host's registry or wrapper become roots, and their descendants
 * share the root's control info, trace ID and dotted full name. GUIDs are random, demo mode is
 * inherited, errors go to the last error, to boxes or to exceptions, and properties announce their
 * reply lengths. Three probe classes define StaticClassInfo by hand, and TMeasureProbe publishes a
 * property of each kind. Error boxes are captured into ShownBoxes, which a test clears before it
 * counts them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <set>

#include "ObjectsTestUtil.h"
#include "support/PropertyReplyTestUtil.h"
#include "objects/SystemParentObject.h"
#include "objects/U_HostIntf_Objects.h"

namespace korvel {
namespace {

// Has an object ID of its own; placed under a host owner it is a root, named by that ID.
class TToolsLike : public TSystemParentObject {
  KORVEL_PUBLISHED_CLASS()
  KORVEL_OBJECT_ID("VEDadizProbe")

 public:
  using TSystemParentObject::TSystemParentObject;
};

// The class info names the base's info as its parent and adds no properties.
const TClassInfo& TToolsLike::StaticClassInfo() {
  static const TClassInfo info("TToolsLike", &TSystemParentObject::StaticClassInfo());
  return info;
}

// Declares no object ID, so the registry finds it by its class name.
class TPlainChild : public TErrorsParentObject {
  KORVEL_PUBLISHED_CLASS()

 public:
  using TErrorsParentObject::TErrorsParentObject;
};

const TClassInfo& TPlainChild::StaticClassInfo() {
  static const TClassInfo info("TPlainChild", &TErrorsParentObject::StaticClassInfo());
  return info;
}

// The two names differ in length and the second contains quotes, so the reply for Mode and Modes
// depends on which value is read.
inline constexpr const char* kProbeModeNames[] = {"pmShort", "pmQuoted\"Name\"WithAFairlyLongTail"};
inline constexpr TTypeInfo kProbeModeType = EnumTypeInfo("TProbeMode", kProbeModeNames);
inline constexpr TTypeInfo kProbeModesType = SetTypeInfo("TProbeModes", kProbeModeType);
// The enumerators must stay in the order of kProbeModeNames: pmQuoted is index 1 and reads as the
// long quoted name.
enum TProbeMode : uint8_t { pmShort, pmQuoted };

// Properties of each kind, a text the class does not measure and a Version of its own.
class TMeasureProbe : public TErrorsParentObject {
  KORVEL_PUBLISHED_CLASS()

 public:
  using TErrorsParentObject::TErrorsParentObject;
  std::string Caption;
  TProbeMode Mode = pmShort;
  uint32_t Modes = 0;
  double Ratio = 0;
  int32_t Count = 0;
  // A 200-character Version, so a length taken from the base's Version property would not match
  // this getter's reply.
  std::string OwnVersion() const { return std::string(200, 'v'); }
  void SetSecret(const std::string&) {}
};

// Count and Secret have no getter and Version has no setter, so the reply-length check also meets
// properties that cannot be read.
const TClassInfo& TMeasureProbe::StaticClassInfo() {
  static const TClassInfo info(
      "TMeasureProbe", &TErrorsParentObject::StaticClassInfo(),
      {Property("Caption", TypeInfoAnsiString, &TMeasureProbe::Caption, &TMeasureProbe::Caption),
       Property("Version", TypeInfoAnsiString, &TMeasureProbe::OwnVersion, nullptr),
       Property("Mode", kProbeModeType, &TMeasureProbe::Mode, &TMeasureProbe::Mode),
       Property("Modes", kProbeModesType, &TMeasureProbe::Modes, &TMeasureProbe::Modes),
       Property("Ratio", TypeInfoDouble, &TMeasureProbe::Ratio, &TMeasureProbe::Ratio),
       Property("Count", TypeInfoInteger, nullptr, &TMeasureProbe::Count),
       Property("Secret", TypeInfoAnsiString, nullptr, &TMeasureProbe::SetSecret)});
  return info;
}

TEST(ClassRegistry, FindsClassesByObjectIDWithoutRegardToCase) {
  // Registration has to come before lookup; the test ends by stopping the registry.
  RegisterObjectClass<TToolsLike>();
  RegisterObjectClass<TPlainChild>();
  // Cleared so that only the box shown by this test's failed lookup is counted.
  test::ShownBoxes().clear();
  struct TCase {
    const char* ID;
    const TClassInfo* Expected;
  } cases[] = {
      {"VEDadizProbe", &TToolsLike::StaticClassInfo()},
      {"vedadizprobe", &TToolsLike::StaticClassInfo()},
      {"VEDADIZPROBE", &TToolsLike::StaticClassInfo()},
      {"tplainchild", &TPlainChild::StaticClassInfo()},  // no ID of its own: the class name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ID);
    const TParentObjectClass* cls = FindObjectClassByID(c.ID);
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(cls->ClassInfo, c.Expected);
    // Create builds an instance of the class that was found, with no owner.
    std::unique_ptr<TParentObject> object(cls->Create(nullptr));
    EXPECT_EQ(&object->ClassType(), c.Expected);
  }
  EXPECT_TRUE(test::ShownBoxes().empty());
  // A failed lookup returns null and shows exactly one error box, whose text names the missing ID.
  EXPECT_EQ(FindObjectClassByID("VEDadizProbe2"), nullptr);
  ASSERT_EQ(test::ShownBoxes().size(), 1u);
  EXPECT_EQ(test::ShownBoxes()[0].Caption, "Error");
  EXPECT_EQ(test::ShownBoxes()[0].Text, "Not found registered Korvel object with ID: VEDadizProbe2");
  // After the registry stops, even an ID registered above is no longer found.
  StopObjectClassRegistry();
  EXPECT_EQ(FindObjectClassByID("VEDadizProbe"), nullptr);
}

TEST(ParentObject, OwnersOfTheHostMakeRootsAndChildrenShareTheRootsIdentity) {
  // Matches a hex address in parentheses followed by a braced GUID whose version digit is 4 and
  // whose variant digit is 8 to B.
  const std::regex address(R"(\(0x[0-9A-F]{4,}\)\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\})");
  // Both the registry and the wrapper are host owners: a TToolsLike under either of them is a root
  // and reports no parent object.
  TwsPluginObjects registry(nullptr);
  auto* wrapper = new TwsPluginObject(&registry);
  auto* rootUnderWrapper = new TToolsLike(wrapper);
  auto* rootUnderRegistry = new TToolsLike(&registry);
  auto* child = new TPlainChild(rootUnderWrapper);
  auto* grandChild = new TPlainChild(child);
  for (TParentObject* root : {static_cast<TParentObject*>(rootUnderWrapper), static_cast<TParentObject*>(rootUnderRegistry)}) {
    EXPECT_FALSE(root->HasParentObject());
    EXPECT_EQ(root->GetFullName(), "VEDadizProbe");
    EXPECT_EQ(root->GetControlInfo()->ControlObject, root);
    EXPECT_EQ(root->GetControlInfo()->ControlName, "VEDadizProbe");
    EXPECT_EQ(root->GetControlInfo()->ControlID, "Internal VEDadizProbe");
    // The root's ControlOwner is the host owner, which is not itself a parent object.
    EXPECT_EQ(root->GetControlInfo()->ControlOwner, root->ParentObject());
  }
  EXPECT_TRUE(grandChild->HasParentObject());
  // The full name joins the root's ID and each class name with dots, from the root down to the
  // object.
  EXPECT_EQ(grandChild->GetFullName(), "VEDadizProbe.TPlainChild.TPlainChild");
  // The same control info pointer is handed down the chain, so a change made at the root is seen
  // by every descendant.
  EXPECT_EQ(grandChild->GetControlInfo(), rootUnderWrapper->GetControlInfo());
  // Every record under one page object carries the root's trace ID.
  EXPECT_EQ(grandChild->GetTraceIDText(), rootUnderWrapper->GetTraceIDText());
  EXPECT_EQ(rootUnderWrapper->GetTraceIDText().rfind("VEDadizProbe(0x", 0), 0u);
  const std::string info = grandChild->GetObjectInfo();
  EXPECT_EQ(info.rfind("plugin=\"VEDadizProbe\" id=\"Internal VEDadizProbe\" Object=\"VEDadizProbe.TPlainChild.TPlainChild(0x", 0),
            0u)
      << info;
  EXPECT_TRUE(std::regex_search(info, address)) << info;
  EXPECT_EQ(info.back(), '"');
  // Worked through: the braced GUID takes 38 characters and the closing quote 1, so the GUID
  // starts 39 characters from the end.
  EXPECT_EQ(info.find(GUIDToString(grandChild->GUID())), info.size() - 39);
  EXPECT_FALSE(TParentObject::IsFirefoxAgent(rootUnderWrapper->GetControlInfo()));
  rootUnderWrapper->GetControlInfo()->UserAgent = "Mozilla/5.0 Firefox/115.0";
  // The UserAgent set on the root's control info is read through the grandchild, which shares that
  // record.
  EXPECT_TRUE(TParentObject::IsFirefoxAgent(grandChild->GetControlInfo()));
}

TEST(ParentObject, GuidsAreRandomAndUnique) {
  std::set<std::string> seen;
  // 200 objects, and no GUID appears twice.
  for (int i = 0; i < 200; ++i) {
    TParentObject o(nullptr);
    EXPECT_TRUE(seen.insert(GUIDToString(o.GUID())).second);
  }
}

TEST(ParentObject, DemoModeFollowsAnyParentObjectOwner) {
  TwsPluginObject wrapper(nullptr);
  auto* root = new TToolsLike(&wrapper);
  auto* child = new TPlainChild(root);
  TPlainChild alone(nullptr);
  EXPECT_FALSE(alone.GetDemoMode());
  // An object with no owner stores its own flag and reads it back.
  alone.SetDemoMode(true);
  EXPECT_TRUE(alone.GetDemoMode());
  // Written to an owned object, the value is stored but the owner's is read.
  child->SetDemoMode(true);
  EXPECT_FALSE(child->GetDemoMode());
  // The root reads the wrapper's flag, and the child reads it through the root, whatever value it
  // stored itself.
  wrapper.SetDemoMode(true);
  EXPECT_TRUE(root->GetDemoMode());
  EXPECT_TRUE(child->GetDemoMode());
  // The published DemoMode property reads the same inherited value and gives it as "1".
  EXPECT_EQ(GetPropValue(*child, "DemoMode").ToText(), "1");
}

TEST(ParentObject, TraceEnabledReadsTheLogState) {
  TPlainChild o(nullptr);
  o.SetTraceEnabled(true);
  // The stored flag does not decide the read: the getter reports the log's state, which is
  // inactive here.
  EXPECT_FALSE(o.GetTraceEnabled());
  EXPECT_EQ(GetPropValue(o, "TraceEnabled").ToText(), "0");
}

TEST(ErrorsParentObject, ErrorsBecomeLastErrorsBoxesOrExceptions) {
  test::ShownBoxes().clear();
  TPlainChild o(nullptr);
  o.ShowErrors = false;
  // With ShowErrors off, the message is kept as the last error and no box is shown.
  o.DoError("quiet");
  EXPECT_EQ(o.GetLastErrorMessage(), "quiet");
  EXPECT_TRUE(test::ShownBoxes().empty());
  o.ShowErrors = true;
  // With ShowErrors on, the formatted text goes both to the last error and to a box with an empty
  // caption.
  o.DoErrorFmt("%d files of %s", {Variant(int32_t{3}), Variant("five")});
  EXPECT_EQ(o.GetLastErrorMessage(), "3 files of five");
  ASSERT_EQ(test::ShownBoxes().size(), 1u);
  EXPECT_EQ(test::ShownBoxes()[0].Caption, "");
  EXPECT_EQ(test::ShownBoxes()[0].Text, "3 files of five");
  o.ClearLastError();
  EXPECT_EQ(o.GetLastErrorMessage(), "");

  // Formats with no specifier come through unchanged, whether they hold a lone percent sign or
  // come with an argument that is never used.
  struct TCase {
    const char* Fmt;
    std::vector<Variant> Args;
    const char* Message;
  } cases[] = {
      {"100% sure", {}, "100% sure"},
      {"no percent", {Variant("x")}, "no percent"},
      {"%s=%d", {Variant("n"), Variant(int32_t{7})}, "n=7"},
        };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Fmt);
    try {
      o.RaiseErrorFmt(c.Fmt, c.Args);
      FAIL();
    } catch (const EZivadPluginException& e) {
      // Besides the message, each exception carries the object's info and its own class name in
      // Params.
      EXPECT_STREQ(e.what(), c.Message);
      EXPECT_STREQ(e.ClassName(), "EZivadPluginException");
      EXPECT_EQ(e.Params().GetValue("ObjectInfo"), o.GetObjectInfo());
      EXPECT_EQ(e.Params().GetValue("ExceptionClass"), "EZivadPluginException");
    }
  }
  // Worked through: %1:s takes "b" and %0:s takes "a"; %5s then takes the next argument, index 1,
  // padded to "    b"; %-3d gives "4  ", %.3d gives "005", %x of 255 gives "FF", and %% gives "%".
  EXPECT_EQ(FormatText("%1:s-%0:s [%5s] [%-3d] %.3d %x %%", {Variant("a"), Variant("b"), Variant(int32_t{4}),
                                                             Variant(int32_t{5}), Variant(int32_t{255})}),
            "b-a [    b] [4  ] 005 FF %");
  // EConvertError is thrown for an argument of the wrong type, for too few arguments, and for a
  // placeholder name, which is not a format specifier.
  EXPECT_THROW(FormatText("%d", {Variant("text")}), EConvertError);
  EXPECT_THROW(FormatText("%s %s", {Variant("one")}), EConvertError);
  EXPECT_THROW(FormatText("%FileName%", {Variant("one")}), EConvertError);
}

TEST(ErrorsParentObject, HandleExceptionWritesUpToFourLines) {
  TPlainChild o(nullptr);
  o.ShowErrors = false;
  // The lines are "Exec " plus class and method, then the context, then the exception class, then
  // its message, joined by CRLF.
  o.HandleException("Sign", "Invoke", EConvertError("bad"));
  EXPECT_EQ(o.GetLastErrorMessage(), "Exec TPlainChild.Sign\r\nInvoke\r\nException(EConvertError): \r\nbad");
  o.HandleException("", "", std::runtime_error("plain"));
  // With empty method and context the first two lines are left out, and a std::runtime_error is
  // named Exception.
  EXPECT_EQ(o.GetLastErrorMessage(), "Exception(Exception): \r\nplain");
  bool notified = false;
  {
    TPlainChild dying(nullptr);
    // The handler receives the object being destroyed as its sender, which is how the lambda
    // checks it.
    dying.OnDestroyNotify = [&](TObject* sender) { notified = sender == &dying; };
  }
  EXPECT_TRUE(notified);
}

// An object tells the length of a property's reply before the getter runs: the texts the
// base classes hold by their values (the last error, however long, the version, the
// component's name), numbers, flags, enumerations and sets by a small bound of every value
// they can read as, nothing for a name the class does not publish or a text that cannot be
// read. A text the class does not measure is not told, nor a Version a descendant declares
// again with a getter of its own; names are found in any letter case.
TEST(ParentObject, PropertiesTellTheirReplyLengthBeforeTheyAreRead) {
  TPlainChild plain(nullptr);
  plain.ShowErrors = false;
  // The name holds a quote and a control character, so its reply text is longer than the raw
  // bytes.
  plain.Name = "Probe\"\x01";
  test::ExpectReplyLengthsOfEveryProperty(plain, "fresh");
  // The longest last error and the most negative Tag, to test the upper end of the bounds.
  plain.SetLastError(std::string(300000, '\x02') + "\xFF");
  plain.Tag = INT64_MIN;
  test::ExpectReplyLengthsOfEveryProperty(plain, "long last error");
  uint64_t length = 0;
  ASSERT_TRUE(static_cast<TPropertyReplyLengths&>(plain).PropertyReplyLength("lasterrormessage", length));
  // The name is given in lower case. Worked through: each of the 300001 bytes counts 6, giving
  // 1800006.
  EXPECT_EQ(length, 6u * 300000 + 6);

  TMeasureProbe probe(nullptr);
  probe.ShowErrors = false;
  probe.Caption = std::string(1000, 'c');
  // Caption is not measured and Version is declared again with its own getter, so both are left
  // out of the check.
  test::ExpectReplyLengthsOfEveryProperty(probe, "probe", {"Caption", "Version"});
  probe.Mode = pmQuoted;
  probe.Modes = 3;
  // A negative double near the bottom of the range with 17 significant digits, to make the text of
  // Ratio long.
  probe.Ratio = -1.2345678901234567e-300;
  test::ExpectReplyLengthsOfEveryProperty(probe, "long values", {"Caption", "Version"});
  for (const char* name : {"NoSuchProperty", ""}) {
    length = 1;
    // An unknown or empty name still answers true, with the length reset to 0.
    EXPECT_TRUE(static_cast<TPropertyReplyLengths&>(probe).PropertyReplyLength(name, length)) << name;
    EXPECT_EQ(length, 0u) << name;
  }
}

}  // namespace
}  // namespace korvel
