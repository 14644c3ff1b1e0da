// The library connector against the scripted keyforge double loaded by name: engine-type
// lookups, root path and connector information, holder counts, the provider check, the
// error-text rules, engine creation, and what remains when keyforge cannot be loaded.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/CryptoTestUtil.h"
#include "common/U_LibUtils.h"
#include "crypto/DemoConnector.h"
#include "crypto/Qn_CrLibCnctr.h"
#include "crypto/U_STConnector.h"
#include "crypto/U_TokenConnector.h"
#include "platform/LibNames.h"

namespace korvel::test {
namespace {

// canonical resolves links so the path compares equal to what the connector loaded. It throws when
// the double's file does not exist.
std::string DoubleFile() { return std::filesystem::canonical(KEYFORGE_DOUBLE).string(); }

// Ends in "/" because the root path is compared in that form.
std::string DoubleFolder() { return std::filesystem::canonical(KEYFORGE_DOUBLE).parent_path().string() + "/"; }

// Class names in the order GetConnectorClasses returns them.
std::vector<std::string> RegisteredNames() {
  std::vector<std::string> names;
  for (const auto* cls : GetConnectorClasses()) names.push_back(cls->ClassName());
  return names;
}

class LibraryConnectorTest : public CryptoUnitsTest {};

TEST_F(LibraryConnectorTest, RealLibIDNamesTheLibrarysEngineTypes) {
  // The double reports three engine types, the third of them named "-1".
  Script("Types", "Alpha|Beta|-1");
  const struct {
    const char* LibID;
    const char* Real;
  } cases[] = {
      {"0", "Alpha"}, {"1", "Beta"}, {"beta", "Beta"}, {"ALPHA", "Alpha"},
      {"-1", "-1"},  // -1 is looked up as a name
      {"Gamma", ""},  {"7", ""},     {"", ""},
  };
  const TCryptoConnectorClass& cls = TAnvilConnector::Class();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.LibID);
    // Digits index the type list from 0 ("1" gives Beta). Names match without regard to case. "-1"
    // is found as the third name, not as an index. An index past the list (7), an unknown name or
    // empty text gives "".
    EXPECT_EQ(cls.GetRealLibID(c.LibID), c.Real);
    // SupportsLibID holds exactly when GetRealLibID finds a name.
    EXPECT_EQ(cls.SupportsLibID(c.LibID), *c.Real != '\0');
  }
  EXPECT_EQ(cls.GetLibIDByIndex(0), "Alpha");
  EXPECT_EQ(cls.GetLibIDByIndex(3), "");
  // Engine numbers start at 1, which is why the info listing below numbers the first engine type
  // 1.
  EXPECT_EQ(cls.GetEngineIndexBase(), 1);
}

TEST_F(LibraryConnectorTest, ConnectorsInfoListsTheRegisteredClassesInOrder) {
  EXPECT_EQ(RegisteredNames(), (std::vector<std::string>{"TAnvilConnector", "TTokenConnector", "TSTConnector"}));
  // Each class is a header line followed by its engine lines, each ending in CRLF, and the whole
  // list ends with an empty line. A class without engines shows only its header.
  EXPECT_EQ(GetConnectorsInfo(),
            "TAnvilConnector:\r\n  1: Alpha\r\n  3: Beta\r\nTTokenConnector:\r\nTSTConnector:\r\n\r\n");
  // The library's first engine type is found by its LibID; the demo engine is not registered.
  EXPECT_EQ(FindConnectorClass("alpha"), &TAnvilConnector::Class());
  EXPECT_EQ(FindConnectorClass(kDemoSignLibID), nullptr);
}

TEST_F(LibraryConnectorTest, RootPathAndInfoFollowTheLoadedFile) {
  TAnvilConnector connector(nullptr);
  // Nothing is loaded yet: the root path is empty, LibName is the configured name and Handle is 0.
  EXPECT_EQ(connector.GetRootPath(), "");
  EXPECT_EQ(connector.LibName(), "keyforge.dll");
  EXPECT_EQ(connector.Handle(), 0u);
  // The first call into the library loads it. From then on LibName is the loaded file's path and
  // the root path is its folder.
  connector.ClearCash(1);
  EXPECT_NE(connector.Handle(), 0u);
  EXPECT_TRUE(connector.LoadedHere());
  EXPECT_EQ(std::filesystem::canonical(connector.LibName()).string(), DoubleFile());
  EXPECT_EQ(std::filesystem::canonical(connector.GetRootPath()).string() + "/", DoubleFolder());
  EXPECT_EQ(connector.GetConnectorInfo(), "TAnvilConnector\r\nLibrary: " + connector.LibName());
}

