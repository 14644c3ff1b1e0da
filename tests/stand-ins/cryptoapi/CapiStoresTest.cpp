// Memory and folder stores: dispositions, find types, order, other processes, the ROOT log.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "CertTestUtil.h"

namespace korvel::test {
namespace {

namespace w = wincrypt;
namespace fs = std::filesystem;

// Owns one store handle for the length of a scope and closes it with flags 0 when the holder is
// destroyed; a null handle from a failed open is skipped, so a test can ASSERT on H without the
// destructor touching it.
struct StoreHolder {
  HCERTSTORE H = nullptr;
  explicit StoreHolder(HCERTSTORE h) : H(h) {}
  ~StoreHolder() {
    if (H) Api().CertCloseStore(H, 0);
  }
};

// Returns either a newly created memory store, for which name is ignored, or the system store of
// that name; the tests below find system stores as folders under Home/stores.
HCERTSTORE OpenStore(bool memory, const char* name = "MY") {
  return memory ? Api().CertOpenStore(reinterpret_cast<LPCSTR>(w::CERT_STORE_PROV_MEMORY), w::ENCODING_TYPE, 0,
                                      w::CERT_STORE_CREATE_NEW_FLAG | w::CERT_STORE_NO_CRYPT_RELEASE_FLAG, nullptr)
                : Api().CertOpenSystemStoreA(0, name);
}

// Uses the usual enumeration loop: each call takes the previous context and returns the next one,
// and the nullptr after the last certificate ends the loop.
int Count(HCERTSTORE s) {
  int n = 0;
  PCCERT_CONTEXT c = nullptr;
  while ((c = Api().CertEnumCertificatesInStore(s, c)) != nullptr) ++n;
  return n;
}

// Reads the SHA-1 hash property into a 20-byte buffer and hex-encodes it; n goes in as the buffer
// size and comes back as the written length.
std::string Thumb(PCCERT_CONTEXT c) {
  BYTE h[20];
  DWORD n = sizeof h;
  Api().CertGetCertificateContextProperty(c, w::CERT_SHA1_HASH_PROP_ID, h, &n);
  return Hex(h, n);
}

// Counts '\n' characters, so a final line without a newline would not be counted; the ROOT log
// tests compare this count after each change.
int LogLines(const std::string& path) {
  std::string text = ReadFile(path);
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// One row of the disposition table: store kind, the disposition given to the add under test,
// whether the same certificate is added beforehand, the expected result, the expected last error
// when it fails, and the certificate count afterward.
struct DispositionCase {
  const char* Name;
  bool Memory;
  DWORD Disposition;
  bool Present;
  bool Ok;
  DWORD Error;
  int CountAfter;
};

class StoreDisposition : public CapiCertTest, public ::testing::WithParamInterface<DispositionCase> {};

TEST_P(StoreDisposition, AddsAsTheDispositionSays) {
  const auto& c = GetParam();
  StoreHolder s(OpenStore(c.Memory));
  ASSERT_NE(s.H, nullptr);
  CtxHolder cert(Context(Fix().RsaDer));
  // A present case first puts the certificate in with ADD_ALWAYS, so the add under test meets a
  // store that already holds it.
  if (c.Present) {
    ASSERT_TRUE(C.CertAddCertificateContextToStore(s.H, cert.P, w::CERT_STORE_ADD_ALWAYS, nullptr));
  }
  PCCERT_CONTEXT added = nullptr;
  // Clearing the last error here means a failure can only report what the add under test set.
  C.SetLastError(0);
  // The BOOL result is turned into true or false with != 0 before comparing with Ok.
  EXPECT_EQ(C.CertAddCertificateContextToStore(s.H, cert.P, c.Disposition, &added) != 0, c.Ok);
  if (!c.Ok) {
    EXPECT_EQ(C.GetLastError(), c.Error);
    EXPECT_EQ(added, nullptr);
  } else {
    ASSERT_NE(added, nullptr);
    EXPECT_NE(added, cert.P);  // the store's own context
    EXPECT_EQ(added->hCertStore, s.H);
    EXPECT_EQ(Thumb(added), Thumb(cert.P));
    C.CertFreeCertificateContext(added);
  }
  // For example, MemoryAlwaysPresent: the earlier add makes 1 and ADD_ALWAYS stores a second copy,
  // giving 2, while ReplacePresent swaps the copy in place and stays at 1.
  EXPECT_EQ(Count(s.H), c.CountAfter);
}

// The last argument names each instance after the row's Name field, so a failure reports for
// example MemoryNewPresent.
INSTANTIATE_TEST_SUITE_P(
    Table, StoreDisposition,
    ::testing::Values(
        DispositionCase{"MemoryNewAbsent", true, w::CERT_STORE_ADD_NEW, false, true, 0, 1},
        DispositionCase{"MemoryNewPresent", true, w::CERT_STORE_ADD_NEW, true, false, w::CRYPT_E_EXISTS, 1},
        DispositionCase{"MemoryReplaceAbsent", true, w::CERT_STORE_ADD_REPLACE_EXISTING, false, true, 0, 1},
        DispositionCase{"MemoryReplacePresent", true, w::CERT_STORE_ADD_REPLACE_EXISTING, true, true, 0, 1},
        DispositionCase{"MemoryAlwaysAbsent", true, w::CERT_STORE_ADD_ALWAYS, false, true, 0, 1},
        DispositionCase{"MemoryAlwaysPresent", true, w::CERT_STORE_ADD_ALWAYS, true, true, 0, 2},
        DispositionCase{"FolderNewAbsent", false, w::CERT_STORE_ADD_NEW, false, true, 0, 1},
        DispositionCase{"FolderNewPresent", false, w::CERT_STORE_ADD_NEW, true, false, w::CRYPT_E_EXISTS, 1},
        DispositionCase{"FolderReplacePresent", false, w::CERT_STORE_ADD_REPLACE_EXISTING, true, true, 0, 1},
        DispositionCase{"FolderAlwaysPresent", false, w::CERT_STORE_ADD_ALWAYS, true, true, 0, 2},
        DispositionCase{"UnknownDisposition", true, 9, false, false, w::E_INVALIDARG, 0}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(CapiCertTest, FindTypesWalkTheStoreAndEndWithNotFound) {
  StoreHolder s(OpenStore(true));
  CtxHolder leaf(Context(Fix().RsaDer)), ca(Context(Fix().RsaCaDer));
  // The CA goes in before the leaf, which fixes the store order that the subject walk below
  // expects.
  ASSERT_TRUE(C.CertAddCertificateContextToStore(s.H, ca.P, w::CERT_STORE_ADD_NEW, nullptr));
  ASSERT_TRUE(C.CertAddCertificateContextToStore(s.H, leaf.P, w::CERT_STORE_ADD_NEW, nullptr));

  // CERT_FIND_EXISTING matches the given certificate itself; handing f back as the previous
  // context resumes after it, and with a single match the next call returns nullptr with
  // CRYPT_E_NOT_FOUND.
  PCCERT_CONTEXT f = C.CertFindCertificateInStore(s.H, w::ENCODING_TYPE, 0, w::CERT_FIND_EXISTING, leaf.P, nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Thumb(f), Thumb(leaf.P));
  EXPECT_EQ(C.CertFindCertificateInStore(s.H, w::ENCODING_TYPE, 0, w::CERT_FIND_EXISTING, leaf.P, f), nullptr);
  EXPECT_EQ(C.GetLastError(), w::CRYPT_E_NOT_FOUND);

  // Case-blind substring of the subject text; both subjects hold "korvel".
  const char16_t* needle = u"kORVEL";
  std::vector<std::string> seen;
  PCCERT_CONTEXT p = nullptr;
  // Each call passes the last match p, so matches arrive in store order and the loop ends at
  // nullptr.
  while ((p = C.CertFindCertificateInStore(s.H, w::ENCODING_TYPE, 0, w::CERT_FIND_SUBJECT_STR_W, needle, p)))
    seen.push_back(Thumb(p));
  EXPECT_EQ(C.GetLastError(), w::CRYPT_E_NOT_FOUND);
  EXPECT_EQ(seen, (std::vector<std::string>{Thumb(ca.P), Thumb(leaf.P)}));  // store order
  // A needle in non-ASCII UTF-16 text is expected to find the leaf, so subject matching is not
  // limited to ASCII.
  f = C.CertFindCertificateInStore(s.H, w::ENCODING_TYPE, 0, w::CERT_FIND_SUBJECT_STR_W, u"иван петров", nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Thumb(f), Thumb(leaf.P));
  C.CertFreeCertificateContext(f);
  EXPECT_EQ(C.CertFindCertificateInStore(s.H, w::ENCODING_TYPE, 0, w::CERT_FIND_SUBJECT_STR_W, u"nobody", nullptr),
            nullptr);

  // Issuer + serial.
  f = C.CertFindCertificateInStore(s.H, w::ENCODING_TYPE, 0, w::CERT_FIND_SUBJECT_CERT, leaf.P->pCertInfo, nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Thumb(f), Thumb(leaf.P));
  C.CertFreeCertificateContext(f);

  // The issuer walk finds the CA; the CA itself is self-signed.
  DWORD flags = 0x2 | 0x4;  // time validity, revocation
  // flags goes in as the checks to run and comes back holding the result bits the test compares
  // below.
  PCCERT_CONTEXT issuer = C.CertGetIssuerCertificateFromStore(s.H, leaf.P, nullptr, &flags);
  ASSERT_NE(issuer, nullptr);
  EXPECT_EQ(Thumb(issuer), Thumb(ca.P));
  EXPECT_EQ(flags, 0x4u | 0x10000u);  // valid now; no CRL to check against
  // Asking for the issuer of the self-signed CA finds no further certificate in the store and sets
  // the error checked next.
  EXPECT_EQ(C.CertGetIssuerCertificateFromStore(s.H, issuer, nullptr, &flags), nullptr);
  EXPECT_EQ(C.GetLastError(), 0x80092007u);
  C.CertFreeCertificateContext(issuer);
}

TEST_F(CapiCertTest, FolderStoreIsSeenByAnotherProcessInOrderOfAddition) {
  // The certificate with the larger thumbprint goes in first, so a store that sorted by
  // file name instead of by addition would show the other order.
  std::string firstPath = Fix().RsaDer, secondPath = Fix().RsaCaDer;
  std::string firstThumb, secondThumb;
  {
    CtxHolder a(Context(firstPath)), b(Context(secondPath));
    firstThumb = Thumb(a.P);
    secondThumb = Thumb(b.P);
  }
  // After this swap firstThumb is the larger hex string, as the comment above requires.
  if (firstThumb < secondThumb) {
    std::swap(firstPath, secondPath);
    std::swap(firstThumb, secondThumb);
  }
  {
    StoreHolder s(OpenStore(false, "Test.Store"));
    ASSERT_NE(s.H, nullptr);
    // Fresh contexts are opened because the earlier pair was freed when its block ended.
    CtxHolder first(Context(firstPath)), second(Context(secondPath));
    ASSERT_TRUE(C.CertAddCertificateContextToStore(s.H, first.P, w::CERT_STORE_ADD_NEW, nullptr));
    std::u16string container = u"cont";
    // kp points into container, which stays alive until the block ends and so covers the property
    // call that reads it.
    CRYPT_KEY_PROV_INFO kp{};
    kp.pwszContainerName = container.data();
    kp.dwProvType = 75;
    kp.dwKeySpec = 1;
    PCCERT_CONTEXT stored = nullptr;
    ASSERT_TRUE(C.CertAddCertificateContextToStore(s.H, second.P, w::CERT_STORE_ADD_NEW, &stored));
    ASSERT_TRUE(C.CertSetCertificateContextProperty(stored, w::CERT_KEY_PROV_INFO_PROP_ID, 0, &kp));
    C.CertFreeCertificateContext(stored);
  }
  // The folder is named in upper case and each certificate is kept as its thumbprint plus .cer,
  // which lets the child open it under another case.
  EXPECT_TRUE(fs::exists(Home / ("stores/TEST.STORE/" + firstThumb + ".cer")));
  // The store block has already closed, so the child has to read both certificates and the key
  // property back from the folder.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child reads the store from its folder (name in another case).
    HCERTSTORE s = Api().CertOpenSystemStoreA(0, "test.store");
    // The exit code names the first failed check: 1 for the first certificate, 2 for the second, 3
    // for the key provider info, 4 for an extra certificate; later failures keep the earlier code.
    int code = 0;
    PCCERT_CONTEXT c = s ? Api().CertEnumCertificatesInStore(s, nullptr) : nullptr;
    if (!c || Thumb(c) != firstThumb) code = 1;
    c = c ? Api().CertEnumCertificatesInStore(s, c) : nullptr;
    if (!c || Thumb(c) != secondThumb) code = code ? code : 2;
    if (c) {
      BYTE buf[512];
      DWORD n = sizeof buf;
      if (!Api().CertGetCertificateContextProperty(c, w::CERT_KEY_PROV_INFO_PROP_ID, buf, &n) ||
          std::u16string(reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buf)->pwszContainerName) != u"cont" ||
          reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buf)->dwProvType != 75)
        code = code ? code : 3;
      if (Api().CertEnumCertificatesInStore(s, c) != nullptr) code = code ? code : 4;
    }
    // _exit skips atexit handlers and static destructors, so the child does not run the test
    // framework's shutdown copied from the parent.
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // WIFEXITED is false when the child ended by a signal, for example a crash inside the store
  // code.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(CapiCertTest, PemDroppedIntoStoreFolderIsFoundAndDeleteRemovesIt) {
  fs::create_directories(Home / "stores/CA");
  fs::copy_file(Fix().RsaCaPem, Home / "stores/CA/dropped.pem");
  // A bare Base64 copy of the leaf, and a file that is no certificate at all.
  std::string pem = ReadFile(Fix().RsaPem);
  // The first line, the BEGIN header, is dropped and the END line cut off, leaving bare Base64
  // with no markers.
  std::string body = pem.substr(pem.find('\n') + 1);
  body = body.substr(0, body.find("-----END"));
  Home.Write("stores/CA/bare.b64", body);
  Home.Write("stores/CA/notes.txt", "not a certificate");
  StoreHolder s(OpenStore(false, "CA"));
  ASSERT_NE(s.H, nullptr);
  // A count of 2 means the PEM file and the bare Base64 file are both read while notes.txt is
  // skipped.
  EXPECT_EQ(Count(s.H), 2);
  CtxHolder ca(Context(Fix().RsaCaDer));
  PCCERT_CONTEXT f = C.CertFindCertificateInStore(s.H, w::ENCODING_TYPE, 0, w::CERT_FIND_EXISTING, ca.P, nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(C.CertDeleteCertificateFromStore(f));  // frees f
  // Only the leaf from bare.b64 remains after the CA is deleted.
  EXPECT_EQ(Count(s.H), 1);
}

TEST_F(CapiCertTest, RefusedStoreNames) {
  // Names with path separators, "..", a tab, or nothing at all are refused with E_INVALIDARG;
  // "x..y" shows that ".." is refused anywhere in a name, not only as a whole name.
  for (const char* name : {"../MY", "A/B", "A\\B", "..", "", "A\tB", "x..y"}) {
    C.SetLastError(0);
    EXPECT_EQ(C.CertOpenSystemStoreA(0, name), nullptr) << name;
    EXPECT_EQ(C.GetLastError(), w::E_INVALIDARG) << name;
  }
  EXPECT_EQ(C.CertOpenSystemStoreA(0, nullptr), nullptr);
  // The refused names leave no MY folder directly under Home.
  EXPECT_FALSE(fs::exists(Home / "MY"));
}

TEST_F(CapiCertTest, RootLogHasOneLinePerChange) {
  std::string log = Home / "stores/ROOT.log";
  // The store is opened as "Root", yet its log is ROOT.log, so the name is matched without regard
  // to case.
  StoreHolder root(OpenStore(false, "Root"));
  ASSERT_NE(root.H, nullptr);
  CtxHolder leaf(Context(Fix().RsaDer)), ca(Context(Fix().RsaCaDer));
  ASSERT_TRUE(C.CertAddCertificateContextToStore(root.H, ca.P, w::CERT_STORE_ADD_NEW, nullptr));
  EXPECT_EQ(LogLines(log), 1);
  // The refused duplicate writes no line, so only changes that take effect are logged.
  EXPECT_FALSE(C.CertAddCertificateContextToStore(root.H, ca.P, w::CERT_STORE_ADD_NEW, nullptr));
  EXPECT_EQ(LogLines(log), 1);
  PCCERT_CONTEXT added = nullptr;
  ASSERT_TRUE(C.CertAddCertificateContextToStore(root.H, leaf.P, w::CERT_STORE_ADD_NEW, &added));
  EXPECT_EQ(LogLines(log), 2);
  EXPECT_TRUE(C.CertDeleteCertificateFromStore(added));
  EXPECT_EQ(LogLines(log), 3);
  std::string text = ReadFile(log);
  // The add line is tab-separated: the action, the subject, the thumbprint and a final
  // test_capi_cert field; whatever comes before the first tab is not checked.
  EXPECT_NE(text.find("\tadd\tC=RU, O=Korvel Test, CN=Test CA\t" + Thumb(ca.P) + "\ttest_capi_cert\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\tremove\t"), std::string::npos);
  // Other stores leave the log alone.
  StoreHolder my(OpenStore(false, "MY"));
  ASSERT_TRUE(C.CertAddCertificateContextToStore(my.H, ca.P, w::CERT_STORE_ADD_NEW, nullptr));
  EXPECT_EQ(LogLines(log), 3);
}

// The question before a certificate joins ROOT: the answers in order, each question's text.
struct RootQuestions {
  // Answers holds queued replies, used front first; Asked records every question's text.
  std::vector<BOOL> Answers;
  std::vector<std::string> Asked;
  // Has the prompt's signature: context is the RootQuestions registered with it, and the subject
  // and thumbprint are zero-terminated UTF-16 text, copied by narrowing each unit to char, which
  // keeps ASCII intact.
  static BOOL Ask(void* context, LPCWSTR subject, LPCWSTR thumbprint) {
    auto* q = static_cast<RootQuestions*>(context);
    std::string text;
    for (const char16_t* p = reinterpret_cast<const char16_t*>(subject); *p; ++p) text += static_cast<char>(*p);
    text += " | ";
    for (const char16_t* p = reinterpret_cast<const char16_t*>(thumbprint); *p; ++p) text += static_cast<char>(*p);
    q->Asked.push_back(text);
    // Once Answers is used up the reply is 0, a refusal.
    const BOOL answer = q->Answers.empty() ? 0 : q->Answers.front();
    if (!q->Answers.empty()) q->Answers.erase(q->Answers.begin());
    return answer;
  }
};

TEST_F(CapiCertTest, RootAdditionsAskTheRegisteredQuestion) {
  std::string log = Home / "stores/ROOT.log";
  StoreHolder root(OpenStore(false, "ROOT"));
  StoreHolder my(OpenStore(false, "MY"));
  CtxHolder leaf(Context(Fix().RsaDer)), ca(Context(Fix().RsaCaDer));
  RootQuestions q;
  // The first ROOT addition is refused and the second agreed to.
  q.Answers = {0, 1};
  C.KorvelSetRootStorePrompt(&RootQuestions::Ask, &q);
  // Refused: nothing added, nothing logged, the user's refusal as the error.
  C.SetLastError(0);
  EXPECT_FALSE(C.CertAddCertificateContextToStore(root.H, ca.P, w::CERT_STORE_ADD_NEW, nullptr));
  EXPECT_EQ(C.GetLastError(), w::ERROR_CANCELLED_HRESULT);
  EXPECT_EQ(Count(root.H), 0);
  // Besides no certificate, the refusal leaves no log file at all.
  EXPECT_FALSE(fs::exists(log));
  // Agreed: added once; the question named the subject and the thumbprint.
  ASSERT_TRUE(C.CertAddCertificateContextToStore(root.H, ca.P, w::CERT_STORE_ADD_NEW, nullptr));
  EXPECT_EQ(LogLines(log), 1);
  // Asked holds the refused question and the agreed one, so index 1 is the one that led to the
  // addition.
  ASSERT_EQ(q.Asked.size(), 2u);
  EXPECT_EQ(q.Asked[1], "C=RU, O=Korvel Test, CN=Test CA | " + Thumb(ca.P));
  // A certificate ROOT already holds and other stores ask nothing.
  EXPECT_FALSE(C.CertAddCertificateContextToStore(root.H, ca.P, w::CERT_STORE_ADD_NEW, nullptr));
  EXPECT_EQ(C.GetLastError(), w::CRYPT_E_EXISTS);
  ASSERT_TRUE(C.CertAddCertificateContextToStore(my.H, leaf.P, w::CERT_STORE_ADD_NEW, nullptr));
  EXPECT_EQ(q.Asked.size(), 2u);
  // Taken back: additions go ahead without a question.
  C.KorvelSetRootStorePrompt(nullptr, nullptr);
  // With the prompt cleared the leaf joins ROOT with no question, and the addition still writes a
  // second log line.
  ASSERT_TRUE(C.CertAddCertificateContextToStore(root.H, leaf.P, w::CERT_STORE_ADD_NEW, nullptr));
  EXPECT_EQ(q.Asked.size(), 2u);
  EXPECT_EQ(LogLines(log), 2);
}

TEST_F(CapiCertTest, DuplicateAndSaveStore) {
  // A raw handle is kept here, not a StoreHolder, because the test closes each reference itself.
  HCERTSTORE s = OpenStore(true);
  ASSERT_NE(s, nullptr);
  CtxHolder leaf(Context(Fix().RsaDer)), ca(Context(Fix().RsaCaDer));
  ASSERT_TRUE(C.CertAddCertificateContextToStore(s, leaf.P, w::CERT_STORE_ADD_NEW, nullptr));
  ASSERT_TRUE(C.CertAddCertificateContextToStore(s, ca.P, w::CERT_STORE_ADD_NEW, nullptr));
  // Duplication returns the same handle with one more reference, so the first close below leaves
  // the store open.
  HCERTSTORE d = C.CertDuplicateStore(s);
  EXPECT_EQ(d, s);
  EXPECT_TRUE(C.CertCloseStore(s, 0));
  EXPECT_EQ(Count(d), 2);  // still open through the second reference
  CRYPT_DATA_BLOB blob{};
  // The first save, with pbData null from blob{}, only reports the size needed in cbData; the
  // second writes into out.
  ASSERT_TRUE(C.CertSaveStore(d, w::ENCODING_TYPE, w::CERT_STORE_SAVE_AS_STORE, w::CERT_STORE_SAVE_TO_MEMORY, &blob, 0));
  Bytes out(blob.cbData);
  blob.pbData = out.data();
  ASSERT_TRUE(C.CertSaveStore(d, w::ENCODING_TYPE, w::CERT_STORE_SAVE_AS_STORE, w::CERT_STORE_SAVE_TO_MEMORY, &blob, 0));
  // The saved bytes should hold two elements under offset 0, the leaf's DER and then the CA's, in
  // order of addition; openssl then checks that the whole file parses as DER.
  std::vector<size_t> kids = Children(out, 0);
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(Slice(out, kids[0]), ReadBytes(Fix().RsaDer));
  EXPECT_EQ(Slice(out, kids[1]), ReadBytes(Fix().RsaCaDer));
  TTempDir tmp;
  WriteBytes(tmp / "store.der", out);
  EXPECT_EQ(Shell("openssl asn1parse -inform DER -in '" + (tmp / "store.der") + "' >/dev/null"), 0);
  // A context handed out before the last close stays usable after it.
  PCCERT_CONTEXT kept = C.CertEnumCertificatesInStore(d, nullptr);
  EXPECT_TRUE(C.CertCloseStore(d, 0));
  ASSERT_NE(kept, nullptr);
  // kept is the first certificate enumerated, the leaf, since it was added first; deleting it
  // afterward also releases the context.
  EXPECT_EQ(Thumb(kept), Thumb(leaf.P));
  EXPECT_TRUE(C.CertDeleteCertificateFromStore(kept));
}

}  // namespace
}  // namespace korvel::test
