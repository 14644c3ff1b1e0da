// The guarded file methods of the script objects, called by name through the plug-in
// dispatcher, with the user's answers given by the scripted dialog back end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>

#include "DialogObjectsTestUtil.h"
#include "common/Qn_MimeCode.h"
#include "objects/CurrencyStorage.h"
#include "objects/U_NoGuiDialogs.h"

namespace korvel {
namespace {

using test::Text;

// True when stat finds anything at the path, file or folder; used to prove that a refusal left
// nothing behind.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

struct TSaveCase {
  const char* Name;
  std::string FileName;  // below the test folder; "//" in front: a network-style path
  bool FileExists;       // the file is there before, holding "old"
  // One reply per question, consumed in the order the questions come; each case gives as many
  // replies as questions it expects.
  std::vector<bool> Answers;
  std::vector<std::string> Questions;  // text IDs, in the order asked
  // The dispatcher's reply text, "True" or "False".
  const char* Result;
  bool Written;
  // Expected LastError; "//<dir>" stands for the doubled-slash test folder and is filled in before
  // the comparison.
  const char* LastError;
};

TEST(FileMethods, SaveDataToFileAsksBeforeEveryStepAndStopsAtTheFirstRefusal) {
  // The cases fix the order of questions: the network warning first, then the program or library
  // warning, found from the extension whatever its case, then the save question, then either the
  // missing-folder or the overwrite question. The first no ends the call with False; only the
  // network refusal leaves an error text, and "every question in order" needs four yes answers to
  // reach them all.
  const std::vector<TSaveCase> cases = {
      {"new file", "a.txt", false, {true}, {"AXRecImp_MSG_SaveFile"}, "True", true, ""},
      {"save refused", "a.txt", false, {false}, {"AXRecImp_MSG_SaveFile"}, "False", false, ""},
      {"missing folders created after yes", "new/deep/a.txt", false, {true, true},
       {"AXRecImp_MSG_SaveFile", "AXRecImp_MSG_CreateDirectory"}, "True", true, ""},
      {"folder creation refused", "new/deep/a.txt", false, {true, false},
       {"AXRecImp_MSG_SaveFile", "AXRecImp_MSG_CreateDirectory"}, "False", false, ""},
      {"overwrite agreed", "a.txt", true, {true, true}, {"AXRecImp_MSG_SaveFile", "AXRecImp_MSG_FileExists"},
       "True", true, ""},
      {"overwrite refused", "a.txt", true, {true, false}, {"AXRecImp_MSG_SaveFile", "AXRecImp_MSG_FileExists"},
       "False", false, ""},
      {"program in capitals", "run.EXE", false, {true, true}, {"AXRecImp_MSG_ExecsFile", "AXRecImp_MSG_SaveFile"},
       "True", true, ""},
      {"batch file refused", "run.bat", false, {false}, {"AXRecImp_MSG_ExecsFile"}, "False", false, ""},
      {"library refused", "lib.Dll", false, {false}, {"AXRecImp_MSG_LibraryFile"}, "False", false, ""},
      {"every question in order", "//sub/x.ocx", true, {true, true, true, true},
       {"MAIN_MSG_NetworkFileWarning", "AXRecImp_MSG_LibraryFile", "AXRecImp_MSG_SaveFile",
        "AXRecImp_MSG_FileExists"},
       "True", true, ""},
      {"network path refused", "//a.txt", false, {false}, {"MAIN_MSG_NetworkFileWarning"}, "False", false,
       "Network FileName! (//<dir>/a.txt)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    test::TTempDir dir;
    // A name that starts with "//" is the network-style case.
    const bool network = c.FileName.rfind("//", 0) == 0;
    // "//" + an absolute folder is the same folder on this system, and counts as a network path.
    const std::string file = (network ? "/" + dir.Path() + "/" + c.FileName.substr(2) : dir / c.FileName);
    // The name without its leading "//", below the test folder: where the file questions point and
    // where the content is read back.
    const std::string onDisk = dir / (network ? c.FileName.substr(2) : c.FileName);
    // The content "old" lets a refused overwrite be told apart from a write.
    if (c.FileExists) {
      std::filesystem::create_directories(std::filesystem::path(onDisk).parent_path());
      test::WriteFile(onDisk, "old");
    }
    test::TScriptedScope scope;
    scope.Questions(c.Answers);
    std::vector<std::string> expected;
    // The network warning takes no name, the folder question names the folder part of the name
    // exactly as passed, "//" included, and every other question names the file on disk.
    for (const std::string& id : c.Questions) {
      if (id == "MAIN_MSG_NetworkFileWarning")
        expected.push_back(Text(id));
      else if (id == "AXRecImp_MSG_CreateDirectory")
        expected.push_back(Text(id, "DirName", file.substr(0, file.rfind('/'))));
      else
        expected.push_back(Text(id, "FileName", onDisk));  // "//" resolved as the kernel takes it
    }
    test::TLiveProbe live;
    // The data holds a zero byte among its eight, so only a write that keeps the full length
    // passes.
    TVariantArgs args{Variant(file), Variant(std::string("new\0data", 8))};
    // Method names are matched without regard to case: "savedatatofile" reaches SaveDataToFile.
    EXPECT_EQ(live.Call("savedatatofile", args), c.Result);
    EXPECT_EQ(scope.Shown(), expected);
    // Every yes/no question uses the information caption with the localised Yes and No buttons.
    for (const auto& r : scope.Dialogs.Records()) {
      EXPECT_EQ(r.Caption, Text("MAIN_MSG_INFORMATION"));
      EXPECT_EQ(r.YesCaption, Text("MAIN_MSG_ButtonYES"));
      EXPECT_EQ(r.NoCaption, Text("MAIN_MSG_ButtonNo"));
    }
    const std::string content = test::ReadFile(onDisk);
    // The new eight bytes when written, "old" when a refusal left an existing file, otherwise
    // nothing.
    EXPECT_EQ(content, c.Written ? std::string("new\0data", 8) : c.FileExists ? "old" : "");
    // A missing folder exists afterwards only when the file was written.
    const std::string folder = std::filesystem::path(onDisk).parent_path().string();
    // The test folder itself always exists, so cases saving straight into it pass whatever the
    // answer.
    EXPECT_EQ(Exists(folder), c.Written || c.FileExists || folder == dir.Path());
    std::string lastError = c.LastError;
    // "//<dir>" is seven characters; it is replaced by "/" plus the test folder, which gives the
    // doubled-slash name as the page passed it.
    if (auto p = lastError.find("//<dir>"); p != std::string::npos) lastError.replace(p, 7, "/" + dir.Path());
    EXPECT_EQ(live.Probe->GetLastErrorMessage(), lastError);
  }
}

// Both methods trim the name first; a name of blanks alone is refused with "Not specified file
// name." before any question, and the second argument, the data or the read target, keeps its
// value.
TEST(FileMethods, BlankNamesAreRefusedWithoutAQuestion) {
  for (const char* method : {"SaveDataToFile", "LoadDataFromFile"}) {
    SCOPED_TRACE(method);
    test::TScriptedScope scope;
    test::TLiveProbe live;
    TVariantArgs args{Variant("   "), Variant("data")};
    EXPECT_EQ(live.Call(method, args), "False");
    EXPECT_TRUE(scope.Shown().empty());
    EXPECT_EQ(live.Probe->GetLastErrorMessage(), "Not specified file name.");
    EXPECT_EQ(args[1].ToText(), "data");
  }
}

// Three runs: a yes fills the second argument after one question showing the full path, a no
// leaves it and LastError untouched, and a folder given as the file is reported as missing.
TEST(FileMethods, LoadDataFromFileReadsOnlyAfterTheUserAgreed) {
  test::TTempDir dir;
  const std::string file = dir / "in.bin";
  // Nine raw bytes with a zero and 0xFF among them, so the read must keep both length and content.
  const std::string bytes("\x01\x00\xFFтекст", 9);
  test::WriteFile(file, bytes);
  {
    test::TScriptedScope scope;
    scope.Questions({true});
    test::TLiveProbe live;
    TVariantArgs args{Variant(file), Variant("before")};
    EXPECT_EQ(live.Call("LoadDataFromFile", args), "True");
    EXPECT_EQ(args[1].ToText(), bytes);
    EXPECT_EQ(scope.Shown(), std::vector<std::string>{Text("AXRecImp_MSG_LoadFile", "FileName", file)});
  }
  {
    test::TScriptedScope scope;
    scope.Questions({false});
    test::TLiveProbe live;
    TVariantArgs args{Variant(file), Variant("before")};
    EXPECT_EQ(live.Call("LoadDataFromFile", args), "False");
    EXPECT_EQ(args[1].ToText(), "before");
    // A refusal is no error, so LastError stays empty.
    EXPECT_EQ(live.Probe->GetLastErrorMessage(), "");
  }
  {
    // A missing file (or a folder) is a localised error, shown in the themed error box.
    test::TScriptedScope scope;
    // The error box is answered with OK; its text must match LastError.
    scope.Dialogs.Answer({test::TDialogKind::ThemedMsgBox, Text("MAIN_ERR_ERRORDIALOGCAPTION"), mrOk});
    test::TLiveProbe live;
    TVariantArgs args{Variant(dir.Path()), Variant("before")};
    EXPECT_EQ(live.Call("LoadDataFromFile", args), "False");
    const std::string error = Text("MAIN_ERR_FileNotExists", "FileName", dir.Path());
    EXPECT_EQ(live.Probe->GetLastErrorMessage(), error);
    ASSERT_EQ(scope.Dialogs.Records().size(), 1u);
    EXPECT_EQ(scope.Dialogs.Records()[0].Text, error);
    // The error box has no No caption: it offers a single button.
    EXPECT_EQ(scope.Dialogs.Records()[0].NoCaption, "");
  }
}

// A file read takes room for its bytes (up to their Base64) in the limit of the data live
// objects keep once the user agreed to have it read, and before it is read: a file that
// does not fit is refused, unread, with an error that names it as the page gave it and
// tells nothing of its size; a file the user refuses takes no room at all.
TEST(FileMethods, LoadDataFromFileTakesRoomForTheFileAfterTheQuestion) {
  test::TTempDir dir;
  const std::string file = dir / "in.bin";
  test::WriteFile(file, std::string(3000, 'z'));
  // Yes answers the read question, Fits is what the room callback returns, Asked lists the byte
  // counts it is called with.
  const struct {
    const char* Name;
    bool Yes, Fits;
    std::vector<uint64_t> Asked;
    const char* Result;
  } cases[] = {
      {"refused by the user: no room asked", false, false, {}, "False"},
      {"agreed, does not fit", true, false, {4004}, "False"},
      {"agreed, fits", true, true, {4004}, "True"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    test::TScriptedScope scope;
    scope.Questions({c.Yes});
    std::vector<uint64_t> asked;
    size_t questionsBeforeRoom = 0;
    // The read asks this callback for room; it logs the bytes asked and how many dialogs were
    // already shown, so a count of one proves the question came first.
    TKeptDataRoomScope room([&](uint64_t Bytes) {
      asked.push_back(Bytes);
      questionsBeforeRoom = scope.Dialogs.Records().size();
      return c.Fits;
    });
    test::TLiveProbe live;
    TVariantArgs args{Variant(file), Variant("before")};
    EXPECT_EQ(live.Call("LoadDataFromFile", args), c.Result);
    // A refused read asks no room; an agreed read of the 3000-byte file asks 4004 bytes whether or
    // not it fits.
    EXPECT_EQ(asked, c.Asked);
    if (!asked.empty()) {
      EXPECT_EQ(questionsBeforeRoom, 1u);
    }
    // Only a read that fits replaces "before" with the file's bytes.
    EXPECT_EQ(args[1].ToText(), c.Fits ? std::string(3000, 'z') : "before");
    EXPECT_EQ(scope.Shown(), std::vector<std::string>{Text("AXRecImp_MSG_LoadFile", "FileName", file)});
    // The refusal for lack of room names the file as given and states no size; every other case
    // leaves LastError empty.
    EXPECT_EQ(live.Probe->GetLastErrorMessage(),
              c.Yes && !c.Fits ? "The file " + file + " does not fit the room left for the data of live objects" : "");
  }
}

struct TDirCase {
  const char* Name;
  const char* Dir;  // below the test folder
  std::vector<bool> Answers;
  const char* Result;
  bool Exists;
  // The system refuses the folder, so an error box appears and LastError carries the system's
  // code.
  bool SystemError;
};

TEST(FileMethods, CreateDirectoryOnlyAfterYes) {
  // An existing folder, with or without a trailing "/", gives True with no question; a missing one
  // is asked once and then made with all its parents; a no makes nothing and sets no error; a
  // folder below a plain file fails after the yes.
  const std::vector<TDirCase> cases = {
      {"existing folder, no question", "", {}, "True", true, false},
      {"existing folder with a trailing delimiter", "/", {}, "True", true, false},
      {"missing parents made after yes", "/a/b/c", {true}, "True", true, false},
      {"refused: nothing made, no error", "/a/b/c", {false}, "False", false, false},
      {"below a file: the system's error", "/file/sub", {true}, "False", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    test::TTempDir dir;
    // A plain file named "file", so "/file/sub" can never become a folder.
    test::WriteFile(dir / "file", "x");
    const std::string folder = dir.Path() + c.Dir;
    test::TScriptedScope scope;
    scope.Questions(c.Answers);
    if (c.SystemError) scope.Dialogs.Answer({test::TDialogKind::ThemedMsgBox, Text("MAIN_ERR_ERRORDIALOGCAPTION"), mrOk});
    test::TLiveProbe live;
    TVariantArgs args{Variant(folder)};
    EXPECT_EQ(live.Call("CreateDirectory", args), c.Result);
    EXPECT_EQ(std::filesystem::is_directory(folder), c.Exists);
    if (!c.Answers.empty()) {
      EXPECT_EQ(scope.Shown().at(0), Text("AXRecImp_MSG_CreateDirectory", "DirName", folder));
    }
    if (c.SystemError) {
      // A system error reads as eight uppercase hex digits, a colon, a blank and a message.
      EXPECT_TRUE(std::regex_match(live.Probe->GetLastErrorMessage(), std::regex("[0-9A-F]{8}: .+")))
          << live.Probe->GetLastErrorMessage();
    } else {
      EXPECT_EQ(live.Probe->GetLastErrorMessage(), "");
    }
    // A refused case must not have made even the first missing parent, "a".
    if (std::string(c.Name).rfind("refused", 0) == 0) {
      EXPECT_FALSE(Exists(dir / "a"));
    }
  }
}

TEST(FileMethods, ChooseDirectoryStartsAtTheDeepestExistingFolderAndWritesTheChoiceBack) {
  test::TTempDir dir;
  std::filesystem::create_directories(dir / "have");
  {
    test::TScriptedScope scope;
    scope.Dialogs.Answer({test::TDialogKind::SelectDirectory, "Куда сохранить?", mrOk, true, dir / "%HOME%"});
    test::TLiveProbe live;
    TVariantArgs args{Variant("Куда сохранить?"), Variant(dir / "have/missing/deeper")};
    EXPECT_EQ(live.Call("choosedirectory", args), "True");
    ASSERT_EQ(scope.Dialogs.Records().size(), 1u);
    // have/missing/deeper is cut back to have, the deepest part that exists on disk.
    EXPECT_EQ(scope.Dialogs.Records()[0].Preset, dir / "have");
    // The choice comes back exactly as chosen: nothing in it is expanded.
    EXPECT_EQ(args[1].ToText(), dir / "%HOME%");
  }
  {
    test::TScriptedScope scope;
    // A cancelled dialog gives False; with an empty name the dialog starts from an empty preset
    // and the second argument stays empty.
    scope.Dialogs.Answer({test::TDialogKind::SelectDirectory, "", mrCancel, false});
    test::TLiveProbe live;
    TVariantArgs args{Variant("c"), Variant("")};
    EXPECT_EQ(live.Call("ChooseDirectory", args), "False");
    EXPECT_EQ(scope.Dialogs.Records()[0].Preset, "");
    EXPECT_EQ(args[1].ToText(), "");
  }
}

// A page's relative names lie in the user's key folder (under a data home of the test's
// own), never in the program's working folder (a folder of the test's own too).
class KeyFolderNames : public ::testing::Test {
 protected:
  // Points XDG_DATA_HOME at the fixture's data folder and makes the fixture's work folder the
  // working folder, so a name taken against the working folder would show up there.
  void SetUp() override {
    // The old value is kept only when the variable is set, so TearDown can unset it otherwise.
    if (const char* old = std::getenv("XDG_DATA_HOME")) OldDataHome = old;
    setenv("XDG_DATA_HOME", (Dir / "data").c_str(), 1);
    // The key folder as the methods are expected to find it below the redirected data home.
    Keys = Dir / "data/ZIVAD/Korvel/TempKeys";
    std::filesystem::create_directories(Keys);
    std::filesystem::create_directories(Dir / "work");
    std::filesystem::create_directories(Dir / "elsewhere");
    OldWork = std::filesystem::current_path();
    std::filesystem::current_path(Dir / "work");
  }
  // Restores the working folder and the data home; a variable that was unset is unset again rather
  // than left empty.
  void TearDown() override {
    std::filesystem::current_path(OldWork);
    if (OldDataHome)
      setenv("XDG_DATA_HOME", OldDataHome->c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
  }
  // Everything below the working folder.
  std::vector<std::string> WorkEntries() const {
    std::vector<std::string> entries;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Dir / "work")) entries.push_back(e.path());
    return entries;
  }

  test::TTempDir Dir;
  std::string Keys;
  std::optional<std::string> OldDataHome;
  std::filesystem::path OldWork;
};

struct TKeyFolderCase {
  const char* Name;
  const char* Method;
  std::string Arg;     // "<elsewhere>" stands for the test's folder outside the key folder
  std::vector<bool> Answers;
  // (text ID, the full name it shows: "<keys>", "<elsewhere>" or "<data>" in front)
  std::vector<std::pair<const char*, std::string>> Questions;
  const char* Result;
  std::string Made;    // the file or folder there afterwards ("" none); its file holds "payload"
};

TEST_F(KeyFolderNames, RelativeNamesLieInTheKeyFolderAndEveryQuestionShowsTheFullName) {
  // Relative names go below the key folder, absolute names stay as given but are still asked
  // about; ".." is resolved by name even through folders that do not exist, while "link" is
  // followed to the folder it points to, and the question always shows where the name leads. "./"
  // names the key folder itself, which exists, so nothing is asked.
  const std::vector<TKeyFolderCase> cases = {
      {"folder made in the key folder", "CreateDirectory", "bank/ca", {true},
       {{"AXRecImp_MSG_CreateDirectory", "<keys>/bank/ca"}}, "True", "<keys>/bank/ca"},
      {"folder refused: nothing made", "CreateDirectory", "bank/ca", {false},
       {{"AXRecImp_MSG_CreateDirectory", "<keys>/bank/ca"}}, "False", ""},
      {"the key folder itself exists: no question", "CreateDirectory", "./", {}, {}, "True", "<keys>"},
      {"file saved with its folder", "SaveDataToFile", "ivan/note.txt", {true, true},
       {{"AXRecImp_MSG_SaveFile", "<keys>/ivan/note.txt"}, {"AXRecImp_MSG_CreateDirectory", "<keys>/ivan"}},
       "True", "<keys>/ivan/note.txt"},
      {"save refused: nothing written", "SaveDataToFile", "ivan/note.txt", {false},
       {{"AXRecImp_MSG_SaveFile", "<keys>/ivan/note.txt"}}, "False", ""},
      {"folder of the file refused: nothing written", "SaveDataToFile", "ivan/note.txt", {true, false},
       {{"AXRecImp_MSG_SaveFile", "<keys>/ivan/note.txt"}, {"AXRecImp_MSG_CreateDirectory", "<keys>/ivan"}},
       "False", ""},
      {"program file named with its full name", "SaveDataToFile", "run.exe", {true, true},
       {{"AXRecImp_MSG_ExecsFile", "<keys>/run.exe"}, {"AXRecImp_MSG_SaveFile", "<keys>/run.exe"}}, "True",
       "<keys>/run.exe"},
      {"\"..\" shown where it leads", "SaveDataToFile", "../outside.txt", {true},
       {{"AXRecImp_MSG_SaveFile", "<data>/ZIVAD/Korvel/outside.txt"}}, "True", "<data>/ZIVAD/Korvel/outside.txt"},
      {"\"..\" below missing folders taken out", "SaveDataToFile", "new/deep/../../../outside.txt", {true},
       {{"AXRecImp_MSG_SaveFile", "<data>/ZIVAD/Korvel/outside.txt"}}, "True", "<data>/ZIVAD/Korvel/outside.txt"},
      {"\"..\" below a missing folder back into a link", "SaveDataToFile", "new/./../link/x.txt", {true},
       {{"AXRecImp_MSG_SaveFile", "<elsewhere>/x.txt"}}, "True", "<elsewhere>/x.txt"},
      {"folder named with \".\" and \"..\" below missing folders", "CreateDirectory", "bank/new/./deeper/..",
       {true}, {{"AXRecImp_MSG_CreateDirectory", "<keys>/bank/new"}}, "True", "<keys>/bank/new"},
      {"a link shown where it leads", "SaveDataToFile", "link/x.txt", {true},
       {{"AXRecImp_MSG_SaveFile", "<elsewhere>/x.txt"}}, "True", "<elsewhere>/x.txt"},
      {"absolute name with consent", "SaveDataToFile", "<elsewhere>/abs.txt", {true},
       {{"AXRecImp_MSG_SaveFile", "<elsewhere>/abs.txt"}}, "True", "<elsewhere>/abs.txt"},
      {"absolute name refused", "SaveDataToFile", "<elsewhere>/abs.txt", {false},
       {{"AXRecImp_MSG_SaveFile", "<elsewhere>/abs.txt"}}, "False", ""},
      {"file read from the key folder", "LoadDataFromFile", "bank/in.txt", {true},
       {{"AXRecImp_MSG_LoadFile", "<keys>/bank/in.txt"}}, "True", ""},
      {"read refused", "LoadDataFromFile", "bank/in.txt", {false}, {{"AXRecImp_MSG_LoadFile", "<keys>/bank/in.txt"}},
       "False", ""},
      {"absolute file read with consent", "LoadDataFromFile", "<elsewhere>/in.txt", {true},
       {{"AXRecImp_MSG_LoadFile", "<elsewhere>/in.txt"}}, "True", ""},
  };
  // Replaces a leading "<keys>", "<elsewhere>" or "<data>" with the real folder; a marker anywhere
  // else is left alone.
  const auto expand = [&](std::string text) {
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"<keys>", Keys},
                                      {"<elsewhere>", Dir / "elsewhere"},
                                      {"<data>", Dir / "data"}})
      if (text.rfind(mark, 0) == 0) text.replace(0, mark.size(), value);
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case starts from the same disk: a fresh key folder holding "link" to elsewhere, and
    // in.txt files with different contents in the key folder, elsewhere and the working folder, so
    // the text read shows which one was taken.
    std::filesystem::remove_all(Keys);
    std::filesystem::remove_all(Dir / "elsewhere");
    std::filesystem::remove(Dir / "data/ZIVAD/Korvel/outside.txt");
    std::filesystem::create_directories(Keys);
    std::filesystem::create_directories(Dir / "elsewhere");
    std::filesystem::create_directory_symlink(Dir / "elsewhere", Keys + "/link");
    // The same names in the working folder, which the methods must not take.
    std::filesystem::create_directories(Keys + "/bank");
    std::filesystem::create_directories(Dir / "work/bank");
    test::WriteFile(Keys + "/bank/in.txt", "in the key folder");
    test::WriteFile(Dir / "elsewhere/in.txt", "elsewhere");
    test::WriteFile(Dir / "work/bank/in.txt", "in the working folder");
    // A snapshot of the working folder, which no case may change.
    const std::vector<std::string> workBefore = WorkEntries();

    test::TScriptedScope scope;
    scope.Questions(c.Answers);
    std::vector<std::string> expected;
    // The folder question fills DirName, the file questions FileName.
    for (const auto& [id, name] : c.Questions)
      expected.push_back(Text(id, id == std::string("AXRecImp_MSG_CreateDirectory") ? "DirName" : "FileName",
                              expand(name)));
    test::TLiveProbe live;
    TVariantArgs args{Variant(expand(c.Arg)), Variant("payload")};
    EXPECT_EQ(live.Call(c.Method, args), c.Result);
    EXPECT_EQ(scope.Shown(), expected);
    // None of these calls, agreed or refused, leaves an error.
    EXPECT_EQ(live.Probe->GetLastErrorMessage(), "");
    EXPECT_EQ(WorkEntries(), workBefore);
    const std::string method = c.Method;
    const std::string made = expand(c.Made);
    if (!made.empty() && method == "SaveDataToFile") {
      EXPECT_EQ(test::ReadFile(made), "payload");
    }
    if (!made.empty() && method == "CreateDirectory") {
      EXPECT_TRUE(std::filesystem::is_directory(made));
    }
    if (method == "LoadDataFromFile") {
      // A marked argument is read from where it points, a plain one from the key folder; the
      // second argument gets that text only on True and keeps "payload" otherwise.
      const std::string read = test::ReadFile(expand(c.Arg[0] == '<' ? c.Arg : "<keys>/" + c.Arg));
      EXPECT_EQ(args[1].ToText(), *c.Result == 'T' ? read : "payload");
    }
    if (made.empty() && method != "LoadDataFromFile") {
      // A refusal leaves the disk as it was.
      EXPECT_FALSE(Exists(Keys + "/bank/ca"));
      EXPECT_FALSE(Exists(Keys + "/ivan"));
      EXPECT_FALSE(Exists(Dir / "elsewhere/abs.txt"));
    }
  }
}

// Every entry below a folder, files and folders.
std::vector<std::string> Entries(const std::string& Folder) {
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::recursive_directory_iterator(Folder)) entries.push_back(e.path());
  // Sorted, so two listings compare equal whatever order the directory walk gives.
  std::sort(entries.begin(), entries.end());
  return entries;
}

