// The reader list without a PC/SC service: no library at all, and a scripted library for
// the answers a real service cannot be made to give.
#include <gtest/gtest.h>

#include "BindingsTestUtil.h"
#include "engine/binding/CapiSCard.h"

namespace korvel::test {
namespace {

using signcore::TQnANSIStringList;

std::vector<std::string> Names(TQnANSIStringList& List) {
  std::vector<std::string> v;
  for (int32_t i = 0; i < List.GetCount(); ++i) v.push_back(List.Get(i));
  return v;
}

class ReaderList : public BindingsTest {
 protected:
  // The scripted library with the script lines given.
  void Scripted(const std::string& Script, const char* Library = KORVEL_SCARD_SCRIPTED) {
    SetEnv("KORVEL_LIB_WINSCARD_DLL", Library);
    SetEnv("KORVEL_SCARD_SCRIPT", Dir.Write("scard.txt", Script));
    SetEnv("KORVEL_SCARD_LOG", Dir / "scard.log");
  }
  std::string Log() const { return FileExists(Dir / "scard.log") ? ReadFile(Dir / "scard.log") : ""; }
  static bool FileExists(const std::string& Path) { return ::access(Path.c_str(), F_OK) == 0; }
};

TEST_F(ReaderList, WithoutThePCSCLibraryTheListIsEmpty) {
  SetEnv("KORVEL_LIB_WINSCARD_DLL", Dir / "missing-libpcsclite.so.1");
  TQnANSIStringList list;
  list.Add("stale");
  EXPECT_FALSE(signcore::SCardFillReaders(list));
  EXPECT_EQ(list.GetCount(), 0);
  EXPECT_FALSE(signcore::LoadWinSCard());
  EXPECT_FALSE(signcore::IsWinSCardReady());
}

TEST_F(ReaderList, NamesComeApartAtTheirZerosAndTheContextIsReleased) {
  Scripted("readers=Reader A 00 00|Comma, Reader 00 01|Ридер\n");
  TQnANSIStringList list;
  ASSERT_TRUE(signcore::SCardFillReaders(list));
  EXPECT_EQ(Names(list), (std::vector<std::string>{"Reader A 00 00", "Comma, Reader 00 01", "Ридер"}));
  // A user-scope context, given back after the listing.
  EXPECT_EQ(Log(), "establish scope=0 -> 0\nrelease 77\n");
}

// Codes as the platform prints them: 32-bit signed numbers.
TEST_F(ReaderList, FailuresAreTracedAndAnswerFalse) {
  struct TCase {
    const char* Script;
    const char* TraceLine;
    bool Released;
  } cases[] = {
      {"size=0x8010002E\n", "FillReadersList - Error -2146435026 on SCardListReaders (calc length)", true},
      {"readers=A\nfill=0x80100017\n", "FillReadersList - Error -2146435049 on SCardListReaders", true},
      {"establish=0x8010001D\n", "SCardFillReaders - Error -2146435043 on SCardEstablishContext", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Script);
    Scripted(c.Script);
    ::unlink((Dir / "scard.log").c_str());
    ClearTrace();
    TQnANSIStringList list;
    EXPECT_FALSE(signcore::SCardFillReaders(list));
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_TRUE(Traced(c.TraceLine));
    EXPECT_EQ(Log().find("release 77") != std::string::npos, c.Released);
  }
}

TEST_F(ReaderList, ALibraryWithoutTheChannelFunctionsIsNotUsed) {
  Scripted("readers=Reader A\n", KORVEL_SCARD_NOTRANSMIT);
  TQnANSIStringList list;
  EXPECT_TRUE(signcore::LoadWinSCard());
  EXPECT_FALSE(signcore::IsWinSCardReady());
  EXPECT_FALSE(signcore::SCardFillReaders(list));
  EXPECT_EQ(Log(), "");
  // Every missing entry point is named in the trace.
  for (const char* name : {"SCardTransmit", "SCardStatus", "SCardCancel"})
    EXPECT_EQ(Count(std::string("CryptGetProcAddress - Proc ") + name + " not found"), 1u) << name;
  EXPECT_EQ(Count("CryptGetProcAddress - Proc SCardListReaders not found"), 0u);
}

}  // namespace
}  // namespace korvel::test