TEST_F(LibraryConnectorTest, EveryHolderGivesItsReferenceBack) {
  std::vector<std::string> events;
  GlobalAnvilConnector()->OnLoad = [&](TAnvilConnector*, uintptr_t h) { events.push_back("load " + std::to_string(h != 0)); };
  GlobalAnvilConnector()->OnUnload = [&](TAnvilConnector*, uintptr_t) { events.push_back("unload"); };
  // The global connector loads the library here. OnLoad and OnUnload are set only on it, so the
  // event list sees only its load and unload.
  EXPECT_EQ(GlobalAnvilConnector()->CheckEngineCompatibles("A", "B"), 0);
  auto first = std::make_unique<TAnvilConnector>(nullptr);
  auto second = std::make_unique<TAnvilConnector>(nullptr);
  first->ClearCash(1);
  // A second call from the same connector takes no extra reference: the count of 3 is one for the
  // global connector, one for first and one for second.
  first->GenerateNewSSK(1);
  second->ClearCash(2);
  TQnDynLibrary* library = GetLibManager()->FindByName(kAnvilLibraryName);
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(library->RefCount, 3);
  // Destroying a connector gives its reference back. The global connector's one reference remains
  // until UnloadLibrary, after which the manager no longer lists the library.
  first.reset();
  second.reset();
  EXPECT_EQ(GetLibManager()->FindByName(kAnvilLibraryName)->RefCount, 1);
  GlobalAnvilConnector()->UnloadLibrary();
  EXPECT_EQ(GetLibManager()->FindByName(kAnvilLibraryName), nullptr);
  EXPECT_EQ(events, (std::vector<std::string>{"load 1", "unload"}));
  // A later call loads the library again.
  EXPECT_EQ(GlobalAnvilConnector()->GetCryptoEngineTypes(1), "Alpha");
  EXPECT_NE(GetLibManager()->FindByName(kAnvilLibraryName), nullptr);
  // The hooks capture the local events list, and the global connector outlives this test.
  GlobalAnvilConnector()->OnLoad = nullptr;
  GlobalAnvilConnector()->OnUnload = nullptr;
}

TEST_F(LibraryConnectorTest, CheckProviderHashesAProbe) {
  TAnvilConnector connector(nullptr);
  try {
    // A zero provider is refused before the library is called.
    connector.CheckProvider(0);
    FAIL();
  } catch (const ECryptoError& e) {
    EXPECT_STREQ(e.what(), "Provider is nil on CheckProvider");
    EXPECT_STREQ(e.ClassName(), "ECryptoError");
  }
  std::string probe;
  // The probe is "Some dummy data" with a zero byte after each character: 15 characters become the
  // 30 bytes seen in the call record.
  for (char c : std::string("Some dummy data")) probe += std::string{c, '\0'};
  Script("HashData.out", "HASH");
  EXPECT_NO_THROW(connector.CheckProvider(7));
  // HashData is called twice: first with a nil buffer and size 0 to learn the length, then with a
  // buffer of 4, the length of the scripted "HASH".
  EXPECT_EQ(TakeCalls(), "HashData(7,\"" + probe + "\",30,0,nil,0)\nHashData(7,\"" + probe + "\",30,0,buf,4)\n");

  Script("HashData", "3");
  // The error text for code 3 comes from the double and is quoted into the message after ErrCode.
  Script("Error.3", "Хэш недоступен");
  try {
    connector.CheckProvider(7);
    FAIL();
  } catch (const ECryptoError& e) {
    EXPECT_STREQ(e.what(), "Error on HashData on CheckProvider; ErrCode: 3; ErrStr: Хэш недоступен");
  }
}

TEST_F(LibraryConnectorTest, ErrorStringNeedsEngineAndLength) {
  TAnvilConnector connector(nullptr);
  Script("GetCryptoEngineType.out", "Alpha");
  const struct {
    TCryptoEngine E;
    const char* MaxLength;
    const char* Message;
  } cases[] = {
      {0, "256", "Cant GetCryptoErrStr for nil crypto provider"},
      {7, "0", "GetMaxErrorStringLength return 0, possible not load all libraries for crypto provider: Alpha"},
      {7, "-3", "Exception on GetMaxErrorStringLength return -3, crypto provider: Alpha"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Message);
    Script("GetMaxErrorStringLength", c.MaxLength);
    try {
      connector.GetCryptoErrorString(c.E, 1);
      FAIL();
    } catch (const ECryptoConnector& e) {
      EXPECT_STREQ(e.what(), c.Message);
    }
  }
}