TEST_F(KeyFolderNames, NamesWithControlOrDirectionCharactersAreRefusedBeforeAnyQuestion) {
  const std::string breaks(40, '\n');
  std::string breaksShown;
  for (int i = 0; i < 40; ++i) breaksShown += "\\u000A";
  const struct {
    const char* Name;
    std::string FileName, Shown;
  } names[] = {
      {"tab", "a\tb.txt", "a\\u0009b.txt"},
      {"carriage return", "ivan/a\r.txt", "ivan/a\\u000D.txt"},
      {"line break", "ivan\n/a.txt", "ivan\\u000A/a.txt"},
      {"escape", "\x1b[2Ja.txt", "\\u001B[2Ja.txt"},
      {"delete", "a\x7f.txt", "a\\u007F.txt"},
      {"C1 next line", "a\u0085b.txt", "a\\u0085b.txt"},
      {"C1 control", "a\u009B.txt", "a\\u009B.txt"},
      {"Arabic letter mark", "a\u061C.txt", "a\\u061C.txt"},
      {"left-to-right mark", "a\u200E.txt", "a\\u200E.txt"},
      {"right-to-left mark", "a\u200F.txt", "a\\u200F.txt"},
      {"left-to-right embedding", "\u202Aa.txt", "\\u202Aa.txt"},
      {"right-to-left override", "report\u202Etxt.exe", "report\\u202Etxt.exe"},
      {"left-to-right isolate", "a\u2066b\u2069.txt", "a\\u2066b\\u2069.txt"},
      {"line separator", "a\u2028b.txt", "a\\u2028b.txt"},
      {"paragraph separator", "a\u2029b.txt", "a\\u2029b.txt"},
      {"no UTF-8", "a\xff.txt", "a\\xFF.txt"},
      {"overlong slash", "a\xc0\xaf.txt", "a\\xC0\\xAF.txt"},
      {"encoded surrogate", "a\xed\xa0\x80.txt", "a\\xED\\xA0\\x80.txt"},
      {"forty line breaks and a way out", "report.pdf" + breaks + "/../../../../../landed-outside.txt",
       "report.pdf" + breaksShown + "/../../../../../landed-outside.txt"},
  };
  std::filesystem::create_directories(Keys + "/ivan");
  const std::vector<std::string> keysBefore = Entries(Keys);
  const std::vector<std::string> dataBefore = Entries(Dir / "data");
  for (const auto& n : names) {
    // ChooseDirectory takes the caption first and the name second, so there the bad name goes in
    // the second argument.
    for (const char* method : {"SaveDataToFile", "LoadDataFromFile", "CreateDirectory", "ChooseDirectory"}) {
      SCOPED_TRACE(std::string(n.Name) + ", " + method);
      test::TScriptedScope scope;
      test::TLiveProbe live;
      const bool folderDialog = std::string(method) == "ChooseDirectory";
      TVariantArgs args{folderDialog ? Variant("Caption") : Variant(n.FileName),
                        folderDialog ? Variant(n.FileName) : Variant("payload")};
      EXPECT_EQ(live.Call(method, args), "False");
      EXPECT_TRUE(scope.Dialogs.Records().empty());
      EXPECT_EQ(live.Probe->GetLastErrorMessage(), "Wrong FileName! (" + n.Shown + ")");
    }
  }
  EXPECT_EQ(Entries(Keys), keysBefore);
  EXPECT_EQ(Entries(Dir / "data"), dataBefore);
  EXPECT_EQ(WorkEntries(), std::vector<std::string>{});
}

