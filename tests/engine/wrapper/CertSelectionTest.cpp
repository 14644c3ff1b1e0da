// Certificate selection: the filters over a fixture "MY" store by the export's flags, the
// selection texts and their sizes, the chooser of the selection library, and the subject,
// policy, signing-tool and issuer-key-identifier rules.
#include <dlfcn.h>

#include <algorithm>
#include <set>

#include "engine/binding/capi_cert.h"
#include "SelectTestUtil.h"
#include "korvel/CertChooser.h"

namespace korvel::test {
namespace {

using namespace korvel::signcore;

// One selection text: container, provider and the certificate's common name.
struct TItem {
  // Container and Provider are the first two CR LF lines of a text; CN is read from the PEM text
  // after them. Beta, the only fixture added without a container, has both empty.
  std::string Container, Provider, CN;
  // True when the PEM part still ends with its NUL. ParseSelection keeps that NUL by cutting each
  // text one byte past it.
  bool PemEndsWithNul = false;
};

// Splits the texts joined by CR LF CR LF (the PEM text ends with its NUL before the joint).
std::vector<TItem> ParseSelection(const std::string& Text) {
  // Each text is kept whole up to and including its NUL. The last text, which has no joint after
  // it, runs to the end of Text.
  std::vector<TItem> items;
  size_t start = 0;
  while (start < Text.size()) {
    // The length 5 is needed: without it the literal would end at its leading NUL, and the search
    // would be for an empty string.
    size_t end = Text.find(std::string("\0\r\n\r\n", 5), start);
    // Example: in "A\r\nB\r\nPEM\0\r\n\r\n" the NUL is at 9, so end is 9, stop is 10 and the text
    // is "A\r\nB\r\nPEM\0".
    const size_t stop = end == std::string::npos ? Text.size() : end + 1;
    const std::string one = Text.substr(start, stop - start);
    TItem item;
    const size_t a = one.find("\r\n");
    // For that example a is 1 and b is 4, giving Container "A", Provider "B" and pem "PEM\0".
    const size_t b = one.find("\r\n", a + 2);
    item.Container = one.substr(0, a);
    item.Provider = one.substr(a + 2, b - a - 2);
    const std::string pem = one.substr(b + 2);
    item.PemEndsWithNul = !pem.empty() && pem.back() == '\0';
    // strlen stops at the NUL, so CommonNameOf sees the PEM text without its terminator.
    item.CN = CommonNameOf(pem.data(), std::strlen(pem.c_str()));
    items.push_back(item);
    // The next text starts after the five-byte joint; in the example that is at 14.
    start = end == std::string::npos ? Text.size() : end + 5;
  }
  return items;
}

// A set drops order and duplicates, so callers also compare the item count.
std::set<std::string> Names(const std::vector<TItem>& Items) {
  std::set<std::string> s;
  for (const auto& i : Items) s.insert(i.CN);
  return s;
}

// Holds four certificates in "MY". alpha, future and expired get containers and beta gets none.
// Judged by the flag cases, future.der is Gamma and expired.der is Delta.
class Selection : public SelectTest {
 protected:
  void SetUp() override {
    SelectTest::SetUp();
    AddFxToStore("MY", "alpha.der", "alpha-c");
    AddFxToStore("MY", "beta.der");
    AddFxToStore("MY", "future.der", "future-c");
    AddFxToStore("MY", "expired.der", "expired-c");
  }
  // ExportObject 45 with the parameter text; the size query's answer into Query.
  int32_t Select(int32_t Flags, const std::u16string& Param, std::string& Text, int32_t* Query = nullptr) {
    int32_t size = -1;
    std::vector<char> out;
    // The parameter length is in bytes: two per UTF-16 unit, without a terminator.
    int32_t rc = Export(45, Param.c_str(), static_cast<int32_t>(Param.size() * 2), Flags, -1, out, size);
    if (Query) *Query = size;
    if (rc != 0) return rc;
    const int32_t capacity = 200000;
    rc = Export(45, Param.c_str(), static_cast<int32_t>(Param.size() * 2), Flags, capacity, out, size);
    Text.clear();
    if (rc == 0) {
      // The export writes a NUL right after the size bytes of text.
      EXPECT_EQ(out[static_cast<size_t>(size)], '\0') << "terminator after the text";
      Text.assign(out.data(), static_cast<size_t>(size));
    }
    return rc;
  }
};

// Flag bits combine: 98 is 64 + 32 + 2, and it keeps only Alpha, the one certificate with a key
// link that is within its validity.
TEST_F(Selection, FlagsChooseTheSetAndTheSizeQueryCountsIt) {
  const std::set<std::string> all{"Alpha Key", "Beta", "Gamma", "Delta"};
  const struct {
    int32_t Flags;
    std::set<std::string> Chosen;
  } cases[] = {
      {0, all},                                    // no check: the store itself
      {16, all},                                   // the untrusted-root switch alone checks nothing
      {2, {"Alpha Key", "Gamma", "Delta"}},        // a key link
      {34, {"Alpha Key", "Delta"}},                // a key link and already valid
      {64, {"Alpha Key", "Beta", "Gamma"}},        // not yet expired
      {96, {"Alpha Key", "Beta"}},                 // within the validity
      {98, {"Alpha Key"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Flags);
    std::string text;
    int32_t query = 0;
    ASSERT_EQ(Select(c.Flags, u"", text, &query), 0);
    // The size query reserves 8192 bytes per chosen certificate, not the exact length. For flags
    // 34, two certificates give 16384.
    EXPECT_EQ(query, 8192 * static_cast<int32_t>(c.Chosen.size()));
    const auto items = ParseSelection(text);
    EXPECT_EQ(Names(items), c.Chosen);
    EXPECT_EQ(items.size(), c.Chosen.size());
    for (const auto& i : items) {
      EXPECT_TRUE(i.PemEndsWithNul) << i.CN;
      if (i.CN == "Beta") {
        EXPECT_EQ(i.Container, "");
        EXPECT_EQ(i.Provider, "");
      } else {
        EXPECT_EQ(i.Provider, "Test CSP");
        EXPECT_FALSE(i.Container.empty());
      }
    }
  }
}

TEST_F(Selection, AnotherStoreAndAShortBuffer) {
  AddFxToStore("CA", "root.der");
  std::string text;
  // The third parameter item names the store. Only the root is in "CA".
  ASSERT_EQ(Select(0, u"t|d|CA", text), 0);
  const auto items = ParseSelection(text);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].CN, "Select Root CA");

