// Public-key objects: look-ups by UID, rebuilds only on changed folder texts, the "MY" and
// "ROOT" keywords, CA-capable correspondents in the issuer store, a failing own
// certificate, and roots that fail verification.
#include <sys/stat.h>

#include "engine/wrapper/capi2_h.h"
#include "TrustTestUtil.h"

namespace korvel::test {
namespace {

using namespace korvel::signcore;

// The fixture adds Reasons to the TrustTest helpers used below: Put, Param, Find, Ident, Wrapper
// and VerifyFile.
class PubKeys : public TrustTest {
 protected:
  // The reason digits of every rebuild since the trace was cleared.
  static std::vector<std::string> Reasons() {
    // Each rebuild traces this head followed by its reason digits. rfind from position 0 works as
    // a prefix test.
    const std::string head = "InitPublicKeyObjects rebuild on: ";
    std::vector<std::string> out;
    for (const auto& l : Trace())
      if (l.rfind(head, 0) == 0) out.push_back(l.substr(head.size()));
    return out;
  }
};

// Subjects returns the common names of a store in enumeration order. A null store gives an empty
// list, so tests can check stores that were cleared.
std::vector<std::string> Subjects(HCERTSTORE Store) {
  std::vector<std::string> out;
  if (!Store) return out;
  // Each enumeration call is given the previous context, as CertEnumCertificatesInStore expects.
  // The loop ends when it returns null.
  for (PCCERT_CONTEXT c = FCertEnumCertificatesInStore(Store, nullptr); c; c = FCertEnumCertificatesInStore(Store, c)) {
    String cn;
    TCryptoAPI20_DLL::GetUIDFromCertContext(c, u"2.5.4.3", cn);
    out.push_back(StringToUtf8(cn));
  }
  return out;
}

bool Has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// AddToSystemStore loads a certificate file, adds it to the named system store, and frees its own
// copy before closing the store. A failed ASSERT returns only from this helper.
void AddToSystemStore(const char* Name, const std::string& File) {
  HCERTSTORE store = FCertOpenSystemStoreA(0, Name);
  ASSERT_NE(store, nullptr);
  PCCERT_CONTEXT cert = nullptr;
  ASSERT_EQ(TCryptoAPI20_DLL::LoadCertFile(Utf8ToString(File), cert), 0);
  EXPECT_TRUE(FCertAddCertificateContextToStore(store, cert, 3, nullptr));
  FCertFreeCertificateContext(cert);
  FCertCloseStore(store, 0);
}

// Each row sets the UID location and looks a UID up among the correspondents. Common names must
// match exactly and with case, so "lin" and "Lind" answer 11. Serials match without regard to case
// or leading zeros, so "80" finds the 0080 certificate.
TEST_F(PubKeys, LookUpsByNameUnitAndSerial) {
  Put("inter.der", CaDir, "inter.cer");
  Put("linda.der", AbDir, "Linda.cer");
  Put("lin.crt", AbDir, "Lin.cer");
  struct Case {
    const char* Location;
    const char* UID;
    int32_t Result;
    const char* CN;
  } cases[] = {
      {"CN", "Lin", 0, "Lin"},    {"CN", "Linda", 0, "Linda"}, {"CN", "lin", 11, ""},   {"CN", "Lind", 11, ""},
      {"OU", "Sales", 0, "Linda"}, {"OU", "Dev", 0, "Lin"},    {"OU", "Sale", 11, ""},  {"SN", "0A1B", 0, "Linda"},
      {"SN", "0080", 0, "Lin"},   {"SN", "0a1b", 0, "Linda"},  {"SN", "80", 0, "Lin"},    {"SN", "1234", 11, ""},
  };
  for (const auto& c : cases) {
    Param(21, c.Location);
    int32_t r = -1;
    PCCERT_CONTEXT cert = Find(c.UID, Ident(), &r);
    EXPECT_EQ(r, c.Result) << c.Location << " " << c.UID;
    String cn;
    TCryptoAPI20_DLL::GetUIDFromCertContext(cert, u"2.5.4.3", cn);
    // Failing rows return no certificate and expect an empty common name.
    EXPECT_EQ(StringToUtf8(cn), c.CN) << c.Location << " " << c.UID;
    if (cert) FCertFreeCertificateContext(cert);
  }
  // "Lin" with only "Linda" in the folder: the subject search matches, the attribute does not.
  std::remove((AbDir + "/Lin.cer").c_str());
  Param(21, "CN");
  Param(4, AbDir + "/");  // a changed text rebuilds
  int32_t r = -1;
  EXPECT_EQ(Find("Lin", Ident(), &r), nullptr);
  EXPECT_EQ(r, 11);
}

// Rebuilds are counted through their trace lines. Three look-ups with unchanged parameters give
// exactly one rebuild, whose reasons are "2347".
TEST_F(PubKeys, RebuildOnlyWhenAFolderTextChanges) {
  Put("linda.der", AbDir, "Linda.cer");
  // One wrapper (the pool gives each parameter set its own) and records that differ.
  TCryptoAPI20_DLL* w = Wrapper();
  TPubKeyIdentifiers p = Ident();
  auto find = [&](const char16_t* UID) {
    PCCERT_CONTEXT c = nullptr;
    const int32_t r = w->GetPublicKeyObjects(p, UID, c, false);
    if (c) FCertFreeCertificateContext(c);
    return r;
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(find(u"Linda"), 0);
  EXPECT_EQ(Reasons(), std::vector<std::string>{"2347"});
  // Verification switches are no folder texts: no rebuild.
  ClearTrace();
  // These three switches change, yet the following look-up traces no rebuild.
  p.aVerifyCert = false;
  p.aVerifyCertOnSign = false;
  p.aCRLVerifyChain = true;
  EXPECT_EQ(find(u"Linda"), 0);
  EXPECT_TRUE(Reasons().empty());
  // Each step sets one field through a member pointer and expects that field's single reason
  // digit. An empty Reason expects no rebuild, as the repeated CA folder step shows.
  struct Step {
    String TPubKeyIdentifiers::*Field;
    String Value;
    const char16_t* UID;
    const char* Reason;
  } steps[] = {
      {&TPubKeyIdentifiers::aCRLPath, Utf8ToString(CrlDir + "/"), u"Linda", "5"},
      {&TPubKeyIdentifiers::aCACertificate, Utf8ToString(CaDir + "/"), u"Linda", "4"},
      {&TPubKeyIdentifiers::aCACertificate, Utf8ToString(CaDir + "/"), u"Linda", ""},
      {&TPubKeyIdentifiers::aUIDLocation, u"2.5.4.11", u"Sales", "2"},
      {&TPubKeyIdentifiers::aAbonentCertPath, Utf8ToString(AbDir + "/"), u"Sales", "3"},
      // Letter case counts.
      {&TPubKeyIdentifiers::aAbonentCertPath, Utf8ToString(Home / "AB"), u"Sales", "3"},
  };
  // The AB folder gets its own copy of the Linda certificate, so the last step still finds "Sales"
  // after the path change.
  mkdir((Home / "AB").c_str(), 0700);
  Put("linda.der", Home / "AB", "x.cer");
  for (const auto& st : steps) {
    ClearTrace();
    p.*st.Field = st.Value;
    EXPECT_EQ(find(st.UID), 0) << st.Reason;
    EXPECT_EQ(Reasons(), *st.Reason ? std::vector<std::string>{st.Reason} : std::vector<std::string>{}) << st.Reason;
  }
  // The own certificate wanted and missing rebuilds every time.
  ClearTrace();
  PCCERT_CONTEXT own = nullptr;
  // Asking for the own certificate when none is configured answers 24. The second identical call
  // rebuilds again, giving two reasons.
  EXPECT_EQ(w->GetPublicKeyObjects(p, String(), own, true), 24);
  EXPECT_EQ(w->GetPublicKeyObjects(p, String(), own, true), 24);
  EXPECT_EQ(Reasons().size(), 2u);
}

// With MY selected and an own certificate file set, the call answers 57 and builds no local store
// until the matching certificate is in MY.
TEST_F(PubKeys, OwnCertificateInTheMYStore) {
  Put("inter.der", CaDir, "inter.cer");
  Put("root.der", CaDir, "root.cer");
  Param(4, "my");
  Param(2, PkiFile("linda.crt"));
  PCCERT_CONTEXT own = nullptr;
  EXPECT_EQ(Wrapper()->GetPublicKeyObjects(Ident(), String(), own, true), 57);
  EXPECT_EQ(own, nullptr);
  EXPECT_EQ(Wrapper()->LocalStore(), nullptr);
  AddToSystemStore("MY", PkiFile("linda.der"));
  ASSERT_EQ(Wrapper()->GetPublicKeyObjects(Ident(), String(), own, true), 0);
  String uid;
  TCryptoAPI20_DLL::GetUIDFromCertContext(own, u"2.5.4.3", uid);
  EXPECT_EQ(uid, u"Linda");
  FCertFreeCertificateContext(own);
  // Once it succeeds, the local store is MY itself. The own certificate in use has a store handle,
  // so it is that store's copy, not the file's.
  EXPECT_TRUE(Wrapper()->LocalStoreIsMY());
  // The own certificate used afterwards is the store's copy.
  ASSERT_NE(Wrapper()->FileUserCert(), nullptr);
  EXPECT_NE(Wrapper()->FileUserCert()->hCertStore, nullptr);
  // Nothing was written into the abonents folder's place.
  EXPECT_EQ(Shell("ls '" + AbDir + "' | wc -l | grep -qx 0"), 0);
}

// The "Root" keyword leaves the wrapper's RootStore null and puts the system roots into the issuer
// store. Linda's chain then verifies with 0.
TEST_F(PubKeys, SystemRootsWithTheROOTKeyword) {
  AddToSystemStore("ROOT", PkiFile("root.der"));
  Param(3, "Root");
  Put("inter.der", AbDir, "inter.cer");
  Put("linda.der", AbDir, "Linda.cer");
  EXPECT_EQ(VerifyFile("linda.der", 0), 0);
  TCryptoAPI20_DLL* w = Wrapper();
  // The wrapper's store pointers are read under the global certificate lock, as in each test here.
  std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
  EXPECT_EQ(w->RootStore(), nullptr);
  const auto issuers = Subjects(w->IssuerCertificateStore());
  EXPECT_TRUE(Has(issuers, "Trust Root"));
  EXPECT_TRUE(Has(issuers, "Trust Intermediate"));
  // A root nobody trusts leaves its chain short of trust.
  EXPECT_EQ(VerifyFile("oldroot.der", 0), 54);
}

// Of the correspondents, only CA certificates reach the issuer store, and only the self-signed
// root reaches RootStore. The local store keeps all of them, Linda included.
TEST_F(PubKeys, OnlyCACapableCorrespondentsEnterTheIssuerStore) {
  Put("root.der", CaDir, "root.cer");
  Put("inter.der", AbDir, "inter.cer");
  Put("branch.der", AbDir, "branch.cer");
  Put("linda.der", AbDir, "Linda.cer");
  PCCERT_CONTEXT c = Find("Linda", Ident());
  ASSERT_NE(c, nullptr);
  FCertFreeCertificateContext(c);
  TCryptoAPI20_DLL* w = Wrapper();
  std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
  const auto issuers = Subjects(w->IssuerCertificateStore());
  EXPECT_TRUE(Has(issuers, "Branch CA"));
  EXPECT_TRUE(Has(issuers, "Trust Intermediate"));
  EXPECT_TRUE(Has(issuers, "Trust Root"));
  EXPECT_FALSE(Has(issuers, "Linda"));
  const auto roots = Subjects(w->RootStore());
  EXPECT_EQ(roots, std::vector<std::string>{"Trust Root"});
  const auto local = Subjects(w->LocalStore());
  EXPECT_TRUE(Has(local, "Linda"));
  EXPECT_TRUE(Has(local, "Branch CA"));
}

// An own certificate path to a missing file answers 15 and leaves the local store, the issuer
// store and the chain engine all null.
TEST_F(PubKeys, UnreadableOwnCertificateClearsAndTheNextCallRebuilds) {
  Put("root.der", CaDir, "root.cer");
  Put("inter.der", CaDir, "inter.cer");
  Put("linda.der", AbDir, "Linda.cer");
  const std::string own = Home / "own/self.cer";
  Param(2, own);
  PCCERT_CONTEXT c = nullptr;
  EXPECT_EQ(Wrapper()->GetPublicKeyObjects(Ident(), u"Linda", c, false), 15);
  EXPECT_EQ(c, nullptr);
  {
    std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
    EXPECT_EQ(Wrapper()->LocalStore(), nullptr);
    EXPECT_EQ(Wrapper()->IssuerCertificateStore(), nullptr);
    EXPECT_EQ(Wrapper()->ChainEngine(), nullptr);
  }
  // A certificate written to that path makes the next call succeed, with one rebuild whose reasons
  // are "123478".
  Home.Write("own/self.cer", ReadFile(PkiFile("lin.pem")));
  ClearTrace();
  ASSERT_EQ(Wrapper()->GetPublicKeyObjects(Ident(), String(), c, true), 0);
  String uid;
  TCryptoAPI20_DLL::GetUIDFromCertContext(c, u"2.5.4.3", uid);
  EXPECT_EQ(uid, u"Lin");
  FCertFreeCertificateContext(c);
  EXPECT_EQ(Reasons(), std::vector<std::string>{"123478"});
  // A file that does not hold a certificate clears everything again.
  WriteFile(own, "garbage");
  // A changed folder text forces the rebuild that reads the garbage file. That read fails and
  // clears the local store again.
  Param(3, CaDir + "/");
  EXPECT_NE(Wrapper()->GetPublicKeyObjects(Ident(), u"Linda", c, false), 0);
  std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
  EXPECT_EQ(Wrapper()->LocalStore(), nullptr);
}

// AddCACertInRoot answers 49 for oldroot even though IsRootCA accepts it. The system ROOT list and
// the wrapper's RootStore end up as before.
TEST_F(PubKeys, RootThatFailsVerificationLeavesTheROOTStoreAsItWas) {
  auto systemRoots = [] {
    HCERTSTORE s = FCertOpenSystemStoreA(0, "ROOT");
    auto v = Subjects(s);
    FCertCloseStore(s, 0);
    return v;
  };
  AddToSystemStore("ROOT", PkiFile("root.der"));
  const auto before = systemRoots();
  TCryptoAPI20_DLL* w = Wrapper();
  const TPubKeyIdentifiers p = Ident();
  std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
  ASSERT_EQ(w->InitPublicKeyObjects(p, false), 0);
  PCCERT_CONTEXT old = nullptr;
  ASSERT_EQ(TCryptoAPI20_DLL::LoadCertFile(Utf8ToString(PkiFile("oldroot.der")), old), 0);
  EXPECT_TRUE(TCryptoAPI20_DLL::IsRootCA(old));
  EXPECT_EQ(w->AddCACertInRoot(p, old), 49);
  EXPECT_EQ(systemRoots(), before);
  EXPECT_FALSE(Has(Subjects(w->RootStore()), "Old Root"));
  FCertFreeCertificateContext(old);
  // The library's log of ROOT shows the root going in and out again.
  std::string log;
  // The second tab-separated field of each ROOT log line naming Old Root shows one add followed by
  // one remove.
  Shell("grep 'Old Root' '" + (Home / "stores/ROOT.log") + "' | cut -f2 | tr '\\n' ' '", &log);
  EXPECT_EQ(log, "add remove ");
  // A root already there stays, even when its verification fails.
  AddToSystemStore("ROOT", PkiFile("oldroot.der"));
  ASSERT_EQ(TCryptoAPI20_DLL::LoadCertFile(Utf8ToString(PkiFile("oldroot.der")), old), 0);
  // When oldroot is already in ROOT, the same 49 answer leaves it there.
  EXPECT_EQ(w->AddCACertInRoot(p, old), 49);
  EXPECT_TRUE(Has(systemRoots(), "Old Root"));
  FCertFreeCertificateContext(old);
  // A good root enters both.
  const Bytes root = ReadBytes(PkiFile("root.der"));
  // A root that verifies answers 0 and appears in the wrapper's RootStore.
  EXPECT_EQ(w->IncludeNewRootCACertInRootStore(p, root.data(), static_cast<int32_t>(root.size()), false), 0);
  EXPECT_TRUE(Has(Subjects(w->RootStore()), "Trust Root"));
  // On the skip list: neither store, and still 0.
  const Bytes branchRootLike = ReadBytes(PkiFile("oldroot.der"));
  // The objects are cleared and rebuilt so the skip-flag case starts without the earlier
  // additions.
  w->ClearPublicKeyObjects();
  ASSERT_EQ(w->InitPublicKeyObjects(p, false), 0);
  // With the last argument true, oldroot's bytes answer 0 yet stay out of RootStore.
  EXPECT_EQ(w->IncludeNewRootCACertInRootStore(p, branchRootLike.data(), static_cast<int32_t>(branchRootLike.size()),
                                               true),
            0);
  EXPECT_FALSE(Has(Subjects(w->RootStore()), "Old Root"));
}

TEST_F(PubKeys, RootHelpers) {
  const Bytes root = ReadBytes(PkiFile("root.der"));
  const Bytes leaf = ReadBytes(PkiFile("linda.pem"));
  // IsRootCACertificate accepts the root's bytes and rejects the leaf's PEM bytes and two bytes
  // that are no certificate.
  EXPECT_TRUE(TCryptoAPI20_DLL::IsRootCACertificate(root.data(), static_cast<int32_t>(root.size())));
  EXPECT_FALSE(TCryptoAPI20_DLL::IsRootCACertificate(leaf.data(), static_cast<int32_t>(leaf.size())));
  EXPECT_FALSE(TCryptoAPI20_DLL::IsRootCACertificate("xx", 2));
  TCryptoAPI20_DLL* w = Wrapper();
  EXPECT_FALSE(w->IsSkipInstallRoot(u"0A"));
  w->AddSkipInstallRoot(u"0A");
  w->AddSkipInstallRoot(u"0a");
  // Adding "0A" and "0a" and deleting "0A" once leaves "0a" unskipped. So the skip list compares
  // these serials without case, and the two adds make a single entry.
  EXPECT_TRUE(w->IsSkipInstallRoot(u"0A"));
  w->DelSkipInstallRoot(u"0A");
  EXPECT_FALSE(w->IsSkipInstallRoot(u"0a"));
}

}  // namespace
}  // namespace korvel::test
