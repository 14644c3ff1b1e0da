// Faulty engine answers and unsafe names: an empty signature reported as success, sizes
// below 0 or beyond any sane buffer, a configuration UID that would leave the TempKeys
// folder, and the key file that IncludePublicKey deletes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/CryptoObjectTestUtil.h"

using namespace korvel;
using namespace korvel::test;

// Each case scripts one faulty answer; the object method must then return "False" with the
// expected code and message, and leave both Mime properties empty.
TEST_F(CryptoObjectTest, FaultyEngineSizesAreErrors) {
  struct Case {
    const char* Name;
    std::vector<std::pair<const char*, const char*>> Script;
    const char* Method;
    std::vector<std::string> Args;
    // 103 for an empty signature, 104 for a size below 0 or too large; the message quotes the size
    // and the function that reported it.
    const char* Code;
    const char* Error;
  } const cases[] = {
      {"empty signature in own buffer", {{"GetMaxSignatureLength", "16"}, {"SignData.out", ""}}, "Sign", {B64("d")},
       "103", "Empty signature returned by SignData."},
      {"connector buffer never handed over", {{"GetMaxSignatureLength", "0"}, {"SignData.out", "SIG"}}, "Sign",
       {B64("d")}, "103", "Empty signature returned by SignData."},
      {"negative signature length", {{"GetMaxSignatureLength", "-5"}}, "Sign", {B64("d")}, "104",
       "Wrong size -5 reported by GetMaxSignatureLength."},
      {"absurd signature length", {{"GetMaxSignatureLength", "300000000"}}, "Sign", {B64("d")}, "104",
       "Wrong size 300000000 reported by GetMaxSignatureLength."},
      {"negative encryption addition", {{"GetMaxAdditionEx", "-1"}}, "EncryptData", {B64("d"), "K"}, "104",
       "Wrong size -1 reported by GetMaxAdditionEx."},
      {"absurd decryption addition", {{"GetMaxEncodeAddition", "1073741824"}}, "DecryptData", {B64("d")}, "104",
       "Wrong size 1073741824 reported by GetMaxEncodeAddition."},
      {"negative report size", {{"GetMaxReportSize", "-3"}}, "ExportCryptoObject", {"5", "", "0"}, "104",
       "Wrong size -3 reported by GetMaxReportSize."},
      {"negative signature addition", {{"GetMaxSignAddition", "-8"}}, "AddSign", {"K"}, "104",
       "Wrong size -8 reported by GetMaxSignAddition."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Kf.Reset();
    // Every case scripts the current user UID as K, the same UID the loaded settings name.
    Script("GetCurrentUserUID.out", "K");
    for (const auto& [key, value] : c.Script) Script(key, value);
    NewObject();
    LoadSign(R"(UID="K" Engine="Alpha")");
    Set("AskQuestionOnSign", "0");
    // Even with "SIG" scripted, a maximum signature length of 0 fails with 103, the same as an
    // empty signature.
    EXPECT_EQ(Call(c.Method, c.Args), "False");
    EXPECT_EQ(Get("LastErrorCode"), c.Code);
    EXPECT_EQ(Get("LastError"), c.Error);
    // A failed operation must leave no partial data in either Mime property.
    EXPECT_EQ(Get("MimeSignData"), "");
    EXPECT_EQ(Get("MimeCurrentData"), "");
  }
}

// A UID of "." or "..", or one containing / or \, gets no CryptoPath and no SetRemoteGeneratePath
// call; "KEY1" and the empty UID get a path under TempKeys.
TEST_F(CryptoObjectTest, ConfigurationUIDStaysInsideTempKeys) {
  struct Case {
    const char* UID;
    bool PathSet;
  } const cases[] = {{"KEY1", true}, {"../evil", false}, {"..", false}, {".", false}, {"a/b", false},
                     {"a\\b", false}, {"", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.UID);
    Kf.Reset();
    NewObject();
    LoadSign(std::string("UID=\"") + c.UID + "\" Engine=\"Alpha\"");
    ASSERT_EQ(Call("InitCryptoEngine", {"False"}), "True") << Get("LastError");
    // A changed parameter makes the next use hand the engine its key folder again.
    EXPECT_EQ(Call("SetCryptoParamValue", {"Mode", "1"}), "True");
    // Discards the calls made so far, so the log taken after the second initialisation holds only
    // that initialisation's calls.
    TakeCalls();
    ASSERT_EQ(Call("InitCryptoEngine", {"False"}), "True") << Get("LastError");
    const std::string calls = TakeCalls();
    const std::string path = Get("CryptoPath");
    if (c.PathSet) {
      // "KEY1" gives the tail "/TempKeys/KEY1"; the empty UID gives "/TempKeys" with no trailing
      // slash.
      const std::string tail = *c.UID ? std::string("/TempKeys/") + c.UID : std::string("/TempKeys");
      // Guards the substr below against a path shorter than the tail.
      ASSERT_GE(path.size(), tail.size());
      EXPECT_EQ(path.substr(path.size() - tail.size()), tail);
      // The folder handed to the engine must be exactly the reported CryptoPath.
      EXPECT_NE(calls.find("SetRemoteGeneratePath(7,\"" + path + "\")"), std::string::npos) << calls;
    } else {
      EXPECT_EQ(path, "");
      EXPECT_EQ(calls.find("SetRemoteGeneratePath"), std::string::npos) << calls;
    }
  }
}

// Only on engine success, and only when the name is a regular file, is the included file deleted;
// a symbolic link stays and its target is untouched.
TEST_F(CryptoObjectTest, IncludePublicKeyDeletesOnlyARegularFile) {
  const std::string dir = NewTestFolder();
  const std::string target = dir + "/target.key";
  struct Case {
    const char* Name;
    const char* EngineResult;
    bool Link;
    const char* Result;
    bool FileLeft;
  } const cases[] = {
      {"included key file is deleted", "0", false, "True", false},
      {"failed include keeps the file", "5", false, "False", true},
      {"a link is kept, its target untouched", "0", true, "True", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Recreated each round, since the previous round removes it.
    std::ofstream(target) << "key";
    const std::string name = dir + (c.Link ? "/link.key" : "/target.key");
    if (c.Link) {
      ASSERT_EQ(::symlink(target.c_str(), name.c_str()), 0);
    }
    Kf.Reset();
    Script("IncludePublicKey", c.EngineResult);
    NewObject();
    LoadSign(R"(Engine="Alpha")");
    // A full path is taken only inside a folder the user chose in the object's dialog.
    FDialogs.Answer({TDialogKind::SelectDirectory, "", mrOk, true, dir});
    EXPECT_EQ(Call("ChooseDirectory", {"Keys", ""}), "True");
    EXPECT_EQ(Call("IncludePublicKey", {name}), c.Result) << Get("LastError");
    struct stat st {};
    // lstat examines the name itself rather than following a link, so in the link case it checks
    // that the link stays.
    EXPECT_EQ(::lstat(name.c_str(), &st) == 0, c.FileLeft);
    EXPECT_TRUE(std::filesystem::exists(target) || !c.Link);
    // Both names are removed so the next round starts with neither file nor link present.
    std::filesystem::remove(name);
    std::filesystem::remove(target);
  }
}