  // One byte short of text and terminator: 2 with the needed size.
  std::vector<char> out;
  int32_t size = static_cast<int32_t>(text.size());
  // 12 is the byte length of "t|d|CA". The capacity is the text size, one short of the terminator.
  // The same variable is both the capacity passed in and the size reported back.
  EXPECT_EQ(Export(45, u"t|d|CA", 12, 0, size, out, size), 2);
  EXPECT_EQ(size, static_cast<int32_t>(text.size()) + 1);
}

// Adds a fifth certificate. Only it has a chain to the root added to "ROOT".
TEST_F(Selection, ActualMeansAChainToATrustedRoot) {
  // The roots come from the system's trusted store; validity counts in the chain check, and
  // Alpha's and Beta's authority key identifiers name keys no issuer has.
  AddFxToStore("MY", "cyrillic.der");
  ASSERT_EQ(Engine().SetCryptoParamValue(4, u"ROOT"), 0);
  ASSERT_EQ(Engine().SetCryptoParamValue(5, u"MY"), 0);
  ASSERT_EQ(Engine().SetCryptoParamValue(3, Utf8ToString(SelFx("alpha.der")).c_str()), 0);
  AddFxToStore("ROOT", "root.der");
  std::string text;
  int32_t query = 0;
  ASSERT_EQ(Select(8, u"", text, &query), 0);
  EXPECT_EQ(query, 8192);
  EXPECT_EQ(Names(ParseSelection(text)), (std::set<std::string>{"Сергей Ёлкин"}));
  // Select exports twice, and each of the four rejected certificates is recorded once per pass: 4
  // × 2 = 8.
  EXPECT_EQ(Count("PrepareSelectCertStore - certificate is not actual "), 2u * 4u);
}

// The chooser registered in the selection library for the test.
struct TScript {
  int Answer = -1;
  int Calls = 0;
  DWORD Count = 0;
  std::u16string Title, Display;
  bool TitleNil = false;
};
// Global because the chooser is a plain function and its first argument is ignored.
TScript gScript;

// A null title is recorded apart from an empty one, so the test can tell "no title" from "".
int ScriptedChooser(void*, const PCCERT_CONTEXT*, DWORD count, LPCWSTR title, LPCWSTR display, ::HWND) {
  ++gScript.Calls;
  gScript.Count = count;
  gScript.TitleNil = title == nullptr;
  gScript.Title = title ? title : u"";
  gScript.Display = display ? display : u"";
  return gScript.Answer;
}

class Chooser : public Selection {
 protected:
  void SetUp() override {
    Selection::SetUp();
    gScript = TScript{};
    // The library is loaded from CryptUiPath, and its registration entry point is looked up by
    // name.
    Lib = dlopen(CryptUiPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(Lib, nullptr) << dlerror();
    SetChooser = reinterpret_cast<PFN_KorvelSetCertificateChooser>(dlsym(Lib, "KorvelSetCertificateChooser"));
    ASSERT_NE(SetChooser, nullptr);
  }
  void TearDown() override {
    // The chooser is unregistered before the handle is closed.
    if (SetChooser) SetChooser(nullptr, nullptr);
    if (Lib) dlclose(Lib);
    Selection::TearDown();
  }
  void* Lib = nullptr;
  PFN_KorvelSetCertificateChooser SetChooser = nullptr;
};

// Flags 1 | 34 ask for the chooser over the key-and-validity set, Alpha then Delta. Answer 1 picks
// the second, Delta, whose container is expired-c.
TEST_F(Chooser, TheChosenCertificateComesBackAsItsText) {
  SetChooser(ScriptedChooser, nullptr);
  gScript.Answer = 1;
  std::string text;
  int32_t query = 0;
  // Key and validity checks leave Alpha and Delta (store order); the second is chosen.
  ASSERT_EQ(Select(1 | 34, u"Выбор|Подпись документа|MY", text, &query), 0);
  EXPECT_EQ(query, 8192) << "one certificate's room, without counting";
  EXPECT_EQ(gScript.Count, 2u);
  EXPECT_EQ(gScript.Title, u"Выбор");
  EXPECT_EQ(gScript.Display, u"Подпись документа");
  const auto items = ParseSelection(text);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].CN, "Delta");
  EXPECT_EQ(items[0].Container, "expired-c");
  EXPECT_EQ(items[0].Provider, "Test CSP");
}