TEST_F(KeyFolderNames, NamesInAnyScriptWithBlanksJoinersAndLongPartsAreAskedAndWritten) {
  const std::string longPart = std::string(251, 'x') + ".txt";  // 255 bytes, the most a part may have
  // "ж" is two bytes in UTF-8, so the loop stops at 125 letters, 250 bytes.
  std::string cyrillicPart;
  while (cyrillicPart.size() < 250) cyrillicPart += "ж";
  cyrillicPart += ".txt";  // 254 bytes
  const std::string names[] = {"Иван Петров/отчёт за май.txt", "a\u200Cb.txt", "ab\u200D.txt",
                               "ivan/" + longPart, "ivan/" + cyrillicPart, "  inner  blanks .txt"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(Keys);
    std::filesystem::create_directories(Keys);
    test::TScriptedScope scope;
    // A name with a folder part also asks to make that folder, so it needs a second yes.
    const bool newFolder = name.find('/') != std::string::npos;
    scope.Questions(newFolder ? std::vector<bool>{true, true} : std::vector<bool>{true});
    test::TLiveProbe live;
    TVariantArgs args{Variant(name), Variant("payload")};
    EXPECT_EQ(live.Call("SaveDataToFile", args), "True");
    ASSERT_FALSE(scope.Shown().empty());
    // The joiners show nothing: the question writes them out.
    EXPECT_EQ(scope.Shown()[0],
              Text("AXRecImp_MSG_SaveFile", "FileName", TSystemParentObject::VisibleFileName(Keys + "/" + name)));
    EXPECT_EQ(test::ReadFile(Keys + "/" + name), "payload");
    EXPECT_EQ(live.Probe->GetLastErrorMessage(), "");
  }
}

