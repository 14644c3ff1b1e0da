// The PIN counter as a token keeps it: counted wrong PINs, the flags of the token
// information and the extended information, the lock and its release by tokentool, the
// count kept across processes; faults and the call log.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/TokenTestUtil.h"

namespace korvel::test {
namespace {

// The three PIN-counter flags of CK_TOKEN_INFO; token flags are masked with them so that other
// flags do not affect the comparisons.
constexpr CK_FLAGS kPinFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;

class PinCounterTest : public ::testing::Test {
 protected:
  // Slot 3 gets PIN 1234, an allowed PIN length of 4 to 8, three retries, and extended-information
  // values read back later; the module starts without an argument structure.
  void SetUp() override {
    FHome.Tool({"create", "--slot", "3", "--pin", "1234", "--pin-range", "4,8", "--retries", "3", "--serial",
                "00000000A1B2C3D4", "--ext", "type=1", "--ext", "flags=0x280", "--ext", "atr=3B9F95801FC78031"});
    M = &LoadModule(ModulePath("rtpkcs11ecp"));
    F = M->F;
    ASSERT_EQ(F->C_Initialize(nullptr), CKR_OK);
  }
  void TearDown() override { F->C_Finalize(nullptr); }

  // Calls the extension with ulSizeofThisStructure set to size and checks the expected return
  // value; the structure is returned even when the call fails.
  CK_TOKEN_INFO_EXTENDED Extended(CK_RV expected = CKR_OK, CK_ULONG size = sizeof(CK_TOKEN_INFO_EXTENDED)) {
    auto get = reinterpret_cast<CK_C_EX_GetTokenInfoExtended>(M->Sym("C_EX_GetTokenInfoExtended"));
    CK_TOKEN_INFO_EXTENDED e{};
    e.ulSizeofThisStructure = size;
    EXPECT_EQ(get(3, &e), expected);
    return e;
  }

  TTokenHome FHome;
  TModule* M = nullptr;
  CK_FUNCTION_LIST* F = nullptr;
};

// One login attempt: the PIN, the expected return value, the retries left afterwards and the
// expected PIN flags.
struct TStep {
  const char* Pin;
  CK_RV Expected;
  CK_ULONG Left;
  CK_FLAGS Flags;
};

// Trace with three retries: length errors leave 3; one wrong PIN gives 2 and COUNT_LOW; the right
// PIN restores 3; then come 2, then 1 with FINAL_TRY added, then 0 with only LOCKED.
TEST_F(PinCounterTest, CountsWrongPinsLocksAndUnlocks) {
  const TStep steps[] = {
      {"12", CKR_PIN_LEN_RANGE, 3, 0},         // too short: not counted
      {"123456789", CKR_PIN_LEN_RANGE, 3, 0},  // too long: not counted
      {"9999", CKR_PIN_INCORRECT, 2, CKF_USER_PIN_COUNT_LOW},
      {"1234", CKR_OK, 3, 0},  // the right PIN restores the count
      {"9999", CKR_PIN_INCORRECT, 2, CKF_USER_PIN_COUNT_LOW},
      {"99999", CKR_PIN_INCORRECT, 1, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},
      {"999999", CKR_PIN_INCORRECT, 0, CKF_USER_PIN_LOCKED},
      {"1234", CKR_PIN_LOCKED, 0, CKF_USER_PIN_LOCKED},  // the right PIN too, while locked
      {"9999", CKR_PIN_LOCKED, 0, CKF_USER_PIN_LOCKED},
  };
  CK_SESSION_HANDLE s = OpenSession(F, 3);
  int k = 0;
  for (const TStep& st : steps) {
    SCOPED_TRACE("step " + std::to_string(++k) + " PIN " + st.Pin);
    EXPECT_EQ(Login(F, s, st.Pin), st.Expected);
    // A successful login is undone so that every step starts from a logged-out session.
    if (st.Expected == CKR_OK) {
      EXPECT_EQ(F->C_Logout(s), CKR_OK);
    }
    EXPECT_EQ(TokenFlags(F, 3) & kPinFlags, st.Flags);
    CK_TOKEN_INFO_EXTENDED e = Extended();
    EXPECT_EQ(e.ulUserRetryCountLeft, st.Left);
    EXPECT_EQ(e.ulMaxUserRetryCount, 3u);
  }
  // tokentool's unlock clears the lock and restores the full count.
  FHome.Tool({"unlock", "--slot", "3"});
  EXPECT_EQ(TokenFlags(F, 3) & kPinFlags, 0u);
  EXPECT_EQ(Login(F, s, "1234"), CKR_OK);
  EXPECT_EQ(Extended().ulUserRetryCountLeft, 3u);
}

TEST_F(PinCounterTest, CountIsKeptAcrossProcesses) {
  // The parent finalizes first so that the forked child initializes the module on its own.
  ASSERT_EQ(F->C_Finalize(nullptr), CKR_OK);
  pid_t pid = fork();
  if (pid == 0) {
    // Another process enters two wrong PINs and ends.
    int bad = F->C_Initialize(nullptr) != CKR_OK;
    CK_SESSION_HANDLE s = 0;
    bad |= F->C_OpenSession(3, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK;
    bad |= Login(F, s, "1111") != CKR_PIN_INCORRECT;
    bad |= Login(F, s, "2222") != CKR_PIN_INCORRECT;
    F->C_Finalize(nullptr);
    _exit(bad);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Two wrong PINs from the other process leave 3 - 2 = 1 try, so COUNT_LOW and FINAL_TRY are both
  // set.
  ASSERT_EQ(F->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(TokenFlags(F, 3) & kPinFlags, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY);
  EXPECT_EQ(Extended().ulUserRetryCountLeft, 1u);
  CK_SESSION_HANDLE s = OpenSession(F, 3);
  EXPECT_EQ(Login(F, s, "1234"), CKR_OK);
  EXPECT_EQ(TokenFlags(F, 3) & kPinFlags, 0u);
}

TEST_F(PinCounterTest, ExtendedInformationNeedsItsOwnSizeAndReportsTheToken) {
  // Any size other than the structure's own, smaller or larger, is refused.
  Extended(CKR_ARGUMENTS_BAD, 156);
  Extended(CKR_ARGUMENTS_BAD, sizeof(CK_TOKEN_INFO_EXTENDED) + 8);
  CK_TOKEN_INFO_EXTENDED e = Extended();
  EXPECT_EQ(e.ulSizeofThisStructure, sizeof(CK_TOKEN_INFO_EXTENDED));
  EXPECT_EQ(e.ulTokenType, 1u);
  EXPECT_EQ(e.flags, 0x280u);
  // The 16-digit serial from SetUp is stored as 8 bytes.
  EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(e.serialNumber), 8)), "00000000A1B2C3D4");
  EXPECT_EQ(e.ulATRLen, 8u);
  EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(e.ATR), e.ulATRLen)), "3B9F95801FC78031");
  // These match --pin-range 4,8 from SetUp.
  EXPECT_EQ(e.ulMinUserPinLen, 4u);
  EXPECT_EQ(e.ulMaxUserPinLen, 8u);
}