// Flag 1 with no validity bits offers all four "MY" certificates. An empty parameter gives a null
// title.
TEST_F(Chooser, CancelledOrNoChooserGivesAnEmptyTextAndSuccess) {
  // Empty parameters: "MY", no title.
  SetChooser(ScriptedChooser, nullptr);
  gScript.Answer = -1;
  std::string text = "x";
  ASSERT_EQ(Select(1, u"", text), 0);
  EXPECT_EQ(text, "");
  EXPECT_EQ(gScript.Count, 4u);
  EXPECT_TRUE(gScript.TitleNil);

  // With no chooser registered, the scripted one is not called and the result is still an empty
  // success.
  SetChooser(nullptr, nullptr);
  gScript.Calls = 0;
  text = "x";
  ASSERT_EQ(Select(1, u"", text), 0);
  EXPECT_EQ(text, "");
  EXPECT_EQ(gScript.Calls, 0);
}

TEST_F(Selection, WithoutTheSelectionLibraryTheResultIsMinusOne) {
  // Points the selection library's path at a missing file, so loading fails and the failure is
  // recorded once.
  setenv("KORVEL_LIB_CRYPTUI_DLL", "/nonexistent/libkorvel_cryptui.so", 1);
  std::string text;
  EXPECT_EQ(Select(1, u"", text), -1);
  EXPECT_EQ(Count("Can not load Cryptui.dll"), 1u);
}