TEST_F(KeyFolderNames, ALongNameOutsideTheKeyFolderIsShownWhole) {
  // A name that begins like the key folder and ends like a key file, with the way out of the
  // key folder in between: the question shows every part of it, resolved.
  std::string middle;
  // Twelve parts of forty letters, "a" through "l", each behind a slash: 492 characters between
  // the part that looks like the key folder and the file name.
  for (int i = 0; i < 12; ++i) middle += "/" + std::string(40, 'a' + i);
  const std::string name = Dir / "elsewhere" + Keys + middle + "/ivan/keys/ivan.cer";
  // Traced: ivan/keys/.. is ivan, the next ".." is the key folder, the third leaves it for
  // data/ZIVAD/Korvel, where the twelve parts and ivan.cer follow.
  const std::string relative = "ivan/keys/../../.." + std::string(middle) + "/ivan.cer";
  for (const auto& [given, shown] : std::vector<std::pair<std::string, std::string>>{
           {name, name}, {relative, Dir / "data/ZIVAD/Korvel" + middle + "/ivan.cer"}}) {
    SCOPED_TRACE(given);
    test::TScriptedScope scope;
    scope.Questions({false});
    test::TLiveProbe live;
    TVariantArgs args{Variant(given), Variant("payload")};
    EXPECT_EQ(live.Call("SaveDataToFile", args), "False");
    EXPECT_EQ(scope.Shown(), std::vector<std::string>{Text("AXRecImp_MSG_SaveFile", "FileName", shown)});
    // The full name appears between quotes, so the question shows it whole.
    EXPECT_NE(scope.Shown()[0].find("\"" + shown + "\""), std::string::npos);
  }
}