TEST_F(LibraryConnectorTest, InitCryptoProviderMakesAndPreparesTheEngine) {
  TAnvilConnector connector(nullptr);
  // Loading first makes the root path known, so the SetRootPath argument can be checked below.
  connector.GetMaxUIDLength(1);  // loaded, so the root path is known
  Kf.ClearCalls();
  Script("Params", "a=1|b=2|c=3");
  Script("HashData.out", "H");
  // "B" matches parameter "b" at index 1 regardless of case. "a" sits at index 0, which the search
  // never reads, so "never" is not sent. "missing" matches nothing and is skipped.
  const TCryptoParamList params = {{"B", "x"}, {"a", "never"}, {"missing", "y"}};
  EXPECT_EQ(connector.InitCryptoProvider("0", &params, false), 7u);
  const std::string calls = TakeCalls();
  EXPECT_EQ(calls.substr(0, calls.find("SetRootPath")),
            "GetMaxCryptoEngineTypeLength()\nGetCryptoEngineTypes(1)\nInitCryptoEngine(\"Alpha\")\n");
  EXPECT_NE(calls.find("SetRootPath(7,\"" + connector.GetRootPath() + "\")\n"), std::string::npos);
  // Names are matched from index 1 on: "a" at index 0 is never set.
  EXPECT_NE(calls.find("SetCryptoParamValue(7,1,\"x\")"), std::string::npos);
  EXPECT_EQ(calls.find("GetCryptoParamName(7,0)"), std::string::npos);
  EXPECT_EQ(calls.find("\"never\""), std::string::npos);
  // Each parameter becomes a "name=value" line ending in CRLF.
  EXPECT_EQ(connector.GetCryptoParamsText(7), "a=1\r\nb=2\r\nc=3\r\n");

  const struct {
    const char* Name;
    const char* Key;
    const char* Value;
    bool DoCheck;
    const char* Message;
    // The engine is released only when one was made: a failed InitCryptoEngine leaves nothing to
    // free, while a failed check releases engine 7. Both errors are wrapped with the inner class
    // name.
    bool Released;
  } failures[] = {
      {"no engine", "InitCryptoEngine", "0", false,
       "Exception happend on 'InitCryptoProvider' for cryptography (0); ECryptoConnector:Can't init crypto engine",
       false},
      {"failing check", "HashData", "4", true,
       "Exception happend on 'InitCryptoProvider' for cryptography (0); ECryptoError:Error on HashData on "
       "CheckProvider; ErrCode: 4; ErrStr: Error 4",
       true},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.Name);
    Kf.Reset();
    Script(f.Key, f.Value);
    try {
      connector.InitCryptoProvider("0", nullptr, f.DoCheck);
      FAIL();
    } catch (const ECryptoConnector& e) {
      EXPECT_STREQ(e.what(), f.Message);
    }
    EXPECT_EQ(TakeCalls().find("DoneCryptoEngine(7)") != std::string::npos, f.Released);
  }
}

TEST_F(LibraryConnectorTest, ParamTextSkipsEmptyNamesAndIndexLookupSkipsZero) {
  TAnvilConnector connector(nullptr);
  // A parameter with an empty name is left out of the text.
  Script("Params", "=hidden|a=1|Имя=Значение");
  EXPECT_EQ(connector.GetCryptoParamsText(7), "a=1\r\nИмя=Значение\r\n");
  EXPECT_EQ(connector.GetCryptoParamsText(0), "");
  Kf.ClearCalls();
  EXPECT_EQ(connector.IndexOfCryptoParam(7, "A"), 1);
  // Engine 0 gives -1 without a lookup. For engine 7 the name search starts at index 1, so index 0
  // is never asked for.
  EXPECT_EQ(connector.IndexOfCryptoParam(0, "A"), -1);
  EXPECT_EQ(TakeCalls().find("GetCryptoParamName(7,0)"), std::string::npos);
}

