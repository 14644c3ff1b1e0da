// The tools object through the plug-in dispatcher, as a page drives it: its name tables,
// conversions, the files and folders the user chose, dialogs answered by the scripted back
// end, amounts in words, printing through a real process, Caps Lock and the clipboard.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "ToolsTestUtil.h"
#include "support/PropertyReplyTestUtil.h"
#include "platform/Paths.h"
#include "common/Qn_MimeCode.h"
#include "common/SumInWords.h"
#include "objects/Localize.h"
#include "objects/SumToTextRusEng.h"

namespace korvel::test {
namespace {

// Builds the leading part of a wrapped failure in LastError: the method, the step that threw and
// the exception class. For example, ErrorText("UnMime", "DecodeMimeWideToWide",
// "EBase64DecodingException") gives "Exec
// TToolsExecutor.UnMime\r\nDecodeMimeWideToWide\r\nException(EBase64DecodingException): \r\n".
// Callers compare only this prefix, because the decoder's own message follows it.
std::string ErrorText(const std::string& Method, const std::string& Context, const std::string& ExceptionClass) {
  return "Exec TToolsExecutor." + Method + "\r\n" + Context + "\r\nException(" + ExceptionClass + "): \r\n";
}

// The class is found by the lowercase ID but keeps "VEDadiz" as its ObjectID. Its own method and
// property names must match the lists below entry for entry and in order, so adding, dropping or
// reordering a table entry fails this test.
TEST(ToolsExecutor, RegisteredWithTheMethodAndPropertyTablesInOrder) {
  const TParentObjectClass* cls = FindObjectClassByID("vedadiz");
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(cls->ObjectID, "VEDadiz");
  const TClassInfo& info = TToolsExecutor::StaticClassInfo();
  // Compared by address: the registered class must point at the one static class-info object, not
  // at an equal copy.
  EXPECT_EQ(cls->ClassInfo, &info);
  const std::vector<std::string> methods = {
      "SumToText", "SumToText2", "FileSize", "Mime", "UnMime", "UnMimeToInteger", "UnMimeToHexStr", "MimeUnicode",
      "UnMimeUnicode", "QnMime", "QnUnMime", "SaveSignToFiles", "ReadMimeFileData", "WriteMimeFileData",
      "SelectDirectory", "SelectFile", "ShowInputTextDialog", "LocalIPMACList", "AuthorizeData", "CalcCRCSumm",
      "GetSystemName", "GetSystemID", "GetSystemIDSimple", "GetSystemInfo", "XMLHexDecode", "XMLHexEncode",
      "RequestLoginPassword", "RequestPin", "ChangeLoginPassword", "KeyPressed", "AntifrodInfo", "AntivirusInfo",
      "FirewallInfo", "SystemAutoUpdateOn", "AvailableWinUpdatesNum", "WinUpdateInstalled", "IsRemoteSession",
      "DriveType", "FileExist", "ListFiles", "ListFilesEx", "ListDirectories", "ListDirectoriesEx", "IsDirEmpty",
      "FindElement", "SelectDirectoryOnRemovableDriveOnly", "SelectDirectoryChooseNonEmptyOnly",
      "GetDriversListByType", "ShellPrint", "SafeLogin", "SafePassword"};
  std::vector<std::string> own;
  // OwnMethods yields only what this class declares; inherited members are covered by the
  // InheritsFrom check at the end.
  for (const auto& m : info.OwnMethods()) own.push_back(m.Name);
  EXPECT_EQ(own, methods);
  const std::vector<std::string> properties = {
      "LastFileName", "CurrentData", "LastChooseDir", "InputTextData", "QnVKXMLConfig", "CurrencyDownloadMask", "Data",
      "DialogsXMLConfig", "DownloadCurrency", "Language", "LocResFile", "ShowCurrencyErrorMessage", "Login",
      "Password", "LastError", "ClipBoardText"};
  std::vector<std::string> ownProps;
  for (const auto& p : info.OwnProperties()) ownProps.push_back(p.Name);
  // Checked before the full comparison so that an added or dropped property shows up as a plain
  // count mismatch.
  EXPECT_EQ(ownProps.size(), 16u);
  EXPECT_EQ(ownProps, properties);
  // The tools object sits on TSystemParentObject, whose file checks and VisibleFileName the later
  // tests rely on.
  EXPECT_TRUE(info.InheritsFrom(TSystemParentObject::StaticClassInfo()));
}

// Method names are written in mixed letter case to show that dispatch ignores case. Each case runs
// on a new TLiveTools, so one case's LastError cannot leak into the next.
TEST(ToolsExecutor, ConversionsByNameInAnyLetterCase) {
  struct TCase {
    const char* Method;
    TVariantArgs Args;
    std::string Reply;
    std::string Error;  // the start of the last error; empty: none
  };
  // "@@@" is not Base64, so every decoding method fails here. The expected LastError names the
  // decoding step that threw.
  const std::string invalid = "@@@";
  // Worked values: UnMimeToInteger of the bytes 01 02 reads them low byte first, 0x01 + 0x02 * 256
  // = 513. The five bytes FF FF FF FF 07 give -1, which matches the first four bytes read as a
  // signed 32-bit value. Empty input gives "0" with no error, and bad input gives "0" plus the
  // error. UnMimeToHexStr puts its second argument between bytes, and "" joins them. XMLHexDecode
  // turns "%%" into one percent sign.
  const TCase cases[] = {
      {"Mime", {"abc"}, "YWJj", ""},
      {"mime", {""}, "", ""},
      {"UNMIME", {"YWJj"}, "abc", ""},
      {"UnMime", {""}, "", ""},
      {"UnMime", {invalid}, "", ErrorText("UnMime", "DecodeMimeWideToWide", "EBase64DecodingException")},
      {"UnMimeToInteger", {EncodeMimeValue(std::string("\x01\x02", 2))}, "513", ""},
      {"UnMimeToInteger", {EncodeMimeValue(std::string("\xFF\xFF\xFF\xFF\x07", 5))}, "-1", ""},
      {"UnMimeToInteger", {""}, "0", ""},
      {"UnMimeToInteger", {invalid}, "0", ErrorText("UnMimeToInteger", "DecodeMimeUnicode", "EBase64DecodingException")},
      {"UnMimeToHexStr", {EncodeMimeValue("\x0A\xFF"), " "}, "0A FF", ""},
      {"UnMimeToHexStr", {EncodeMimeValue("\x0A\xFF"), ""}, "0AFF", ""},
      {"UnMimeToHexStr", {EncodeMimeValue("\x0A\xFF"), "::"}, "0A::FF", ""},
      {"UnMimeToHexStr", {invalid, " "}, "", ErrorText("UnMimeToHexStr", "DecodeMimeUnicode", "EBase64DecodingException")},
      {"MimeUnicode", {"ab"}, "YQBiAA==", ""},
      {"UnMimeUnicode", {"YQBiAA=="}, "ab", ""},
      {"UnMimeUnicode", {invalid}, "", ErrorText("UnMimeUnicode", "DecodeMimeUnicode", "EBase64DecodingException")},
      {"QnMime", {"я"}, EncodeMimeValue("\xEF\xBB\xBF\xD1\x8F"), ""},
      {"QnUnMime", {EncodeMimeValue("\xEF\xBB\xBF\xD1\x8F")}, "я", ""},
      {"QnUnMime", {invalid}, "", ErrorText("QnUnMime", "DecodeMimeZivadStringToString", "EBase64DecodingException")},
      {"XMLHexEncode", {"a<b"}, "a%3Cb", ""},
      {"XMLHexEncode", {"\"#$%&'<>\t"}, "%22%23%24%25%26%27%3C%3E%09", ""},
      {"XMLHexDecode", {"100%%"}, "100%", ""},
      {"XMLHexDecode", {"a%3Cb"}, "a<b", ""},
      {"CalcCRCSumm", {"a"}, "3267409894", ""},
      {"CalcCRCSumm", {"Привет"}, "2460109663", ""},
      {"CalcCRCSumm", {""}, "4294967295", ""},
  };
  for (const TCase& c : cases) {
    // The trace carries the method and its first argument, because several cases share one method.
    SCOPED_TRACE(std::string(c.Method) + " " + (c.Args.empty() ? "" : c.Args[0].ToText()));
    TLiveTools live;
    EXPECT_EQ(live.Call(c.Method, c.Args), c.Reply);
    // An empty expected error means LastError must stay fully empty. Otherwise only its leading
    // part is compared, since the decoder's message text follows.
    if (c.Error.empty())
      EXPECT_EQ(live.LastError(), "");
    else
      EXPECT_EQ(live.LastError().substr(0, c.Error.size()), c.Error);
  }
}

TEST(ToolsExecutor, UnknownNamesGoOnToTheFileMethodsAndEndInTheDialogTable) {
  TLiveTools live;
  TTempDir dir;
  {
    // "savedatatofile" reaches the file layer, which asks before writing.
    TScriptedScope scope;
    // The scripted back end answers the write question with no, so the file method returns "False"
    // and writes nothing.
    scope.Questions({false});
    EXPECT_EQ(live.Call("savedatatofile", {dir / "x.txt", "data"}), "False");
  }
  // The last table empties the result before it fails.
  EXPECT_EQ(live.Call("NoSuchMethod"), "");
  EXPECT_EQ(live.LastError(), "Exec TToolsExecutor.NoSuchMethod\r\nInvoke\r\nException(EQnObjectDispatcher): "
                              "\r\nUnknown method/property \"NoSuchMethod\"");
}

// The Caps Lock state comes from the brightness file of a "capslock" LED entry under a folder set
// by SetCapsLockLedFolder. Both "1" and "255" count as on; "0" and a missing entry count as off.
TEST(ToolsExecutor, KeyPressedReadsTheCapsLockLight) {
  TTempDir dir;
  struct TCase {
    const char* Name;
    int32_t Key;
    const char* Light;  // nullptr: no Caps Lock light
    std::string Reply;
    bool Error;
  };
  const TCase cases[] = {
      {"light on", 20, "1", "True", false},
      {"light on, full brightness", 20, "255", "True", false},
      {"light off", 20, "0", "False", false},
      {"no light", 20, nullptr, "False", false},
      {"enter key", 13, "1", "False", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case gets its own LED folder, named after the case, so a light written for an earlier
    // case cannot show through.
    const std::string leds = dir / c.Name;
    // A lit numlock entry is present in every case; it shows that only the capslock entry decides
    // the reply.
    std::filesystem::create_directories(leds + "/input3::numlock");
    WriteFile(leds + "/input3::numlock/brightness", "1\n");
    if (c.Light) {
      std::filesystem::create_directories(leds + "/input3::capslock");
      WriteFile(leds + "/input3::capslock/brightness", std::string(c.Light) + "\n");
    }
    // The folder is process-wide state. It is reset to "" after the loop so that later tests do
    // not read a temporary folder that has been deleted.
    SetCapsLockLedFolder(leds);
    TLiveTools live;
    EXPECT_EQ(live.Call("KeyPressed", {c.Key}), c.Reply);
    // Only the key other than 20 sets the misuse message. A missing light answers "False" with no
    // error.
    EXPECT_EQ(live.LastError(), c.Error ? "Некорректное использование функции KeyPressed!" : "");
  }
  SetCapsLockLedFolder("");
}

// A chosen folder with two files and one sub-folder holding one more file.
struct TTree {
  // Declared before Root because Root's initializer uses Dir, and members are initialized in
  // declaration order.
  TTempDir Dir;
  std::string Root = Dir / "chosen";
  TTree() {
    // The file sizes matter below: a.txt is 5 bytes, b.dat is 2 bytes and sub/c.txt is 3 bytes,
    // and FileSize and the listings are checked against them.
    std::filesystem::create_directories(Root + "/sub");
    std::filesystem::create_directories(Root + "/empty");
    WriteFile(Root + "/a.txt", "12345");
    WriteFile(Root + "/b.dat", "xy");
    WriteFile(Root + "/sub/c.txt", "abc");
    // A sibling of the chosen folder, used as a place that shares the temporary parent but must
    // still be refused.
    std::filesystem::create_directories(Dir / "outside");
    WriteFile(Dir / "outside/secret.txt", "secret");
  }
};

TEST(ToolsExecutor, FileQueriesAnswerInsideTheFolderTheUserChoseOnly) {
  TTree tree;
  TLiveTools live;
  {
    TScriptedScope scope;
    // The scripted answer gives the dialog kind, the caption, the modal result, whether it was
    // confirmed and the chosen path.
    scope.Dialogs.Answer({TDialogKind::SelectDirectory, "Pick", mrOk, true, tree.Root});
    EXPECT_EQ(live.Call("SelectDirectory", {"Pick", ""}), "True");
  }
  // LastChooseDir now holds the confirmed folder. Every later case is allowed or refused against
  // this root.
  EXPECT_EQ(live.Get("LastChooseDir"), tree.Root);
  const std::string r = tree.Root;
  // A refused request leaves LastError starting with this text. The loop checks that the prefix
  // appears exactly when a case is marked refused.
  const std::string wrong = "Wrong FileName! (";
  struct TCase {
    const char* Method;
    TVariantArgs Args;
    std::string Reply;
    bool Refused;
  };
  // Worked cases: a relative "a.txt" resolves inside the chosen folder. "/../outside" is refused
  // even though it starts inside. FileSize of "sub" with false gives 3, the size of its one file,
  // and with true gives -1. "*.dat" matches b.dat, so it gives 2. ListFiles lists only the
  // top-level files. A refused IsDirEmpty still answers "True", and a refused DriveType answers
  // "1".
  const TCase cases[] = {
      {"FileExist", {r + "/a.txt"}, "True", false},
      {"FileExist", {"a.txt"}, "True", false},
      {"FileExist", {r + "/sub"}, "False", false},
      {"FileExist", {r + "/missing"}, "False", false},
      {"FileExist", {tree.Dir / "outside/secret.txt"}, "False", true},
      {"FileExist", {r + "/../outside/secret.txt"}, "False", true},
      {"FileSize", {r + "/a.txt", false}, "5", false},
      {"FileSize", {r + "/*.dat", false}, "2", false},
      {"FileSize", {r + "/sub", false}, "3", false},
      {"FileSize", {r + "/sub", true}, "-1", false},
      {"FileSize", {r + "/missing", false}, "-1", false},
      {"FileSize", {tree.Dir / "outside/secret.txt", false}, "-1", true},
      {"ListFiles", {r}, r + "/a.txt\r\n" + r + "/b.dat\r\n", false},
      {"ListFilesEx", {r, "*.txt", false, true}, "a.txt\r\nc.txt\r\n", false},
      {"ListFiles", {tree.Dir / "outside"}, "", true},
      {"ListFiles", {"/"}, "", true},
      {"ListDirectories", {r}, r + "/empty\r\n" + r + "/sub\r\n", false},
      {"ListDirectoriesEx", {r, "s*", false, false}, "sub\r\n", false},
      {"ListDirectories", {tree.Dir.Path()}, "", true},
      {"IsDirEmpty", {r + "/empty"}, "True", false},
      {"IsDirEmpty", {r}, "False", false},
      {"IsDirEmpty", {tree.Dir / "outside"}, "True", true},
      {"FindElement", {r, "*.txt", 2, true, 2}, r + "/sub/c.txt", false},
      {"FindElement", {r, "*.txt", 2, false, 2}, "", false},
      {"FindElement", {tree.Dir / "outside", "*", 0, true, 1}, "", true},
      {"DriveType", {r}, "3", false},
      {"DriveType", {"/"}, "1", true},
      {"GetDriversListByType", {3}, "", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Method) + " " + c.Args[0].ToText());
    // One object serves every case, so LastError is cleared first. Otherwise an earlier refusal
    // would carry over and make this case look refused.
    live.Tools->ClearLastError();
    std::string reply = live.Call(c.Method, c.Args);
    // Only listings that are allowed need the order-free comparison; refused listings are checked
    // as exact empty replies.
    if (std::string(c.Method).find("List") == 0 && !c.Refused) {
      // The order of entries is the file system's; compare as sorted lines.
      auto sortLines = [](const std::string& text) {
        std::vector<std::string> lines;
        // Splits on CRLF and drops any text after the last CRLF. Every expected entry ends in
        // CRLF, so no entry is lost.
        for (size_t p = 0, e; (e = text.find("\r\n", p)) != std::string::npos; p = e + 2)
          lines.push_back(text.substr(p, e - p));
        std::sort(lines.begin(), lines.end());
        return lines;
      };
      EXPECT_EQ(sortLines(reply), sortLines(c.Reply));
    } else if (std::string(c.Method) == "DriveType" && !c.Refused) {
      EXPECT_NE(reply, "1");
    } else {
      EXPECT_EQ(reply, c.Reply);
    }
    // rfind with position 0 is a starts-with test for the refusal prefix.
    EXPECT_EQ(live.LastError().rfind(wrong, 0) == 0, c.Refused) << live.LastError();
  }
}

TEST(ToolsExecutor, SaveSignToFilesWritesDataAndSignatureInTheChosenFolder) {
  struct TCase {
    const char* Name;
    std::string FileName;
    std::string Sign;
    bool ChooseFolder;
    int Questions;  // the save questions answered yes
    std::string Reply;
    std::string Error;
  };
  // In "bad signature" one save question is answered yes: the data file is written before decoding
  // the signature fails. So doc.dat holds DATA while doc.sig gets no content.
  const TCase cases[] = {
      {"both written", "doc", EncodeMimeValue("SIG"), true, 2, "True", ""},
      {"cancelled choice", "doc", EncodeMimeValue("SIG"), false, 0, "False", ""},
      {"delimiter in the name", "../doc", EncodeMimeValue("SIG"), true, 0, "False", "Wrong FileName! (../doc)"},
      {"parent folder as name", "..", EncodeMimeValue("SIG"), true, 0, "False", "Wrong FileName! (..)"},
      {"bad signature", "doc", "@@@", true, 1, "False",
       ErrorText("SaveSignToFiles", "DecodeMimeWideToAnsi", "EBase64DecodingException")},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTempDir dir;
    const std::string folder = dir / "signs";
    std::filesystem::create_directories(folder);
    TLiveTools live;
    {
      TScriptedScope scope;
      // The caption is the localized resource text, so the scripted answer matches only if the
      // method asks with exactly that caption.
      scope.Dialogs.Answer({TDialogKind::SelectDirectory, Text("VEDadiz_MSG_ChooseDiForSaveSignDescribe"), mrOk,
                            c.ChooseFolder, folder});
      // Each yes is queued as its own question answer, one per file the case expects to be
      // written.
      for (int i = 0; i < c.Questions; ++i) scope.Questions({true});
      // The first argument is the temporary folder itself, yet the files must land in the folder
      // the dialog chose, as the check further down shows.
      EXPECT_EQ(live.Call("SaveSignToFiles", {dir.Path(), EncodeMimeValue("DATA"), c.Sign, c.FileName}), c.Reply);
    }
    // For cases with no error, substr(0, 0) compares empty with empty, so only the failing cases
    // really check text.
    EXPECT_EQ(live.LastError().substr(0, c.Error.size()), c.Error);
    const bool written = c.Reply == "True";
    // The data file is expected when the whole call succeeded, or when at least one save question
    // was answered yes; the second covers the bad signature.
    EXPECT_EQ(ReadFile(folder + "/doc.dat"), written || c.Questions ? "DATA" : "");
    EXPECT_EQ(ReadFile(folder + "/doc.sig"), written ? "SIG" : "");
    EXPECT_FALSE(std::filesystem::exists(dir / "doc.dat"));
    // A cancelled folder choice leaves LastChooseDir empty.
    EXPECT_EQ(live.Get("LastChooseDir"), c.ChooseFolder ? folder : "");
  }
}

TEST(ToolsExecutor, ReadAndWriteMimeFileDataAskBeforeTouchingTheDisk) {
  TTree tree;
  TLiveTools live;
  // One scope serves the whole test. Answers and questions are used in the order they are queued,
  // and the dialog records are inspected at the end.
  TScriptedScope scope;
  scope.Dialogs.Answer({TDialogKind::SelectDirectory, "", mrOk, true, tree.Root});
  ASSERT_EQ(live.Call("SelectDirectory", {"", ""}), "True");

  // A name inside the chosen folder: only the read question.
  scope.Questions({true});
  // The leading blank and trailing tab are trimmed, so LastFileName keeps the bare path.
  EXPECT_EQ(live.Call("ReadMimeFileData", {" " + tree.Root + "/a.txt\t", ""}), "True");
  EXPECT_EQ(live.Get("CurrentData"), EncodeMimeValue("12345"));
  // Data and CurrentData read the same kept value, which is held Base64-encoded.
  EXPECT_EQ(live.Get("Data"), EncodeMimeValue("12345"));
  EXPECT_EQ(live.Get("LastFileName"), tree.Root + "/a.txt");

  // A name outside: the open dialog with the page's name as proposal; cancelled.
  const std::string secret = tree.Dir / "outside/secret.txt";
  scope.Dialogs.Answer({TDialogKind::OpenFile, "Open file", mrOk, false});
  // The outside name opens the file dialog instead of reading. The cancel gives "False" and leaves
  // CurrentData from the earlier read.
  EXPECT_EQ(live.Call("ReadMimeFileData", {secret, ""}), "False");
  EXPECT_EQ(live.Get("CurrentData"), EncodeMimeValue("12345"));

  // Writing into the chosen folder: the save question; a new sub-folder is made.
  live.Set("CurrentData", EncodeMimeValue("written"));
  scope.Questions({true});
  // The "new" sub-folder does not exist yet; the write creates it inside the chosen folder.
  EXPECT_EQ(live.Call("WriteMimeFileData", {tree.Root + "/new/out.bin"}), "True");
  EXPECT_EQ(ReadFile(tree.Root + "/new/out.bin"), "written");

  // Writing outside: the save dialog; the user picks a file in the chosen folder.
  scope.Dialogs.Answer({TDialogKind::SaveFile, "", mrOk, true, tree.Root + "/picked.bin"});
  scope.Questions({true});
  // The save dialog replaces the outside name with the picked file inside the chosen folder, and
  // the outside name is never created.
  EXPECT_EQ(live.Call("WriteMimeFileData", {tree.Dir / "outside/evil.bin"}), "True");
  EXPECT_EQ(ReadFile(tree.Root + "/picked.bin"), "written");
  EXPECT_FALSE(std::filesystem::exists(tree.Dir / "outside/evil.bin"));

  // Data that is not Base64.
  live.Set("CurrentData", "@@@");
  EXPECT_EQ(live.Call("WriteMimeFileData", {tree.Root + "/bad.bin"}), "False");
  // The write fails while decoding CurrentData, and LastError starts with the DecodeMimeAnsiToAnsi
  // prefix.
  EXPECT_EQ(live.LastError().rfind(ErrorText("WriteMimeFileData", "DecodeMimeAnsiToAnsi", "EBase64DecodingException"), 0), 0u);

  // Every open-file dialog in this test must have offered the refused outside name as its
  // proposal.
  const auto records = scope.Dialogs.Records();
  ASSERT_FALSE(records.empty());
  for (const auto& r : records) {
    if (r.Kind == TDialogKind::OpenFile) {
      EXPECT_EQ(r.Preset, secret);
    }
  }
}

// The open and save dialogs for a name the object cannot use start where the name would be
// read from or written to, never in the program's working folder; a cancel answers False
// with no error.
TEST(ToolsExecutor, TheFallbackFileDialogsStartWhereTheNameWouldBeReadOrWritten) {
  TTree tree;
  // The key folder is the fallback start whenever neither the chosen folder nor an existing folder
  // of the name applies.
  const std::string keys = platform::UserKeyFolder();
  const std::string outside = tree.Dir / "outside";
  struct TCase {
    const char* Name;
    bool ChooseFirst;  // the user chose the tree's folder in this object first
    std::string FileName;
    std::string StartsIn;
    bool OpenOnly = false;  // a save writes such a name at once, without a dialog
  };
  // A relative name in a sub-folder of the chosen one starts in that sub-folder. An absolute name
  // whose folder is missing starts in the key folder, not in its nearest existing parent.
  const TCase cases[] = {
      {"relative name, nothing chosen: the key folder", false, "ivan.req", keys},
      {"relative name in a missing folder, nothing chosen", false, "ivan/none/ivan.req", keys},
      {"relative name: the folder chosen last", true, "missing.req", tree.Root, true},
      {"relative name in a sub-folder of the chosen one", true, "sub/missing.req", tree.Root + "/sub", true},
      {"absolute name: its own folder", true, outside + "/secret.txt", outside},
      {"absolute name in a missing folder: the key folder", true, outside + "/none/x.req", keys},
  };
  // Each case runs as a read and then as a write. OpenOnly cases skip the write, because a save
  // would write that relative name at once without a dialog.
  for (const bool save : {false, true}) {
    for (const TCase& c : cases) {
      if (save && c.OpenOnly) continue;
      SCOPED_TRACE(std::string(c.Name) + (save ? ", save" : ", open"));
      TLiveTools live;
      TScriptedScope scope;
      if (c.ChooseFirst) {
        scope.Dialogs.Answer({TDialogKind::SelectDirectory, "", mrOk, true, tree.Root});
        ASSERT_EQ(live.Call("SelectDirectory", {"", ""}), "True");
      }
      // The file dialog is cancelled, so the call must answer "False", and LastError must stay
      // empty because a cancel is not an error.
      scope.Dialogs.Answer({save ? TDialogKind::SaveFile : TDialogKind::OpenFile, "", mrOk, false});
      live.Set("CurrentData", EncodeMimeValue("data"));
      EXPECT_EQ(live.Call(save ? "WriteMimeFileData" : "ReadMimeFileData",
                          save ? TVariantArgs{Variant(c.FileName)} : TVariantArgs{Variant(c.FileName), Variant("")}),
                "False");
      EXPECT_EQ(live.LastError(), "");
      const auto records = scope.Dialogs.Records();
      ASSERT_FALSE(records.empty());
      EXPECT_EQ(records.back().Kind, save ? TDialogKind::SaveFile : TDialogKind::OpenFile);
      // InitialDir is where the dialog opened; Preset is the name exactly as the page gave it.
      EXPECT_EQ(records.back().InitialDir, c.StartsIn);
      EXPECT_EQ(records.back().Preset, c.FileName);
    }
  }
}

TEST(ToolsExecutor, NamesWithControlOrDirectionCharactersAreRefusedBeforeAnyDialog) {
  TTree tree;
  for (const char* method : {"ReadMimeFileData", "WriteMimeFileData", "SelectDirectory", "SelectFile"}) {
    // The names hold a newline, a direction-changing character and a byte that is not valid UTF-8,
    // one per case.
    for (const std::string& name : {std::string("a\nb.req"), std::string("x\u202Eqer.exe"), std::string("\xfe.req")}) {
      SCOPED_TRACE(std::string(method) + " " + name);
      TLiveTools live;
      TScriptedScope scope;
      live.Set("CurrentData", EncodeMimeValue("data"));
      const std::string m = method;
      // The two folder and file dialogs take a caption first and the name second. ReadMimeFileData
      // takes the name and one more argument, and WriteMimeFileData takes the name only.
      TVariantArgs args = m == "WriteMimeFileData" ? TVariantArgs{Variant(name)}
                          : m == "ReadMimeFileData" ? TVariantArgs{Variant(name), Variant("")}
                                                    : TVariantArgs{Variant("Caption"), Variant(name), Variant("")};
      EXPECT_EQ(live.Call(method, args), "False");
      // The error shows the name as VisibleFileName escapes it, so the message itself holds none
      // of the raw characters.
      EXPECT_EQ(live.LastError(), "Wrong FileName! (" + TSystemParentObject::VisibleFileName(name) + ")");
      // No dialog record means the refusal comes before any dialog opens.
      EXPECT_TRUE(scope.Dialogs.Records().empty());
    }
  }
  EXPECT_EQ(TSystemParentObject::VisibleFileName("a\nb\u202E\xfe\u200Bж"), "a\\u000Ab\\u202E\\xFE\\u200Bж");
}

TEST(ToolsExecutor, SelectFileAnswersTrueOnlyForAnExistingChoice) {
  TTree tree;
  struct TCase {
    const char* Name;
    bool Confirm;
    std::string Chosen;
    std::string Reply;
  };
  const TCase cases[] = {
      {"existing", true, tree.Root + "/b.dat", "True"},
      {"missing", true, tree.Root + "/none.dat", "False"},
      {"cancelled", false, "", "False"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TLiveTools live;
    TScriptedScope scope;
    // A confirmed choice of a missing file still answers "False", just like a cancel.
    scope.Dialogs.Answer({TDialogKind::OpenFile, "Choose", mrOk, c.Confirm, c.Chosen});
    EXPECT_EQ(live.Call("SelectFile", {"Choose", "", ""}), c.Reply);
    // With an empty filter argument, the dialog is given the all-files filter.
    EXPECT_EQ(scope.Dialogs.Records().at(0).Filter, "All files (*.*)|*.*");
    // LastFileName is set only when the reply is "True"; otherwise it stays empty.
    EXPECT_EQ(live.Get("LastFileName"), c.Reply == "True" ? c.Chosen : "");
    // The chosen file's folder is open to the page from now on.
    EXPECT_EQ(live.Call("FileExist", {tree.Root + "/a.txt"}), c.Reply);
  }
}

TEST(ToolsExecutor, SelectDirectoryVariantsStartAtTheLastChoice) {
  TTree tree;
  const char* const methods[] = {"SelectDirectory", "SelectDirectoryOnRemovableDriveOnly",
                                 "SelectDirectoryChooseNonEmptyOnly"};
  for (const char* method : methods) {
    SCOPED_TRACE(method);
    TLiveTools live;
    // The page sets the last choice directly. Each variant must start its dialog there, as the
    // Preset check shows.
    live.Set("LastChooseDir", tree.Root + "/sub");
    TScriptedScope scope;
    scope.Dialogs.Answer({TDialogKind::SelectDirectory, "Caption", mrOk, true, tree.Root + "/empty"});
    EXPECT_EQ(live.Call(method, {"Caption"}), "True");
    EXPECT_EQ(live.Get("LastChooseDir"), tree.Root + "/empty");
    EXPECT_EQ(scope.Dialogs.Records().at(0).Preset, tree.Root + "/sub");
    scope.Dialogs.Answer({TDialogKind::SelectDirectory, "Caption", mrOk, false});
    EXPECT_EQ(live.Call(method, {"Caption"}), "False");
    // A cancel keeps the previous choice instead of clearing it.
    EXPECT_EQ(live.Get("LastChooseDir"), tree.Root + "/empty");
  }
}

TEST(ToolsExecutor, InputTextDialogButtonsAndText) {
  struct TCase {
    const char* Name;
    bool Single;
    bool Confirm;
    std::string Yes, No;
    std::string Result;
  };
  const TCase cases[] = {
      {"single button", true, true, "Завершить", "", "typed"},
      {"two buttons", false, true, "Ок", "Отмена", "typed"},
      {"cancelled", false, false, "Ок", "Отмена", "initial"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TLiveTools live;
    live.Set("InputTextData", "initial");
    TScriptedScope scope;
    // The scripted box types "typed". On cancel the mrCancel result leaves InputTextData at
    // "initial".
    scope.Dialogs.Answer({TDialogKind::ThemedInputBox, "", c.Confirm ? mrOk : mrCancel, c.Confirm, "typed"});
    // The arguments are caption, message, maximum length 10 and the single-button flag.
    EXPECT_EQ(live.Call("ShowInputTextDialog", {"Caption", "Message", 10, c.Single}), c.Confirm ? "True" : "False");
    const auto r = scope.Dialogs.Records().at(0);
    // A single button shows only the yes caption "Завершить". Two buttons show "Ок" and "Отмена",
    // the captions of the default language.
    EXPECT_EQ(r.YesCaption, c.Yes);
    EXPECT_EQ(r.NoCaption, c.No);
    EXPECT_EQ(r.MaxLength, 10);
    EXPECT_EQ(live.Get("InputTextData"), c.Result);
  }
}

TEST(ToolsExecutor, PinAndLoginDialogsThroughTheRequestForm) {
  TLiveTools live;
  TScriptedScope scope;
  scope.Dialogs.Answer({TDialogKind::InputQuery, "", mrOk, true, "1234"});
  TVariantArgs args = {"key-1", "", 8};
  // CallKeep is used so that the arguments, read after the call, show the PIN the method wrote
  // into the second one.
  EXPECT_EQ(live.CallKeep("RequestPin", args), "True");
  EXPECT_EQ(args.at(1).ToText(), "1234");
  scope.Dialogs.Answer({TDialogKind::InputQuery, "", mrOk, false});
  TVariantArgs cancelled = {"key-1", "", 8};
  // A cancelled PIN query answers "False".
  EXPECT_EQ(live.CallKeep("RequestPin", cancelled), "False");

  // Before any login has been entered, SafeLogin answers empty.
  EXPECT_EQ(live.Call("SafeLogin", {""}), "");
  const std::string salt = "salt";
  // The extended query is answered with two fields, the login and the password, in that order.
  scope.Dialogs.Answer({TDialogKind::InputQueryEx, "", mrOk, true, "", {"user", "pw"}});
  EXPECT_EQ(live.Call("RequestLoginPassword", {EncodeMimeValue(salt)}), "True");
  // The stored Login and Password are only checked to be non-empty; their form is not tested here.
  EXPECT_FALSE(live.Get("Login").empty());
  EXPECT_FALSE(live.Get("Password").empty());
  const std::string pageSalt = "page";
  for (const char* method : {"SafeLogin", "SafePassword"}) {
    SCOPED_TRACE(method);
    // Each reply is opened with the test key pair. Both the recovered salt and the start of the
    // plain text must equal the page's salt.
    const TUnsealed u = Unseal(live.Call(method, {EncodeMimeValue(pageSalt)}), pageSalt.size(), TestKeyPair());
    ASSERT_TRUE(u.Ok) << u.Error;
    EXPECT_EQ(u.Salt, pageSalt);
    EXPECT_EQ(u.Plain.substr(0, pageSalt.size()), pageSalt);
  }

  scope.Dialogs.Answer({TDialogKind::InputQueryEx, "", mrOk, true, "", {"old", "new1", "new2"}});
  // A confirmed three-field answer (old password, new one, repeated) gives "2", and a cancel gives
  // "1".
  EXPECT_EQ(live.Call("ChangeLoginPassword", {EncodeMimeValue(salt)}), "2");
  scope.Dialogs.Answer({TDialogKind::InputQueryEx, "", mrOk, false});
  EXPECT_EQ(live.Call("ChangeLoginPassword", {EncodeMimeValue(salt)}), "1");
  // Login is also writable from the page and reads back as set.
  live.Set("Login", "L");
  EXPECT_EQ(live.Get("Login"), "L");
}

TEST(ToolsExecutor, AmountsInWords) {
  TLiveTools live;
  // The expected text is built by SumInWords with "RUSSIAN" in capitals, while SumToText gets
  // "russian"; the match shows the language name is accepted in either case.
  const std::string rub = SumInWords(2, 0, "рубль", "рубля", "рублей", 2, "копейка", "копейки", "копеек", true,
                                     "RUSSIAN", 21.5);
  ASSERT_FALSE(rub.empty());
  EXPECT_EQ(live.Call("SumToText", {21.5, "russian", 810, 2, true}), rub);
  EXPECT_EQ(live.LastError(), "");
  // The flag set each argument list must produce is fixed by these two expectations: 810 with
  // true, false, false maps to stWithFraction alone.
  EXPECT_EQ(live.Call("SumToText2", {21.5, 810, 1, true, false, false, ""}),
            CurrencySumToText(810, stWithFraction, "", 21.5));
  EXPECT_EQ(live.Call("SumToText2", {21.5, 840, 2, true, true, true, "#S #V"}),
            CurrencySumToText(840, stEnglish | stWithFraction | stFractionWords | stFullNames, "#S #V", 21.5));
  // English words as SumToText writes them: "Forty", not "Fourty".
  EXPECT_EQ(live.Call("SumToText2", {40.0, 840, 2, false, false, false, ""}), "Forty USD");

  // An unknown language fails in both calls.
  EXPECT_EQ(live.Call("SumToText", {1.0, "klingon", 810, 2, true}), "");
  // An unknown language fails at the step named "Second call", with the generic Exception class.
  EXPECT_EQ(live.LastError().rfind(ErrorText("SumToText", "Second call", "Exception"), 0), 0u) << live.LastError();
  // A sum too big for words.
  EXPECT_EQ(live.Call("SumToText2", {1e30, 810, 1, true, false, false, ""}), "");
  // A sum of 1e30 fails inside the Sum2Text step and answers empty.
  EXPECT_EQ(live.LastError().rfind("Exec TToolsExecutor.SumToText2\r\nSum2Text\r\n", 0), 0u) << live.LastError();
  // A currency the storage does not know gets the place-holder forms, no error.
  EXPECT_FALSE(live.Call("SumToText", {3.0, "RUSSIAN", 999, 2, true}).empty());
}

TEST(ToolsExecutor, ShellPrintRunsThePrintCommandWithTheFileAsItsOnlyArgument) {
  TTree tree;
  const std::string log = tree.Dir / "print.log";
  struct TCase {
    const char* Name;
    std::string Script;  // empty: the command does not exist
    std::string File;
    std::string Reply;
    bool Ran;
  };
  // Observed reply codes: "42" when the command ran and exited 0. "31" when it exited 1 or does
  // not exist. "2" for a missing file or one outside the chosen folder, in which case the command
  // never runs.
  const TCase cases[] = {
      {"accepted", "exit 0", tree.Root + "/sub/c.txt", "42", true},
      {"refused by the print service", "exit 1", tree.Root + "/sub/c.txt", "31", true},
      {"no print command", "", tree.Root + "/sub/c.txt", "31", false},
      {"missing file", "exit 0", tree.Root + "/none.txt", "2", false},
      {"outside the chosen folder", "exit 0", tree.Dir / "outside/secret.txt", "2", false},
      {"name with shell characters", "exit 0", tree.Root + "/x;touch pwned", "42", true},
  };
  // Creates the file with ';' and a blank in its name inside the chosen folder, so its case tests
  // a real, allowed file.
  WriteFile(tree.Root + "/x;touch pwned", "x");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The log and the script are removed each round so that an earlier case's files cannot satisfy
    // this one.
    std::filesystem::remove(log);
    const std::string command = tree.Dir / "print.sh";
    std::filesystem::remove(command);
    if (!c.Script.empty())
      WriteScript(command, "printf '%s|%s|%s' \"$#\" \"$1\" \"$(pwd)\" > '" + log + "'\n" + c.Script + "\n");
    SetPrintCommand(command);
    TLiveTools live;
    TScriptedScope scope;
    scope.Dialogs.Answer({TDialogKind::SelectDirectory, "", mrOk, true, tree.Root});
    ASSERT_EQ(live.Call("SelectDirectory", {"", ""}), "True");
    EXPECT_EQ(live.Call("ShellPrint", {c.File}), c.Reply);
    // The file's folder is everything before the last '/'.
    const std::string folder = c.File.substr(0, c.File.rfind('/'));
    EXPECT_EQ(ReadFile(log), c.Ran ? "1|" + c.File + "|" + folder : "");
  }
  // No "pwned" file means the name reached the command as one argument and was never split on ';'.
  EXPECT_FALSE(std::filesystem::exists(tree.Root + "/pwned"));
  SetPrintCommand("");
}

TEST(ToolsExecutor, PublishedPropertiesReadAndWrite) {
  TLiveTools live;
  // A second object shows which properties are shared across the process.
  TLiveTools other;
  // LastFileName is trimmed of control characters and blanks; nothing in it is expanded.
  live.Set("LastFileName", "\t %HOME%/x.txt \r\n");
  EXPECT_EQ(live.Get("LastFileName"), "%HOME%/x.txt");
  live.Set("Data", "QUJD");
  EXPECT_EQ(live.Get("CurrentData"), "QUJD");
  live.Set("CurrencyDownloadMask", "http://127.0.0.1:1/[[Code]]");
  EXPECT_EQ(live.Get("CurrencyDownloadMask"), "http://127.0.0.1:1/[[Code]]");
  // GetProperty gives the raw variant, so the flag reads as "0" or "1" rather than as the text
  // "True".
  Variant flag;
  live.D.GetProperty("ShowCurrencyErrorMessage", flag);
  EXPECT_EQ(flag.ToText(), "0");
  live.Set("ShowCurrencyErrorMessage", "True");
  live.D.GetProperty("ShowCurrencyErrorMessage", flag);
  EXPECT_EQ(flag.ToText(), "1");
  live.Set("Password", "P");
  EXPECT_EQ(live.Get("Password"), "P");

  // The language of the whole process.
  live.Set("Language", "english");
  // Set through one object and read through the other, in capitals: the language is process-wide.
  EXPECT_EQ(other.Get("Language"), "ENGLISH");
  // The localized caption follows the language: "Cancel" in English and "Отмена" after DEFAULT,
  // which also restores the language for later tests.
  EXPECT_EQ(other.Call("GetLocalResource", {"VEDadiz_InputDialogButtonNo_Caption", ""}), "Cancel");
  live.Set("Language", "DEFAULT");
  EXPECT_EQ(other.Call("GetLocalResource", {"VEDadiz_InputDialogButtonNo_Caption", ""}), "Отмена");

  // LastError reads the last error; it cannot be written.
  live.Call("KeyPressed", {1});
  EXPECT_EQ(live.Get("LastError"), "Некорректное использование функции KeyPressed!");
  // Writing LastError fails with the SetProperty step.
  live.Set("LastError", "x");
  EXPECT_EQ(live.LastError().rfind("Exec TToolsExecutor.LastError\r\nSetProperty\r\n", 0), 0u);

  // QnVKXMLConfig only shows its message.
  live.Tools->ShowErrors = true;
  {
    // With ShowErrors on, the message goes to a themed box, whose text the scripted back end
    // records.
    TScriptedScope scope;
    scope.Dialogs.Answer({TDialogKind::ThemedMsgBox, "", mrOk});
    live.Set("QnVKXMLConfig", "<x/>");
    ASSERT_EQ(scope.Dialogs.Records().size(), 1u);
    EXPECT_EQ(scope.Dialogs.Records()[0].Text, "Function SetQnVKXMLConfig not realized");
  }
  // The setter keeps nothing, so reading the property gives "".
  EXPECT_EQ(live.Get("QnVKXMLConfig"), "");

  // The global dialog configuration and the currency storage read back their sources.
  TTempDir dir;
  WriteFile(dir / "dialogs.xml", "<DialogsConfig/>");
  // ShowErrors is turned off so that failures below stay in LastError and open no box.
  live.Tools->ShowErrors = false;
  live.Tools->ClearLastError();
  live.Set("DialogsXMLConfig", dir / "dialogs.xml");
  // The other object reads the same path, so the dialog configuration is global.
  EXPECT_EQ(other.Get("DialogsXMLConfig"), dir / "dialogs.xml");
  WriteFile(dir / "cur.xml", "<CURRENCIES><CUR CODE=\"1\" LI=\"RUSSIAN\" WUG=\"0\" FUG=\"0\"/></CURRENCIES>");
  live.Set("DownloadCurrency", dir / "cur.xml");
  EXPECT_EQ(live.Get("DownloadCurrency"), dir / "cur.xml");
  // A list that loads leaves no error.
  EXPECT_EQ(live.LastError(), "");
}

// Every property tells its reply's escaped length before its getter runs, and it is the
// length of the reply the getter then makes (a bound of it for the flag), on a new object and
// on one that keeps much: data with control bytes, quotes and bytes that are no UTF-8, the
// names, input text, login and password a page set, the currency list's mask and source, the
// language of the process, a long last error.
TEST(ToolsExecutor, EveryPropertyTellsItsReplyLength) {
  TLiveTools live;
  // The helper checks, property by property, that the announced escaped length matches the reply
  // the getter then makes.
  ExpectReplyLengthsOfEveryProperty(*live.Tools, "new object");

  // A long run of control bytes followed by quote, slash, backslash and bytes that escaping must
  // handle, so the announced length is tested on escapes.
  std::string data(300000, '\x01');
  data += "\"/\\\xD0\x96\xFF\xC0\xAF";
  live.Set("CurrentData", data);
  live.Set("LastFileName", "\xD0\x96/\"x\".txt");
  live.Set("InputTextData", std::string(5000, '\t') + "\xE2\x80\xAE");
  live.Set("LastChooseDir", "/tmp/\\dir");
  live.Set("Login", "\xFF\xFE");
  live.Set("Password", "p\"/");
  live.Set("CurrencyDownloadMask", "http://127.0.0.1:1/[[Code]]?\x02");
  TTempDir dir;
  WriteFile(dir / "cur.xml", "<CURRENCIES><CUR CODE=\"1\" LI=\"RUSSIAN\" WUG=\"0\" FUG=\"0\"/></CURRENCIES>");
  live.Set("DownloadCurrency", dir / "cur.xml");
  live.Set("Language", "english");
  // A long last error, set directly, tests the length of the LastError reply.
  live.Tools->SetLastError(std::string(100000, '\x1F') + "\xC0\xAF\"");
  ExpectReplyLengthsOfEveryProperty(*live.Tools, "kept values");
  // Restores the default language so later tests are not run in English.
  live.Set("Language", "DEFAULT");
}

// A currency list the loader refuses (nested deeper than 256 levels, or larger than the
// room left for kept data) says why in the tools object's LastError, where the page reads
// it; a list that loads leaves LastError as it was.
TEST(ToolsExecutor, ARefusedCurrencyListSaysWhyInLastError) {
  TLiveTools live;
  std::string deep;
  // 300 nested levels, more than the 256 the loader accepts.
  for (int i = 0; i < 300; ++i) deep += "<a>";
  for (int i = 0; i < 300; ++i) deep += "</a>";
  const std::string list = "<CURRENCIES><CUR CODE=\"7\" LI=\"RUSSIAN\" WUG=\"0\" FUG=\"0\"/></CURRENCIES>";
  const struct {
    const char* Name;
    std::string Value;
    bool Fits;
    const char* Reason;  // a part of the reason; empty: the earlier error stays
  } cases[] = {
      {"nested too deep", "<CURRENCIES>" + deep + "</CURRENCIES>", true, "Error load xml"},
      {"larger than the room left", list, false, "does not fit the room left for the data of live objects"},
      {"loaded", list, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each round first sets a known error with the misuse of KeyPressed, so an untouched LastError
    // can be told apart from a new one.
    live.Call("KeyPressed", {1});
    const std::string earlier = live.LastError();
    ASSERT_FALSE(earlier.empty());
    // The scope makes the room check answer Fits for any size, so the second case is refused on
    // room alone.
    TKeptDataRoomScope room([&](uint64_t) { return c.Fits; });
    live.Set("DownloadCurrency", c.Value);
    // A non-empty reason means the refusal must be reported by TCurrencyStorage.SetConfigString
    // and contain that text.
    if (*c.Reason) {
      EXPECT_EQ(live.LastError().rfind("Exec TCurrencyStorage.SetConfigString\r\n", 0), 0u) << live.LastError();
      EXPECT_NE(live.LastError().find(c.Reason), std::string::npos) << live.LastError();
    } else {
      EXPECT_EQ(live.LastError(), earlier);
    }
  }
}

TEST(ToolsExecutor, ClipboardTextGoesThroughTheInstalledHandler) {
  TLiveTools live;
  live.Set("ClipBoardText", "first");
  // With no handler installed, setting the text fails with EClipboardException.
  EXPECT_EQ(live.LastError(), "Exec TToolsExecutor.ClipBoardText\r\nSetProperty\r\n"
                              "Exception(EClipboardException): \r\nCannot open clipboard");
  std::string put;
  // The installed handler receives the exact text and reports success, so no error is left.
  SetClipboardTextHandler([&put](const std::string& Text) {
    put = Text;
    return true;
  });
  live.Tools->ClearLastError();
  live.Set("ClipBoardText", "текст");
  EXPECT_EQ(put, "текст");
  EXPECT_EQ(live.LastError(), "");
  // Reading ClipBoardText gives "" even after a successful set.
  EXPECT_EQ(live.Get("ClipBoardText"), "");
  // The handler is process-wide, so it is removed before the next test.
  SetClipboardTextHandler(nullptr);
}

}  // namespace
}  // namespace korvel::test