// Before the user's answer a page learns nothing of where its name leads: a missing file is
// named as the page gave it, not with the full name it stands for.
TEST_F(KeyFolderNames, AMissingFileIsNamedAsThePageGaveIt) {
  std::filesystem::create_directories(Dir / "work/bank");
  // A file at bank/new.req in the working folder, which the read must not find.
  test::WriteFile(Dir / "work/bank/new.req", "in the working folder");
  // The second name holds ".." parts; the error still shows it unresolved, as given.
  for (const std::string& given : {std::string("bank/new.req"), std::string("link/../../missing.req")}) {
    SCOPED_TRACE(given);
    test::TScriptedScope scope;
    scope.Dialogs.Answer({test::TDialogKind::ThemedMsgBox, Text("MAIN_ERR_ERRORDIALOGCAPTION"), mrOk});
    test::TLiveProbe live;
    TVariantArgs args{Variant(given), Variant("before")};
    EXPECT_EQ(live.Call("LoadDataFromFile", args), "False");
    EXPECT_EQ(live.Probe->GetLastErrorMessage(), Text("MAIN_ERR_FileNotExists", "FileName", given));
    EXPECT_EQ(args[1].ToText(), "before");
  }
}

// A False answer of a file or folder method leaves in LastError its own reason or nothing,
// never the error of an earlier call; a True answer leaves LastError as it was.
TEST_F(KeyFolderNames, LastErrorSpeaksOfTheLastFileCallAlone) {
  // Nobody answers nothing, Yes and No answer the question, Cancel closes the folder dialog,
  // Headless swaps in the back end without dialogs.
  enum TUser { Nobody, Yes, No, Cancel, Headless };
  const std::string earlier = "Wrong FileName! (a\\u0009b.txt)";
  const struct {
    const char* Name;
    const char* Method;
    std::string Arg;
    TUser User;
    const char* Result;
    std::string LastError;  // "<earlier>": the earlier call's error
  } cases[] = {
      {"refused: a blank name", "SaveDataToFile", "   ", Nobody, "False", "Not specified file name."},
      {"refused: a missing file", "LoadDataFromFile", "ivan/none.txt", Nobody, "False",
       Text("MAIN_ERR_FileNotExists", "FileName", "ivan/none.txt")},
      {"declined: save", "SaveDataToFile", "ivan/keys/plain-name.txt", No, "False", ""},
      {"declined: read", "LoadDataFromFile", "ivan/in.txt", No, "False", ""},
      {"declined: new folder", "CreateDirectory", "ivan/new", No, "False", ""},
      {"cancelled: folder dialog", "ChooseDirectory", "ivan", Cancel, "False", ""},
      {"headless: save", "SaveDataToFile", "ivan/plain-name.txt", Headless, "False", ""},
      {"headless: read", "LoadDataFromFile", "ivan/in.txt", Headless, "False", ""},
      {"headless: folder dialog", "ChooseDirectory", "ivan", Headless, "False", ""},
      {"answered True: read", "LoadDataFromFile", "ivan/in.txt", Yes, "True", "<earlier>"},
      {"answered True: save", "SaveDataToFile", "ivan/out.txt", Yes, "True", "<earlier>"},
      {"answered True: existing folder", "CreateDirectory", "ivan", Nobody, "True", "<earlier>"},
  };
  std::filesystem::create_directories(Keys + "/ivan");
  test::WriteFile(Keys + "/ivan/in.txt", "in");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    test::TScriptedScope scope;
    test::TLiveProbe live;
    // Each case first makes a call fail on a tab in the name, leaving a known earlier error.
    TVariantArgs first{Variant("a\tb.txt"), Variant("payload")};
    ASSERT_EQ(live.Call("SaveDataToFile", first), "False");
    ASSERT_EQ(live.Probe->GetLastErrorMessage(), earlier);

    TNoGuiDialogs noGui;
    // With TNoGuiDialogs as back end no question can be shown, and the call returns False without
    // an error.
    if (c.User == Headless) SetDialogBackend(&noGui);
    if (c.User == Yes || c.User == No) scope.Questions({c.User == Yes});
    if (c.User == Cancel) scope.Dialogs.Answer({test::TDialogKind::SelectDirectory, "", mrCancel, false});
    // Of these cases only the missing-file read shows an error box, which then needs an OK.
    if (c.Result == std::string("False") && c.Method == std::string("LoadDataFromFile") && c.User == Nobody)
      scope.Dialogs.Answer({test::TDialogKind::ThemedMsgBox, Text("MAIN_ERR_ERRORDIALOGCAPTION"), mrOk});
    const bool folderDialog = c.Method == std::string("ChooseDirectory");
    TVariantArgs args{folderDialog ? Variant("Caption") : Variant(c.Arg),
                      folderDialog ? Variant(c.Arg) : Variant("payload")};
    EXPECT_EQ(live.Call(c.Method, args), c.Result);
    // The scripted back end goes back before noGui leaves scope at the end of the iteration.
    SetDialogBackend(&scope.Dialogs);
    // True keeps the earlier error; False replaces it with its own reason or clears it.
    EXPECT_EQ(live.Probe->GetLastErrorMessage(), c.LastError == "<earlier>" ? earlier : c.LastError);
  }
}