TEST_F(Selection, SubjectFlagReadsTheKeyGenerationParameters) {
  // The subject criteria are the key-generation parameters; the fourth parameter item is
  // the list of issuer key identifiers.
  ASSERT_EQ(Engine().SetCryptoParamValue(12, u"alpha key"), 0);
  // Clears the other subject parameters, so only CN, O and C take part. Those match Alpha alone.
  for (int32_t n : {13, 15, 16, 17}) ASSERT_EQ(Engine().SetCryptoParamValue(n, u""), 0);
  ASSERT_EQ(Engine().SetCryptoParamValue(14, u"acme"), 0);
  ASSERT_EQ(Engine().SetCryptoParamValue(18, u"ru"), 0);
  std::string text;
  int32_t query = 0;
  // The fourth '|' item carries the issuer key identifiers.
  const int32_t rc = Select(4, u"|||ab12;cd34", text, &query);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(query, 8192);
  EXPECT_EQ(Names(ParseSelection(text)), std::set<std::string>{"Alpha Key"});
}

// ---- the filter rules on the wrapper -------------------------------------------------------

class Filters : public SelectTest {
 protected:
  // Builds a context from the fixture's bytes and passes it through Keep before returning it.
  PCCERT_CONTEXT Fx(const std::string& Name) {
    PCCERT_CONTEXT c = nullptr;
    EXPECT_EQ(CreateCertContextByBytes(SelFxBytes(Name), c), 0) << Name;
    return Keep(c);
  }
};