TEST_F(PinCounterTest, FaultsAnswerOnceOrAlwaysAndTheLogKeepsNoPin) {
  FHome.Tool({"create", "--slot", "4", "--pin", "56781234"});
  // --once makes the C_Login fault answer only a single call, while the C_GetTokenInfo fault
  // answers every call on slot 4; slot 3 has no fault.
  FHome.Tool({"fault", "--function", "C_Login", "--rv", "0x30", "--once", "--slot", "4"});
  FHome.Tool({"fault", "--function", "C_GetTokenInfo", "--rv", "0x32", "--slot", "4"});
  CK_SESSION_HANDLE s3 = OpenSession(F, 3), s4 = OpenSession(F, 4);
  CK_TOKEN_INFO ti;
  EXPECT_EQ(F->C_GetTokenInfo(3, &ti), CKR_OK);
  EXPECT_EQ(F->C_GetTokenInfo(4, &ti), CKR_DEVICE_REMOVED);
  EXPECT_EQ(F->C_GetTokenInfo(4, &ti), CKR_DEVICE_REMOVED);
  // The first login on slot 4 takes the one-time fault; the second one reaches the real PIN check.
  EXPECT_EQ(Login(F, s4, "56781234"), CKR_DEVICE_ERROR);
  EXPECT_EQ(Login(F, s4, "56781234"), CKR_OK);
  EXPECT_EQ(Login(F, s3, "1234"), CKR_OK);
  std::string log = FHome.Log();
  EXPECT_NE(log.find("C_Login session=" + std::to_string(s4) + " CKR_DEVICE_ERROR"), std::string::npos) << log;
  EXPECT_NE(log.find("C_GetTokenInfo slot=4 CKR_DEVICE_REMOVED"), std::string::npos);
  EXPECT_NE(log.find("C_GetTokenInfo slot=3 CKR_OK"), std::string::npos);
  // The slot 4 PIN must appear neither in the call log nor in the state file.
  EXPECT_EQ(log.find("56781234"), std::string::npos);
  EXPECT_EQ(ReadFile(FHome.Dir() / "state.json").find("56781234"), std::string::npos);
  // The fault for one call is gone, the other stays.
  std::string show = FHome.Tool({"show"});
  EXPECT_NE(show.find("fault C_GetTokenInfo -> CKR_DEVICE_REMOVED always slot 4"), std::string::npos) << show;
  EXPECT_EQ(show.find("fault C_Login"), std::string::npos) << show;
}

}  // namespace
}  // namespace korvel::test