// Characters that show nothing stay in a name, which works with them, but every question and
// error text writes them out, so that "a<ZWSP>/..<ZWSP>/b.txt" cannot pass for "b.txt".
TEST_F(KeyFolderNames, InvisibleCharactersAreWrittenOutInQuestionsAndErrors) {
  const struct {
    const char* Name;
    std::string Char, Shown;
  } kinds[] = {
      {"soft hyphen", "\u00AD", "\\u00AD"},
      {"combining grapheme joiner", "\u034F", "\\u034F"},
      {"Hangul choseong filler", "\u115F", "\\u115F"},
      {"Khmer inherent vowel", "\u17B4", "\\u17B4"},
      {"Mongolian vowel separator", "\u180E", "\\u180E"},
      {"zero width space", "\u200B", "\\u200B"},
      {"zero width non-joiner", "\u200C", "\\u200C"},
      {"zero width joiner", "\u200D", "\\u200D"},
      {"word joiner", "\u2060", "\\u2060"},
      {"invisible plus", "\u2064", "\\u2064"},
      {"reserved U+2065", "\xE2\x81\xA5", "\\u2065"},
      {"nominal digit shapes", "\u206F", "\\u206F"},
      {"Hangul filler", "\u3164", "\\u3164"},
      {"variation selector 16", "\uFE0F", "\\uFE0F"},
      {"byte order mark", "\uFEFF", "\\uFEFF"},
      {"halfwidth Hangul filler", "\uFFA0", "\\uFFA0"},
      {"reserved U+FFF0", "\xEF\xBF\xB0", "\\uFFF0"},
      {"shorthand format overlap", "\U0001BCA0", "\\uD82F\\uDCA0"},
      {"musical begin beam", "\U0001D173", "\\uD834\\uDD73"},
      {"language tag", "\U000E0001", "\\uDB40\\uDC01"},
      {"variation selector 17", "\U000E0100", "\\uDB40\\uDD00"},
      {"last reserved tag plane point", "\xF3\xA0\xBF\xBF", "\\uDB43\\uDFFF"},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.Name);
    std::filesystem::remove_all(Keys);
    std::filesystem::create_directories(Keys);
    // ".." followed by an invisible character is an ordinary folder name, so the file goes to
    // a<char>/..<char>/b.txt below the key folder, never to b.txt there.
    const std::string name = "a" + k.Char + "/.." + k.Char + "/b.txt";
    const std::string shown = "a" + k.Shown + "/.." + k.Shown + "/b.txt";
    {
      // The question shows the full name with the character written out; the file is made
      // under the name as given.
      test::TScriptedScope scope;
      scope.Questions({true, true});
      test::TLiveProbe live;
      TVariantArgs args{Variant(name), Variant("payload")};
      EXPECT_EQ(live.Call("SaveDataToFile", args), "True");
      // The folder question names the made folder with the character written out too.
      const std::string folder = Keys + "/a" + k.Shown + "/.." + k.Shown;
      EXPECT_EQ(scope.Shown(), (std::vector<std::string>{Text("AXRecImp_MSG_SaveFile", "FileName", Keys + "/" + shown),
                                                         Text("AXRecImp_MSG_CreateDirectory", "DirName", folder)}));
      EXPECT_EQ(test::ReadFile(Keys + "/" + name), "payload");
      EXPECT_FALSE(Exists(Keys + "/b.txt"));
    }
    {
      // The error of a missing file writes it out too.
      test::TScriptedScope scope;
      scope.Dialogs.Answer({test::TDialogKind::ThemedMsgBox, Text("MAIN_ERR_ERRORDIALOGCAPTION"), mrOk});
      test::TLiveProbe live;
      TVariantArgs args{Variant(name + ".missing"), Variant("before")};
      EXPECT_EQ(live.Call("LoadDataFromFile", args), "False");
      // The missing file is named relative, as given, with the character written out.
      EXPECT_EQ(live.Probe->GetLastErrorMessage(), Text("MAIN_ERR_FileNotExists", "FileName", shown + ".missing"));
    }
  }
  // Characters that show stay as they are, the blanks and hyphens that do not break too.
  EXPECT_EQ(TSystemParentObject::VisibleFileName("отчёт\u00A0май\u2011.txt"), "отчёт\u00A0май\u2011.txt");
}