TEST_F(Filters, SubjectValuesMatchIgnoringAsciiCaseOnly) {
  PCCERT_CONTEXT alpha = Fx("alpha.der"), beta = Fx("beta.der"), cyr = Fx("cyrillic.der");
  // Makes a parameter set with one setter applied and all other fields left default.
  auto kg = [](auto set) {
    TKeyGenParameters k;
    set(k);
    return k;
  };
  const struct {
    const char* Name;
    TKeyGenParameters KG;
    bool Alpha, Beta, Cyrillic;
  } cases[] = {
      {"nothing wanted", TKeyGenParameters{}, true, true, true},
      {"CN lower case", kg([](TKeyGenParameters& k) { k.CN = u"alpha key"; }), true, false, false},
      {"O and C", kg([](TKeyGenParameters& k) { k.O = u"Acme";
        k.C = u"ru"; }), true, true, false},
      {"INN present", kg([](TKeyGenParameters& k) { k.INN = u"007700000001"; }), true, false, false},
      {"INN other", kg([](TKeyGenParameters& k) { k.INN = u"007700000002"; }), false, false, false},
      {"Cyrillic exact", kg([](TKeyGenParameters& k) { k.O = u"ООО Ромашка"; }), false, false, true},
      {"Cyrillic other case", kg([](TKeyGenParameters& k) { k.O = u"ооо ромашка"; }), false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(TCryptoAPI20_DLL::CertMatchSubjectParams(alpha, c.KG), c.Alpha);
    EXPECT_EQ(TCryptoAPI20_DLL::CertMatchSubjectParams(beta, c.KG), c.Beta);
    EXPECT_EQ(TCryptoAPI20_DLL::CertMatchSubjectParams(cyr, c.KG), c.Cyrillic);
  }
  // The match record quotes the OID, the certificate's value and the wanted value.
  EXPECT_GE(Count("CertMatchSubject - \"2.5.4.3\":\"Alpha Key\" match \"alpha key\""), 1u);
}

// An empty value accepts every certificate for all three rules.
TEST_F(Filters, PoliciesSignToolAndIssuerKeyIdentifiers) {
  PCCERT_CONTEXT alpha = Fx("alpha.der"), beta = Fx("beta.der"), plain = Fx("future.der");
  using F = bool (*)(PCCERT_CONTEXT, const String&);
  const struct {
    const char* Rule;
    F Check;
    String Value;
    bool Alpha, Beta, Plain;
  } cases[] = {
      {"policies empty", TCryptoAPI20_DLL::CheckPolicies, u"", true, true, true},
      {"policies both", TCryptoAPI20_DLL::CheckPolicies, u"1.2.643.100.113.1;1.2.643.100.113.2", true, false, false},
      {"policies one", TCryptoAPI20_DLL::CheckPolicies, u"1.2.643.100.113.1", true, true, false},
      {"policies trailing ;", TCryptoAPI20_DLL::CheckPolicies, u"1.2.643.100.113.1;", true, true, false},
      {"policies prefix only", TCryptoAPI20_DLL::CheckPolicies, u"1.2.643.100.113", false, false, false},
      {"sign tool empty", TCryptoAPI20_DLL::CheckSignTool, u"", true, true, true},
      {"sign tool Cyrillic lower", TCryptoAPI20_DLL::CheckSignTool, u"криптопро", true, false, false},
      {"sign tool one of", TCryptoAPI20_DLL::CheckSignTool, u"Other;csp (ВЕРСИЯ", true, false, false},
      {"sign tool none of", TCryptoAPI20_DLL::CheckSignTool, u"Other;Tool", false, false, false},
      {"AKI empty", TCryptoAPI20_DLL::CheckIssuerSKI, u"", true, true, true},
      {"AKI CD34", TCryptoAPI20_DLL::CheckIssuerSKI, u"AB12;CD34", true, false, false},
      {"AKI CD3456", TCryptoAPI20_DLL::CheckIssuerSKI, u"CD3456;AB12", false, true, false},
      {"AKI is case-sensitive", TCryptoAPI20_DLL::CheckIssuerSKI, u"cd34", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Rule);
    EXPECT_EQ(c.Check(alpha, c.Value), c.Alpha);
    EXPECT_EQ(c.Check(beta, c.Value), c.Beta);
    EXPECT_EQ(c.Check(plain, c.Value), c.Plain);
  }
}

// Built on SelectTest, not Selection, so "MY" holds only the three certificates added here.
TEST_F(Filters, TheSubjectFilterCountsOnTheWrapper) {
  AddFxToStore("MY", "alpha.der", "alpha-c");
  AddFxToStore("MY", "beta.der");
  AddFxToStore("MY", "cyrillic.der");
  TPubKeyIdentifiers pki;
  const TSelectCertParams params = SplitSelectCertParams(u"", 4);
  const struct {
    const char* Name;
    String SKI, Policies;
    int32_t Count;
  } cases[] = {
      {"no criteria", u"", u"", 3},
      {"AKI CD34", u"AB12;CD34", u"", 1},
      {"AKI CD3456", u"CD3456", u"", 1},
      {"policy 1", u"", u"1.2.643.100.113.1", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TKeyGenParameters kg;
    kg.IssuersSKI = c.SKI;
    kg.aCertPolicies = c.Policies;
    int32_t n = -1;
    ASSERT_EQ(Wrapper().CalcCertsInSysStore(pki, "MY", n, params, kg), 0);
    EXPECT_EQ(n, c.Count);
  }
  EXPECT_GE(Count("PrepareSelectCertStore - certificate not match subject "), 1u);
}

}  // namespace
}  // namespace korvel::test
