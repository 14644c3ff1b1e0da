// The connector-class registry and the base connector: registration order, search order,
// the engine-type listing with placeholders and failing classes, and the base class's
// answer to operations it does not implement.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/CryptoConnector.h"
#include "crypto/DemoConnector.h"
#include "platform/Paths.h"

namespace korvel::test {
namespace {

// A connector class described by a fixed list of engine types.
class TListedClass final : public TCryptoConnectorClass {
 public:
  TListedClass(const char* name, std::vector<std::string> types, int32_t base = 0, bool fails = false,
               bool endless = false)
      : TCryptoConnectorClass(FOwnInfo), FOwnInfo(name, &TCryptoConnector::StaticClassInfo()),
        FTypes(std::move(types)), FBase(base), FFails(fails), FEndless(endless) {}
  std::unique_ptr<TCryptoConnector> Create(TObject* AOwner) const override {
    return std::make_unique<TCryptoConnector>(AOwner);
  }
  int32_t GetEngineIndexBase() const override { return FBase; }
  // Returns the listed spelling that SameName matches, so "SHARED" gives "Shared"; an empty result
  // means the class does not know the type.
  std::string GetRealLibID(const std::string& LibID) const override {
    if (FFails) throw std::runtime_error("no library");
    for (const auto& t : FTypes)
      if (SameName(t, LibID)) return t;
    return {};
  }
  // An empty string past the list's end tells the caller there are no more types; with Endless
  // that end never comes.
  std::string GetLibIDByIndex(int32_t Index) const override {
    if (FFails) throw std::runtime_error("no library");
    if (FEndless) return "again";
    return Index >= 0 && static_cast<size_t>(Index) < FTypes.size() ? FTypes[static_cast<size_t>(Index)] : "";
  }

 private:
  TClassInfo FOwnInfo;
  std::vector<std::string> FTypes;
  int32_t FBase;
  bool FFails, FEndless;
};

class ConnectorRegistryTest : public ::testing::Test {
 protected:
  // Each test starts and stops the unit, so every test begins with an empty registry.
  void SetUp() override { StartCryptoConnectorUnit(); }
  void TearDown() override { StopCryptoConnectorUnit(); }
};

TEST_F(ConnectorRegistryTest, ClassesKeepRegistrationOrderAndAreFoundInIt) {
  TListedClass first("TFirst", {"Shared", "OnlyFirst"});
  TListedClass second("TSecond", {"shared", "OnlySecond"});
  // Registration returns the class's position; registering a class already there returns its old
  // position and adds no second entry.
  EXPECT_EQ(RegisterConnectorClass(first), 0);
  EXPECT_EQ(RegisterConnectorClass(second), 1);
  EXPECT_EQ(RegisterConnectorClass(first), 0);  // at most once
  EXPECT_EQ(GetConnectorClasses(), (std::vector<const TCryptoConnectorClass*>{&first, &second}));

  const struct {
    const char* LibID;
    const TCryptoConnectorClass* Class;
  } cases[] = {{"SHARED", &first}, {"OnlySecond", &second}, {"Unknown", nullptr}, {"", nullptr}};
  for (const auto& c : cases) EXPECT_EQ(FindConnectorClass(c.LibID), c.Class) << c.LibID;

  UnregisterConnectorClass(first);
  EXPECT_EQ(FindConnectorClass("shared"), &second);
  UnregisterConnectorClass(first);  // not there: nothing happens
  EXPECT_EQ(GetConnectorClasses().size(), 1u);
}

TEST_F(ConnectorRegistryTest, ConnectorsInfoNumbersFromTheBaseAndDropsFailingClasses) {
  // With base 1, A is numbered 1 and "-" takes number 2 but is not listed, so B is numbered 3.
  TListedClass library("TLibraryLike", {"A", "-", "B"}, 1);
  TListedClass failing("TFailing", {"X"}, 0, true);
  TListedClass endless("TEndless", {}, 0, false, true);
  TListedClass tokens("TTokens", {"RuTokenECP", "JaCartaGOST"});
  TListedClass empty("TEmpty", {});
  for (const auto* cls : {&library, &failing, &endless, &tokens, &empty}) RegisterConnectorClass(*cls);

  EXPECT_EQ(GetConnectorsInfo(),
            "TLibraryLike:\r\n  1: A\r\n  3: B\r\n"
            "TTokens:\r\n  0: RuTokenECP\r\n  1: JaCartaGOST\r\n"
            "TEmpty:\r\n\r\n");
  // Building the listing also removes the throwing class and the one whose types never end from
  // the registry.
  EXPECT_EQ(GetConnectorClasses(), (std::vector<const TCryptoConnectorClass*>{&library, &tokens, &empty}));

  // The stale entry shows that the list is emptied even when the class fails.
  std::vector<std::string> list = {"stale"};
  EXPECT_FALSE(failing.GetEngineTypesList(list));
  EXPECT_TRUE(list.empty());
  // The raw list keeps the "-" placeholder and has no numbers.
  EXPECT_TRUE(library.GetEngineTypesList(list));
  EXPECT_EQ(list, (std::vector<std::string>{"A", "-", "B"}));
}

TEST_F(ConnectorRegistryTest, BaseConnectorRealizesNoFunction) {
  TCryptoConnector connector(nullptr);
  std::vector<std::string> lookups;
  connector.OnGetFunction = [&](TCryptoConnector*, const std::string& name) { lookups.push_back(name); };
  // An empty name returns null before the lookup handler is called.
  EXPECT_EQ(connector.GetFunctionAddress(""), nullptr);
  EXPECT_TRUE(lookups.empty());
  try {
    // ClearCash asks the handler once, under its own name, and then throws because no function is
    // found.
    connector.ClearCash(1);
    FAIL();
  } catch (const ECryptoConnector& e) {
    EXPECT_STREQ(e.what(), "Function ClearCash not realized in object TCryptoConnector");
    EXPECT_STREQ(e.ClassName(), "ECryptoConnector");
  }
  EXPECT_EQ(lookups, std::vector<std::string>{"ClearCash"});
  EXPECT_EQ(connector.GetConnectorInfo(), "TCryptoConnector");
  EXPECT_EQ(connector.GetRootPath(), platform::ExePath());
  EXPECT_EQ(connector.GetEngineTypeName(0), "");
  EXPECT_EQ(connector.IndexOfCryptoParam(0, "x"), -1);
  EXPECT_EQ(connector.GetCryptoParamsText(0), "");
  void* buffer = nullptr;
  // These two operations throw EAbstractError rather than ECryptoConnector.
  EXPECT_THROW(connector.FreeBuffer(1, buffer), EAbstractError);
  EXPECT_THROW(connector.CheckProvider(1), EAbstractError);
  // The base class supports no library ID.
  EXPECT_FALSE(TCryptoConnector::Class().SupportsLibID("anything"));
}

}  // namespace
}  // namespace korvel::test