TEST_F(KeyFolderNames, TheFolderDialogStartsInTheKeyFolderForARelativeName) {
  std::filesystem::create_directories(Keys + "/ivan");
  std::filesystem::create_directories(Dir / "work/ivan/keys");
  // Keys/ivan/keys is missing, so "ivan/keys" starts at Keys/ivan although work/ivan/keys exists;
  // "ivan" is Keys/ivan itself; an absolute name outside is cut back to elsewhere.
  for (const auto& [given, preset] : std::vector<std::pair<std::string, std::string>>{
           {"ivan/keys", Keys + "/ivan"}, {"ivan", Keys + "/ivan"}, {Dir / "elsewhere/x", Dir / "elsewhere"}}) {
    SCOPED_TRACE(given);
    test::TScriptedScope scope;
    scope.Dialogs.Answer({test::TDialogKind::SelectDirectory, "Где ключи?", mrOk, true, Keys + "/ivan"});
    test::TLiveProbe live;
    TVariantArgs args{Variant("Где ключи?"), Variant(given)};
    EXPECT_EQ(live.Call("ChooseDirectory", args), "True");
    ASSERT_EQ(scope.Dialogs.Records().size(), 1u);
    EXPECT_EQ(scope.Dialogs.Records()[0].Preset, preset);
    EXPECT_EQ(args[1].ToText(), Keys + "/ivan");
    // The chosen folder is recorded, so IsChosenFolder is true for it afterwards.
    EXPECT_TRUE(live.Probe->IsChosenFolder(Keys + "/ivan"));
  }
}

