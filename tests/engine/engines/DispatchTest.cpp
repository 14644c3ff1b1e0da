// The engine's Import and ExportObject dispatch over a recording engine: each data-type
// code reaches its handler with the arguments of its form.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/engines/ce_capi2.h"
#include "engine/wrapper/cryptobj.h"

using namespace korvel::signcore;

namespace {

// Distinct argument values, so a handler that got them in another order shows it.
constexpr int32_t kType = 0;  // replaced by the code per case
// Besides 0 and 1, so a flags value that turns up in a size or pointer slot is easy to spot, and
// Import 16's bool comes out false.
constexpr int32_t kFlags = 0x51;
constexpr int32_t kParamSize = 0x62;
// kSize and kParamSize stay below 0x80, so a bounded copy of either reads only within gData or
// gParam.
constexpr int32_t kSize = 0x73;
// Room for the sizes above: the text forms read their argument within its size.
char gParam[0x80];
// FillArguments leaves neither buffer holding a zero byte, so the terminator TextArg looks for can
// only come from a copy the dispatcher made.
char gData[0x80];
// What a text form's handler receives in place of the caller's pointer: a copy of exactly
// the given bytes, terminated.
constexpr intptr_t kBoundedCopy = -7;
// kBoundedCopy when Text holds Size bytes of Fill and a zero after them, else the pointer.
intptr_t TextArg(const void* Text, char Fill, int32_t Size) {
  // Bytes are compared one at a time, so a char16_t name is checked as its raw bytes against Fill.
  const auto* c = static_cast<const char*>(Text);
  // Null or the caller's own buffer is recorded as its address, which matches Expected's P(gData)
  // or P(gParam) when the dispatcher passes the pointer through.
  if (!c || Text == gParam || Text == gData) return reinterpret_cast<intptr_t>(Text);
  // Any byte other than Fill in the first Size bytes means the text did not come from the caller's
  // data.
  for (int32_t i = 0; i < Size; ++i)
    if (c[i] != Fill) return reinterpret_cast<intptr_t>(Text);
  // The copy must end right after Size bytes: with kSize 0x73, c[0x73] must be zero, while
  // gData[0x73] is 'd'.
  return c[Size] == 0 ? kBoundedCopy : reinterpret_cast<intptr_t>(Text);
}
// Each test calls this first. Zero-initialised buffers would fail TextArg's Fill check and would
// already look terminated.
void FillArguments() {
  std::memset(gParam, 'p', sizeof(gParam));
  std::memset(gData, 'd', sizeof(gData));
}

// One recorded handler call: its name, the form label of the recorder that caught it, and every
// argument flattened to intptr_t.
struct TCall {
  std::string Handler;
  std::string Form;
  std::vector<intptr_t> Args;
};

// Pointers and integers share one vector<intptr_t>, so a whole argument list can be compared with
// a single EXPECT_EQ.
#define P(x) reinterpret_cast<intptr_t>(x)

// Each override records its call and returns 100, so the tests can also check that Import and
// ExportObject pass the handler's result back unchanged.
class TRecordingEngine : public TCryptoAPI20Engine {
 public:
  std::vector<TCall> Calls;
  // Append order is call order; TextFormsWithoutASizeTakeTheCallersText indexes Calls by that
  // order.
  void Add(const char* n, const char* f, std::vector<intptr_t> a) { Calls.push_back({n, f, std::move(a)}); }

// Form I3: flags, data and size by value, as Import receives them.
#define REC_I3(N) \
  int32_t N(int32_t f, const void* d, int32_t s) override { Add(#N, "I3", {f, P(d), s}); return 100; }
#define REC_I2(N) \
  int32_t N(int32_t f, const void* d) override { Add(#N, "I2", {f, P(d)}); return 100; }
// Form A records the size reference by address, so the test can confirm the handler got the
// caller's own variable and not a copy.
#define REC_A(N) \
  int32_t N(int32_t f, void* d, int32_t& s) override { Add(#N, "A", {f, P(d), P(&s)}); return 100; }
// Form B's parameter text is checked through TextArg, so a sized call must reach the handler as a
// terminated copy of kParamSize bytes.
#define REC_B(N)                                                      \
  int32_t N(int32_t f, const void* p, void* d, int32_t& s) override { \
    Add(#N, "B", {f, TextArg(p, 'p', kParamSize), P(d), P(&s)});      \
    return 100;                                                       \
  }
// Form C passes the parameter pointer and its size through unchanged.
#define REC_C(N)                                                                 \
  int32_t N(int32_t f, const void* p, int32_t ps, void* d, int32_t& s) override { \
    Add(#N, "C", {f, P(p), ps, P(d), P(&s)});                                    \
    return 100;                                                                  \
  }
// Form D puts the parameter first and the flags after its size, so swapped arguments show up in
// the comparison.
#define REC_D(N)                                                                 \
  int32_t N(const void* p, int32_t ps, int32_t f, void* d, int32_t& s) override { \
    Add(#N, "D", {P(p), ps, f, P(d), P(&s)});                                    \
    return 100;                                                                  \
  }
// Form E also gets the export code. That lets codes 101 to 103, which share Export101, tell
// themselves apart.
#define REC_E(N)                                                                            \
  int32_t N(int32_t t, const void* p, int32_t ps, int32_t f, void* d, int32_t& s) override { \
    Add(#N, "E", {t, P(p), ps, f, P(d), P(&s)});                                            \
    return 100;                                                                             \
  }
  // Each handler list receives the recorder macro of its form, so the overrides follow the
  // engine's own grouping of handlers.
  KORVEL_ENGINE_HANDLERS_I3(REC_I3)
  KORVEL_ENGINE_HANDLERS_I2(REC_I2)
  KORVEL_ENGINE_HANDLERS_A(REC_A)
  KORVEL_ENGINE_HANDLERS_B(REC_B)
  KORVEL_ENGINE_HANDLERS_C(REC_C)
  KORVEL_ENGINE_HANDLERS_D(REC_D)
  KORVEL_ENGINE_HANDLERS_E(REC_E)
  int32_t Import14() override { Add("Import14", "None", {}); return 100; }
  // The bool is stored as 0 or 1, which Expected compares against.
  int32_t ImportNeedThreadFlag(bool b) override { Add("ImportNeedThreadFlag", "Bool", {b}); return 100; }
  int32_t SetChangeINNToINNLE(int32_t f) override { Add("SetChangeINNToINNLE", "Flags", {f}); return 100; }
  // The CA file name must arrive as a bounded copy of kSize bytes from gData.
  int32_t IncludeCAFile(int32_t f, const char16_t* n) override { Add("IncludeCAFile", "FlagsFile", {f, TextArg(n, 'd', kSize)}); return 100; }
  int32_t IncludePublicKey(const char16_t* n) override { Add("IncludePublicKey", "File", {TextArg(n, 'd', kSize)}); return 100; }
  int32_t IncludePublicEncodeKey(const char16_t* n) override { Add("IncludePublicEncodeKey", "File", {TextArg(n, 'd', kSize)}); return 100; }
  int32_t IncludeCRL(const char16_t* n) override { Add("IncludeCRL", "File", {TextArg(n, 'd', kSize)}); return 100; }
  int32_t IncludePublicKeyTransfer(const char* t) override { Add("IncludePublicKeyTransfer", "Transfer", {TextArg(t, 'd', kSize)}); return 100; }
  int32_t IncludeCACertificateFromTransfer(const char* t) override {
    Add("IncludeCACertificateFromTransfer", "Transfer", {TextArg(t, 'd', kSize)});
    return 100;
  }
  // The random buffer gets its size by value. The test starts that size at kSize, so the value the
  // dispatcher forwards is checked.
  int32_t ExportRandomBuffer(void* d, int32_t s) override { Add("ExportRandomBuffer", "Random", {P(d), s}); return 100; }
};

// Arguments each form must pass on, given the dispatcher's own.
std::vector<intptr_t> Expected(const std::string& form, int32_t code, int32_t& size) {
  // For I3 the dispatcher's flags, data and size go straight through.
  if (form == "I3") return {kFlags, P(gData), kSize};
  if (form == "I2") return {kFlags, P(gData)};
  if (form == "None") return {};
  // The code value, not the flags, chooses the form here.
  if (form == "Bool") return {0};  // kFlags is not 1
  if (form == "Flags") return {kFlags};
  // File names reach the handler as a terminated copy of the kSize bytes given.
  if (form == "FlagsFile") return {kFlags, kBoundedCopy};
  if (form == "File" || form == "Transfer") return {kBoundedCopy};
  // The size goes by address, so the handler writes the caller's variable.
  if (form == "A") return {kFlags, P(gData), P(&size)};
  if (form == "B") return {kFlags, kBoundedCopy, P(gData), P(&size)};
  if (form == "C") return {kFlags, P(gParam), kParamSize, P(gData), P(&size)};
  if (form == "D") return {P(gParam), kParamSize, kFlags, P(gData), P(&size)};
  // Only E forms receive the code as their first argument.
  if (form == "E") return {code, P(gParam), kParamSize, kFlags, P(gData), P(&size)};
  if (form == "Random") return {P(gData), kSize};
  // An unknown form label yields {-999}, which no recorded call can equal, so a mistyped form in a
  // table fails the test.
  return {-999};
}

struct TRoute {
  int32_t Code;
  const char* Handler;
  const char* Form;
};

// Codes 1 to 28 are listed in order. TablesHoldExactlyTheseCodes compares the import table without
// sorting, so this order must match the table's.
const TRoute kImportCases[] = {
    {1, "IncludePKBuffer", "I3"},        {2, "IncludePublicKey", "File"},
    {3, "IncludePKBufferCompat", "I3"},
    {4, "IncludePublicEncodeKey", "File"}, {5, "IncludeCABuffer", "I3"},
    {6, "IncludeCAFile", "FlagsFile"},   {7, "IncludePublicKeyTransfer", "Transfer"},
    {8, "IncludeCACertificateFromTransfer", "Transfer"}, {9, "IncludeCRLBuffer", "I3"},
    {10, "IncludeCRL", "File"},          {11, "IncludePKBufferCashOnly", "I3"},
    {12, "IncludeCAKeyBuffer", "I3"},    {13, "ImportSelfCertificate", "I3"},
    {14, "Import14", "None"},            {15, "SetPasswordRequestCallback", "I2"},
    {16, "ImportNeedThreadFlag", "Bool"}, {17, "DeleteSelfKey", "I3"},
    {18, "SetDelKeyRequestFunc", "I2"},  {19, "SetParentWindow", "I2"},
    {20, "SetShowInfoCallBackFunction", "I2"}, {21, "Import21", "I3"},
    {22, "InstallCert", "I3"},           {23, "IncludeCRLCacheOnly", "I3"},
    {24, "SetChangeINNToINNLE", "Flags"}, {25, "IncludeCertPkcs7Start", "I3"},
    {26, "IncludeCACertPkcs7Start", "I3"}, {27, "Import27", "I3"},
    {28, "SetCallerOrigin", "I3"},
};

// Export codes have gaps. Codes 27 and 33 are routed but left out here, because their own tests
// check them with TFixedAnswerEngine.
const TRoute kExportCases[] = {
    {1, "ExportOpenKey", "B"},          {4, "ExportCrlsReport", "A"},
    {5, "ExportCrlReportByFile", "B"},  {6, "ExportTransferContent", "B"},
    {7, "ExportCertSNBySign", "C"},     {8, "ExportConstOne", "A"},
    {9, "Export9", "C"},                {10, "ExportSignerDeviceName", "C"},
    {11, "ExportRequestForNewKey", "A"}, {12, "ExportSelfOpenKeyPresenFlag", "A"},
    {13, "ExportCashOpenKeySupport", "A"}, {14, "ExportKeyReportByBuffer", "C"},
    {15, "ExportSignReportByBuffer", "C"}, {16, "ExportTransferByBuffer", "C"},
    {17, "ExportParamCheckRes", "A"},   {18, "Export18", "E"},
    {19, "ExportCertificateFromSign", "D"}, {20, "ExportCheckedUID", "A"},
    {21, "ExportCheckDeviceList", "A"}, {22, "Export22", "D"},
    {25, "ExportUIDByFile", "D"},       {26, "ExportRandomBuffer", "Random"},
    {28, "Export28", "E"},              {29, "Export29", "E"},
    {30, "Export30", "D"},              {35, "Export35", "E"},
    {36, "Export36", "E"},              {37, "Export37", "E"},
    {38, "Export38", "E"},              {39, "ExportKeyGenParams", "E"},
    {40, "Export40", "E"},              {41, "Export41", "C"},
    {42, "PureSignData", "D"},          {43, "ExportContainerNamesList", "E"},
    {44, "ExportCertificatesFromContainer", "E"}, {45, "ExportSelectedCertificate", "E"},
    {46, "ExportFromPFX", "E"},         {47, "ExportKeyName", "E"},
    {48, "ExportProvVersion", "E"},     {49, "ExportSetKeyNewPassword", "E"},
    {50, "GetPKeyAlgOID", "E"},         {51, "Export51", "E"},
    {52, "ExportSignReader", "D"},      {53, "InstallSelfCertAndKey", "D"},
    {54, "ExportCertIssuerName", "C"},  {55, "ExportCertName", "C"},
    {56, "ExportCrlReportByBuffer", "C"}, {57, "ExportPKCS7Content", "C"},
    {58, "ExportAlgSupport", "C"},      {59, "Export59", "E"},
    {60, "Export60", "C"},              {61, "ExportSignData", "C"},
    {62, "FindContainer", "C"},         {63, "ExportVerifySign", "C"},
    {64, "ExportVerifyPureSign", "C"},  {65, "ExportPkcs7Start", "C"},
    {66, "ExportPkcs7Finish", "C"},     {67, "Export67", "C"},
    {101, "Export101", "E"},            {102, "Export101", "E"},
    {103, "Export101", "E"},            {201, "Export201", "E"},
};

TEST(EngineDispatch, EveryImportCodeReachesItsHandlerWithItsArguments) {
  FillArguments();
  for (const auto& c : kImportCases) {
    SCOPED_TRACE(c.Code);
    // A new engine for each code, so Calls holds exactly this one dispatch.
    TRecordingEngine e;
    // Import 19 needs a whole handle in its data.
    EXPECT_EQ(e.Import(c.Code, kFlags, gData, kSize), 100);
    ASSERT_EQ(e.Calls.size(), 1u);
    EXPECT_EQ(e.Calls[0].Handler, c.Handler);
    // Import forms take no size reference, so Expected's size argument is not used.
    int32_t unused = 0;
    EXPECT_EQ(e.Calls[0].Args, Expected(c.Form, c.Code, unused));
  }
}

TEST(EngineDispatch, EveryExportCodeReachesItsHandlerWithItsForm) {
  FillArguments();
  for (const auto& c : kExportCases) {
    SCOPED_TRACE(c.Code);
    TRecordingEngine e;
    // Random expects kSize by value, and A to E expect &size, so the same variable serves both
    // kinds of check.
    int32_t size = kSize;
    EXPECT_EQ(e.ExportObject(c.Code, gParam, kParamSize, kFlags, gData, size), 100);
    ASSERT_EQ(e.Calls.size(), 1u);
    EXPECT_EQ(e.Calls[0].Handler, c.Handler);
    EXPECT_EQ(e.Calls[0].Form, c.Form);
    // The code is passed as well, so E forms can be checked for receiving it first.
    EXPECT_EQ(e.Calls[0].Args, Expected(c.Form, c.Code, size));
  }
}

// A text form called without a size reads the caller's own terminated text, as an
// in-process caller passes it; with a size, a terminated copy of just those bytes.
TEST(EngineDispatch, TextFormsWithoutASizeTakeTheCallersText) {
  FillArguments();
  TRecordingEngine e;
  // Size 0: the handler gets gData itself, read up to its own terminator.
  EXPECT_EQ(e.Import(2, 0, gData, 0), 100);
  EXPECT_EQ(e.Import(7, 0, gData, 0), 100);
  int32_t size = kSize;
  // A parameter size of 0 makes form B pass gParam itself.
  EXPECT_EQ(e.ExportObject(5, gParam, 0, 0, gData, size), 100);
  ASSERT_EQ(e.Calls.size(), 3u);
  EXPECT_EQ(e.Calls[0].Args, std::vector<intptr_t>{P(gData)});
  EXPECT_EQ(e.Calls[1].Args, std::vector<intptr_t>{P(gData)});
  EXPECT_EQ(e.Calls[2].Args[1], P(gParam));
  // Three bytes of a UTF-16 name: the odd byte reads as a unit of its own, then the end.
  const char odd[3] = {'a', 0, 'b'};
  // The 'a' and zero bytes make one unit and the lone 'b' another, giving "ab".
  const TBoundedText text(odd, 3);
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(text.Data())), u"ab");
  // Two bytes give one unit, 'a'.
  EXPECT_EQ(ParamText16(odd, 2), u"a");
  EXPECT_EQ(ParamText16(nullptr, 4), u"");
  // ParamText16 reads nothing without a size, unlike Import, which then passes the caller's
  // pointer.
  EXPECT_EQ(ParamText16(u"unsized", 0), u"");
}

TEST(EngineDispatch, TablesHoldExactlyTheseCodes) {
  std::vector<int32_t> imports, exports, expectImports, expectExports;
  // The import table's order is kept, while the export codes are sorted before comparing.
  for (const auto& r : ImportDispatchTable()) imports.push_back(r.Code);
  for (const auto& c : kImportCases) expectImports.push_back(c.Code);
  for (const auto& r : ExportDispatchTable()) exports.push_back(r.Code);
  for (const auto& c : kExportCases) expectExports.push_back(c.Code);
  // Codes 27 and 33 are in the export table but tested separately.
  expectExports.push_back(27);
  expectExports.push_back(33);
  std::sort(exports.begin(), exports.end());
  std::sort(expectExports.begin(), expectExports.end());
  EXPECT_EQ(imports, expectImports);
  EXPECT_EQ(exports, expectExports);
}

// The plain engine answers -1 for codes outside the tables and for routed codes whose handler it
// does not implement, such as Import 14 and 21.
TEST(EngineDispatch, CodesOutsideTheTablesAndUnsupportedHandlersAnswerMinusOne) {
  TCryptoAPI20Engine e;
  for (int32_t code : {0, 14, 21, 27, 29, -5, 1000}) EXPECT_EQ(e.Import(code, 0, gData, 4), -1) << code;
  for (int32_t code : {0, 2, 3, 9, 18, 22, 23, 24, 28, 29, 30, 31, 32, 34, 35, 36, 37, 38, 40, 41, 51, 59, 60, 67, 68,
                       100, 101, 102, 103, 104, 200, 201, 202}) {
    int32_t size = 16;
    EXPECT_EQ(e.ExportObject(code, gParam, 4, 0, gData, size), -1) << code;
  }
}

// The older form of Import 1 forwards to its handler unless an engine overrides it.
class TPKBufferEngine : public TCryptoAPI20Engine {
 public:
  std::vector<std::vector<intptr_t>> Calls;
  // Only IncludePKBuffer is overridden, so Import 3 reaches it through the base compat handler.
  int32_t IncludePKBuffer(int32_t f, const void* d, int32_t s) override {
    Calls.push_back({f, P(d), s});
    return 42;
  }
};

TEST(EngineDispatch, ImportThreeAnswersAsImportOne) {
  TPKBufferEngine e;
  EXPECT_EQ(e.Import(3, 2, gData, 5), 42);
  EXPECT_EQ(e.Import(1, 2, gData, 5), 42);
  ASSERT_EQ(e.Calls.size(), 2u);
  // Both codes delivered identical flags, data and size.
  EXPECT_EQ(e.Calls[0], e.Calls[1]);
}

// The two stubs differ in the extra int32_t; flags 5 registers the second kind.
int32_t PassEx(const char16_t*, char16_t*, int32_t) { return 1; }
int32_t PassEx2(const char16_t*, char16_t*, int32_t, int32_t) { return 1; }

TEST(EngineDispatch, PasswordCallbackByFlags) {
  struct TCase {
    int32_t Flags;
    bool Ex;
    bool Ex2;
  };
  // Flags 0 sets only the Ex callback, 5 sets only Ex2, and 7 and 1 set neither.
  for (const TCase& c : {TCase{0, true, false}, TCase{5, false, true}, TCase{7, false, false}, TCase{1, false, false}}) {
    SCOPED_TRACE(c.Flags);
    TCryptoAPI20Engine e;
    const void* fn = c.Flags == 5 ? reinterpret_cast<const void*>(&PassEx2) : reinterpret_cast<const void*>(&PassEx);
    // The function's address goes in as the data pointer itself, with a pointer-sized size.
    EXPECT_EQ(e.Import(15, c.Flags, fn, sizeof(void*)), 0);
    EXPECT_EQ(e.OnPasswordRequestEx() != nullptr, c.Ex);
    EXPECT_EQ(e.OnPasswordRequestEx2() != nullptr, c.Ex2);
  }
}

TEST(EngineDispatch, ChangeINNSwitchFollowsTheLowBit) {
  TCryptoAPI20Engine e;
  // Flags 3 has the low bit set and turns the switch on; 2 turns it off. The switch is global, so
  // this test leaves it off.
  EXPECT_EQ(e.Import(24, 3, nullptr, 0), 0);
  EXPECT_TRUE(ChangeINNToINNLE());
  EXPECT_EQ(e.Import(24, 2, nullptr, 0), 0);
  EXPECT_FALSE(ChangeINNToINNLE());
}

TEST(EngineDispatch, ParentWindowNeedsAWholeHandle) {
  TCryptoAPI20Engine e;
  HWND h = 0x1234567;
  // Null data or a size one byte short answers 23 and leaves ParentWindow at 0.
  EXPECT_EQ(e.Import(19, 0, nullptr, sizeof(h)), 23);
  EXPECT_EQ(e.Import(19, 0, &h, sizeof(h) - 1), 23);
  EXPECT_EQ(e.ParentWindow(), 0u);
  EXPECT_EQ(e.Import(19, 0, &h, sizeof(h)), 0);
  EXPECT_EQ(e.ParentWindow(), h);
}

// An engine whose algorithm check and token serial are set by the test.
class TFixedAnswerEngine : public TCryptoAPI20Engine {
 public:
  // The check's result code, returned as is by ExportObject 27.
  int32_t CheckAnswer = 0;
  bool Compatible = true;
  // The arguments of the last check, so the test can see how code 27 built them.
  String LastType, LastAlg;
  int32_t TokenAnswer = 0;
  AnsiString Token = "00A1B2C3";
  int32_t CheckSignAlgCompatible(const String& t, const String& a, bool& c) override {
    LastType = t;
    LastAlg = a;
    c = Compatible;
    return CheckAnswer;
  }
  int32_t GetTokenID(AnsiString& id) override {
    id = Token;
    return TokenAnswer;
  }
};

TEST(EngineDispatch, SignAlgCompatibleSizeRules) {
  TFixedAnswerEngine e;
  int32_t size = 0;
  // With no output buffer the answer is a 4-byte size and 0.
  EXPECT_EQ(e.ExportObject(27, u"1.2.643", 0, 8, nullptr, size), 0);
  EXPECT_EQ(size, 4);
  int32_t out = 77;
  size = 3;
  // Three bytes are too few: the answer is -1 and the needed size 4, and out is left alone.
  EXPECT_EQ(e.ExportObject(27, u"1.2.643", 0, 8, &out, size), -1);
  EXPECT_EQ(size, 4);
  EXPECT_EQ(out, 77);
  size = 4;
  EXPECT_EQ(e.ExportObject(27, u"1.2.643", 0, 8, &out, size), 0);
  // A compatible algorithm is written as 1.
  EXPECT_EQ(out, 1);
  EXPECT_EQ(e.LastType, u"Ms Crypto API 2.0");  // type flags + 1 = 9
  EXPECT_EQ(e.LastAlg, u"1.2.643");
  e.Compatible = false;
  EXPECT_EQ(e.ExportObject(27, u"x", 0, 7, &out, size), 0);
  EXPECT_EQ(out, 0);
  // Flags 7 goes through flags + 1 = 8 to this type name.
  EXPECT_EQ(e.LastType, u"CryptoPro CSP/1.1");
  e.CheckAnswer = 35;
  out = 77;
  // A nonzero check result is returned unchanged and nothing is written.
  EXPECT_EQ(e.ExportObject(27, u"x", 0, 7, &out, size), 35);
  EXPECT_EQ(out, 77);
  // The CryptoAPI engine makes the check itself: without its wrapper pool it answers 1 and
  // writes nothing.
  TCryptoAPI20Engine capi;
  EXPECT_EQ(capi.ExportObject(27, u"x", 0, 7, &out, size), 1);
  EXPECT_EQ(out, 77);
}

TEST(EngineDispatch, TokenIDCopiesTheSerialWithoutTerminator) {
  TFixedAnswerEngine e;
  int32_t size = 0;
  // The size is 8, the serial's length without a terminator.
  EXPECT_EQ(e.ExportObject(33, nullptr, 0, 0, nullptr, size), 0);
  EXPECT_EQ(size, 8);
  char buf[16];
  std::memset(buf, 'z', sizeof(buf));
  size = 7;
  // Seven bytes are too few: the answer is -1, the size is 8 and the buffer is untouched.
  EXPECT_EQ(e.ExportObject(33, nullptr, 0, 0, buf, size), -1);
  EXPECT_EQ(size, 8);
  EXPECT_EQ(buf[0], 'z');
  size = 16;
  EXPECT_EQ(e.ExportObject(33, nullptr, 0, 0, buf, size), 0);
  EXPECT_EQ(size, 8);
  // Nine bytes are compared so the 'z' after the serial shows that no terminator was written.
  EXPECT_EQ(std::string(buf, 9), std::string("00A1B2C3z"));
  e.TokenAnswer = 84;
  // A nonzero token answer is passed through.
  EXPECT_EQ(e.ExportObject(33, nullptr, 0, 0, buf, size), 84);
}

TEST(EngineDispatch, SelectCertParamsSplit) {
  struct TCase {
    const char16_t* Text;
    int32_t Flags;
    String Title, Display, Store, Mode;
  };
  // Fields split on '|' as title, display, store and mode. An empty or missing store becomes MY,
  // and the mode is upper-cased.
  const TCase cases[] = {
      {u"T|D|ROOT|quiet", 0, u"T", u"D", u"ROOT", u"QUIET"},
      {u"T|D", 0, u"T", u"D", u"MY", u""},
      {u"||", 0, u"", u"", u"MY", u""},
      {nullptr, 0, u"", u"", u"MY", u""},
      {u"Заголовок|x||abc", 0, u"Заголовок", u"x", u"MY", u"ABC"},
  };
  for (const auto& c : cases) {
    const TSelectCertParams p = SplitSelectCertParams(c.Text, c.Flags);
    EXPECT_EQ(p.Title, c.Title);
    EXPECT_EQ(p.DisplayString, c.Display);
    EXPECT_EQ(p.StoreName, c.Store);
    EXPECT_EQ(p.Mode, c.Mode);
  }
  // With 0x80 and 0x41 set, SelectOneCert and CheckNotAfter are on, while CheckKey and Actual stay
  // off.
  const TSelectCertParams bits = SplitSelectCertParams(u"", 0x80 | 0x41);
  EXPECT_TRUE(bits.bSelectOneCert);
  EXPECT_FALSE(bits.bCheckKey);
  EXPECT_FALSE(bits.bActual);
  EXPECT_TRUE(bits.bCheckNotAfter);
  const TSelectCertParams all = SplitSelectCertParams(u"", 0x7F);
  EXPECT_TRUE(all.bCheckKey && all.bCheckSubject && all.bActual && all.bIgnoreUntrustedRoot && all.bCheckNotBefore);
}

TEST(EngineDispatch, DataAndSignSplit) {
  struct TCase {
    std::vector<uint8_t> In;
    bool Ok;
    std::vector<uint8_t> Data, Sign;
  };
  // The first byte equal to 1 splits data from signature. Both sides must be non-empty, and on
  // failure both outputs stay empty.
  const TCase cases[] = {
      {{5, 6, 1, 7, 8}, true, {5, 6}, {7, 8}},
      {{5, 1, 1, 7}, true, {5}, {1, 7}},  // the first 1 splits
      {{1, 7}, false, {}, {}},
      {{5, 1}, false, {}, {}},
      {{5, 6, 7}, false, {}, {}},
      {{}, false, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> d, s;
    EXPECT_EQ(SplitDataAndSign(c.In.data(), static_cast<int32_t>(c.In.size()), d, s), c.Ok);
    EXPECT_EQ(d, c.Data);
    EXPECT_EQ(s, c.Sign);
  }
}

TEST(EngineDispatch, LibTypeNames) {
  // Codes 1 and 21 share a name, and codes without one, such as 0 and 29, give an empty string.
  EXPECT_EQ(GetCryptoLibTypeName(1), u"Emulation/1.0");
  EXPECT_EQ(GetCryptoLibTypeName(9), u"Ms Crypto API 2.0");
  EXPECT_EQ(GetCryptoLibTypeName(14), u"Domain-K (c) Infotecs JSC.");
  EXPECT_EQ(GetCryptoLibTypeName(21), u"Emulation/1.0");
  EXPECT_EQ(GetCryptoLibTypeName(28), u"myDSS");
  EXPECT_EQ(GetCryptoLibTypeName(0), u"");
  EXPECT_EQ(GetCryptoLibTypeName(29), u"");
}

}  // namespace