TEST_F(LibraryConnectorTest, MissingExportIsReportedByName) {
  TAnvilConnector connector(nullptr);
  try {
    void* buffer = nullptr;
    // FreeBuffer is not implemented by this connector and raises EAbstractError.
    connector.FreeBuffer(1, buffer);
    FAIL();
  } catch (const EAbstractError&) {
  }
  // A name the library does not export.
  try {
    connector.GetFunctionAddress("NoSuchFunction");
    FAIL();
  } catch (const EExtLibError& e) {
    const std::string prefix = "Error searching function \"NoSuchFunction\" in dll \"" + connector.LibName() + "\". (";
    // Only the prefix is compared: the system's own text follows the "(".
    EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix);
  }
}

TEST_F(LibraryConnectorTest, FunctionAddressesFollowTheLoadedLibraryAndEveryLookupIsNotified) {
  TAnvilConnector connector(nullptr);
  std::vector<std::string> lookups;
  connector.OnGetFunction = [&](TCryptoConnector*, const std::string& name) { lookups.push_back(name); };
  // Two rounds show that after UnloadLibrary the next call reloads the library and its addresses
  // come from the new handle.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    lookups.clear();
    void* first = connector.GetFunctionAddress("ClearCash");
    void* again = connector.GetFunctionAddress("ClearCash");
    ASSERT_NE(connector.Handle(), 0u);
    // Handle is the handle dlsym accepts: the address equals a direct lookup in it.
    EXPECT_EQ(first, dlsym(reinterpret_cast<void*>(connector.Handle()), "ClearCash"));
    EXPECT_EQ(again, first);
    // The hook is notified for every lookup, including the repeated one for the same name.
    EXPECT_EQ(lookups, (std::vector<std::string>{"ClearCash", "ClearCash"}));
    EXPECT_THROW(connector.GetFunctionAddress("NoSuchFunction"), EExtLibError);
    // Unloaded, the library is loaded again by the next call and its addresses looked up anew.
    connector.UnloadLibrary();
    EXPECT_EQ(connector.Handle(), 0u);
  }
}

class MissingKeyforgeTest : public CryptoUnitsTest {
 protected:
  // The units start without keyforge available.
  void SetUp() override { StartUnits(false); }
};

TEST_F(MissingKeyforgeTest, LibraryConnectorLeavesTheRegistryAndTheDemoEngineRemains) {
  TAnvilConnector connector(nullptr);
  try {
    connector.ClearCash(1);
    FAIL();
  } catch (const EExtLibError& e) {
    const std::string prefix = "Error searching function \"ClearCash\" in dll \"keyforge.dll\". (";
    EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix);
  }
  EXPECT_EQ(connector.GetRootPath(), "");
  EXPECT_EQ(connector.Handle(), 0u);

  // Asking for the engine type without an engine fails cleanly.
  EXPECT_THROW(GlobalAnvilConnector()->CheckEngineCompatibles("A", "B"), EExtLibError);

  // Without the library, TAnvilConnector drops out of the registry. Asking twice shows the listing
  // stays the same.
  EXPECT_EQ(GetConnectorsInfo(), "TTokenConnector:\r\nTSTConnector:\r\n\r\n");
  EXPECT_EQ(RegisteredNames(), (std::vector<std::string>{"TTokenConnector", "TSTConnector"}));
  EXPECT_EQ(GetConnectorsInfo(), "TTokenConnector:\r\nTSTConnector:\r\n\r\n");
  EXPECT_EQ(FindConnectorClass("0"), nullptr);

  TDemoConnector demo(nullptr);
  const TCryptoEngine E = demo.InitCryptoProvider(kDemoSignLibID, nullptr, false);
  ASSERT_NE(E, 0u);
  void* buf = nullptr;
  int32_t size = 0;
  EXPECT_EQ(demo.SignData(E, "d", 1, buf, size, ""), kDemoWrongSignLength);
  // With an empty UID the signature is "DemoSign", 8 bytes.
  EXPECT_EQ(size, 8);
}

TEST_F(MissingKeyforgeTest, LibraryThatDoesNotAnswerLeavesTheRegistry) {
  // A library that loads but serves none of the functions.
  setenv(platform::LibraryOverrideVariable(kAnvilLibraryName).c_str(), "libm.so.6", 1);
  EXPECT_EQ(GetConnectorsInfo(), "TTokenConnector:\r\nTSTConnector:\r\n\r\n");
  try {
    GlobalAnvilConnector()->GetMaxCryptoEngineTypeLength();
    FAIL();
  } catch (const EExtLibError& e) {
    EXPECT_NE(std::string(e.what()).find("\"GetMaxCryptoEngineTypeLength\""), std::string::npos);
  }
}

}  // namespace
}  // namespace korvel::test