struct TNameCase {
  const char* Folder;
  std::string FileName;
  const char* Path;  // empty: rejected
};

// FileNameInFolder joins a single file name to a folder: "/chosen/" is not doubled and "/" gives
// "/doc.dat"; ".", "..", names such as "../outside", "sub/doc", "..\\outside" or "/etc/passwd",
// blank names, a zero byte and an empty folder are refused, the output is left alone and a "Wrong
// FileName!" error is set. "doc..sig" passes, since its dots sit inside one part.
TEST(FileMethods, APageGivenFileNameStaysInTheChosenFolder) {
  const std::vector<TNameCase> cases = {
      {"/chosen", "doc.sig", "/chosen/doc.sig"},
      {"/chosen/", "doc..sig", "/chosen/doc..sig"},
      {"/", "doc.dat", "/doc.dat"},
      {"/chosen", "..", ""},
      {"/chosen", ".", ""},
      {"/chosen", "../outside", ""},
      {"/chosen", "sub/doc", ""},
      {"/chosen", "..\\outside", ""},
      {"/chosen", "/etc/passwd", ""},
      {"/chosen", "", ""},
      {"/chosen", "   ", ""},
      {"/chosen", std::string("doc\0/../x", 9), ""},
      {"", "doc.sig", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.FileName);
    TSystemParentObject o(nullptr);
    std::string path = "unchanged";
    const bool ok = o.FileNameInFolder(c.Folder, c.FileName, path);
    EXPECT_EQ(ok, *c.Path != '\0');
    EXPECT_EQ(path, ok ? c.Path : "unchanged");
    // Invisible characters are written out: "doc\0/../x" reads "doc\u0000/../x".
    EXPECT_EQ(o.GetLastErrorMessage(), ok ? "" : "Wrong FileName! (" + TSystemParentObject::VisibleFileName(c.FileName) + ")");
  }
  EXPECT_EQ(TSystemParentObject::VisibleFileName(std::string("doc\0/../x", 9)), "doc\\u0000/../x");
  // A file name as given is only trimmed, never expanded.
  EXPECT_EQ(TSystemParentObject::TrimFileName(" \t%HOME%/$USER.txt\r\n"), "%HOME%/$USER.txt");
}

// The Base64 salt set through the write-only property serves exactly one SealResult: the first
// sealing spends it, the next seals without it, and an empty result is left empty without spending
// it.
TEST(FileMethods, TheSaltServesOneSealing) {
  test::TLiveProbe live;
  live.D.SetProperty("Salt", Variant(EncodeMimeString("salt")));
  EXPECT_EQ(live.Probe->GetLastErrorMessage(), "");
  // Write-only: reading gives nothing away.
  Variant read;
  live.D.GetProperty("salt", read);
  EXPECT_EQ(read.ToText(), "");
  std::string empty;
  live.Probe->SealResult(empty);  // an empty result stays empty and leaves the salt
  EXPECT_EQ(empty, "");
  std::string first = "login", second = "password";
  live.Probe->SealResult(first);
  live.Probe->SealResult(second);
  // The salt travels in clear in front of the marker byte 1; the second sealing had none.
  EXPECT_EQ(DecodeMimeString(first).substr(0, 5), std::string("salt\x01"));
  EXPECT_EQ(DecodeMimeString(second).substr(0, 1), std::string("\x01"));
  // SealText on the same text and Base64 salt, or an empty one, gives the same output as the
  // sealing.
  EXPECT_EQ(first, SealText("login", EncodeMimeString("salt")));
  EXPECT_EQ(second, SealText("password", ""));

  // A salt that is no Base64 fails the sealing and is used up all the same.
  live.D.SetProperty("Salt", Variant("not*base64"));
  std::string text = "secret";
  EXPECT_ANY_THROW(live.Probe->SealResult(text));
  EXPECT_EQ(text, "secret");
  EXPECT_EQ(live.Probe->TakeSalt(), "");
}

}  // namespace
}  // namespace korvel
