/*
 * Exposes a scriptable tool object to the object dispatcher: MIME and hex codecs, checksums,
 * amounts written in words, file and folder access, login and PIN dialogs, and sealed facts about
 * the computer. StaticClassInfo maps each property and method name to a lambda that converts the
 * positional arguments and calls the member. File access is gated. SelectDirectory, SelectFile,
 * SaveSignToFiles and the read and write dialogs add the folder the user picked to
 * FGrantedFolders. Names the caller passes to the size, list, existence, print, read and write
 * methods are accepted only through UserPath, which requires the canonical path to lie inside one
 * of those folders. Process-wide settings (clipboard handler, LED folder, print and report
 * commands) live in one mutex-guarded singleton that callers copy out before use.
 */
#include "objects/ToolsExecutor.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/Paths.h"
#include "common/Qn_CrUtils.h"
#include "common/Qn_FileUtils.h"
#include "common/Qn_MimeCode.h"
#include "common/Qn_SysTools.h"
#include "common/Qn_XMLTools.h"
#include "common/SumInWords.h"
#include "common/WinSec.h"
#include "common/WmiInfo.h"
#include "objects/CurrencyStorage.h"
#include "objects/DlgCfg.h"
#include "objects/QnObjectDispatcherEx.h"
#include "objects/ReqForm.h"
#include "objects/SumToTextRusEng.h"
#include "platform/TextBasics.h"

// The process environment handed unchanged to each program RunQuiet starts.
extern char** environ;

namespace korvel {

namespace fs = std::filesystem;

// Exception types used by the clipboard setter and by DayNumberText.
KORVEL_DECLARE_EXCEPTION(EClipboardException, Exception);
KORVEL_DECLARE_EXCEPTION(EToolsConvertError, Exception);

namespace {

// Dialog filter used whenever the caller gives an empty one: one entry that matches every name.
const char* const kAllFilesFilter = "All files (*.*)|*.*";
// Line ending used by JoinLines and in the reports, independent of the platform's own newline.
const char* const kCrLf = "\r\n";
// The single declaration AntifrodReportText puts in front of its report after removing the
// serializer's own.
const char* const kXMLDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// The answers of the print request, with the values the shell has always given:
// above 32 the request was accepted.
constexpr int32_t kPrintAccepted = 42;
// Returned by ShellPrint when the name is refused by UserPath or is not an existing non-directory
// entry.
constexpr int32_t kPrintFileNotFound = 2;  // SE_ERR_FNF
// Returned by ShellPrint when the print program could not be started, did not exit normally or
// exited with a non-zero code.
constexpr int32_t kPrintNoService = 31;    // SE_ERR_NOASSOC

// State shared by every TToolsExecutor in the process. Each reader copies the field it needs while
// holding Lock and then works on the copy, so slow work such as a clipboard handler, a directory
// scan or a child process never runs with the mutex held.
struct TToolsSettings {
  // Guards every other field of this struct; the object's own Lock()/Unlock() is a different lock.
  std::mutex Lock;
  TClipboardTextHandler Clipboard;
  std::string LedFolder = "/sys/class/leds";
  std::string PrintCommand = "lp";
  std::vector<std::string> NetworkConfigCommand = {"ip", "addr"};
  std::vector<std::string> ProcessListCommand = {"ps", "-e", "-o", "pid,user,rss,args"};
};

// Function-local static, so the settings are built on first use with thread-safe initialisation
// and need no registration order with other globals.
TToolsSettings& Settings() {
  static TToolsSettings settings;
  return settings;
}

// Unchecked downcast: the dispatcher lambdas are registered only in TToolsExecutor's class info,
// so the object they receive is of that class.
TToolsExecutor& Self(TObject& o) { return static_cast<TToolsExecutor&>(o); }

// Per-byte ASCII mapping through unsigned char, so UTF-8 lead and continuation bytes are passed to
// toupper as non-negative values and left unchanged in the C locale.
std::string UpperAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string LowerAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Narrows an argument to 32 bits with a range check instead of silent truncation: 2147483648
// throws EVariantError, while -2147483648 passes.
int32_t ArgInt(const TVariantArgs& Args, size_t Index) {
  const int64_t v = ArgAt(Args, Index).ToInt64();
  if (v < INT32_MIN || v > INT32_MAX)
    throw EVariantError("Overflow while converting variant of type (Int64) into type (Integer)");
  return static_cast<int32_t>(v);
}
bool ArgBool(const TVariantArgs& Args, size_t Index) { return ArgAt(Args, Index).ToBoolean(); }
double ArgReal(const TVariantArgs& Args, size_t Index) { return ArgAt(Args, Index).ToDouble(); }

// Every entry, the last one included, ends with CRLF; {"a","b"} gives "a\r\nb\r\n", and an empty
// list gives "".
std::string JoinLines(const std::vector<std::string>& List) {
  std::string text;
  for (const auto& line : List) text += line + kCrLf;
  return text;
}

// stat follows symbolic links, so a link to a folder counts as a folder; an empty path or a failed
// stat answers false.
bool IsDirectory(const std::string& Path) {
  struct stat st {};
  return !Path.empty() && stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True for any existing entry that is not a folder after links are followed, so devices and pipes
// count as files too.
bool IsRegularFile(const std::string& Path) {
  struct stat st {};
  return !Path.empty() && stat(Path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The path up to the last delimiter, without it.
std::string FolderPart(const std::string& Path) {
  // Examples: "/a/b.txt" gives "/a/b", "/a" gives "/", and a name with no slash gives "", which
  // callers treat as no folder.
  const size_t p = Path.find_last_of('/');
  if (p == std::string::npos) return {};
  return p == 0 ? std::string("/") : Path.substr(0, p);
}

// True when a path, split at either delimiter, has a ".." step.
bool HasParentStep(const std::string& Path) {
  // Walks the steps between separators; "a/../b" and "x\\.." answer true, while "a..b", "..." and
  // ".hidden" answer false because a step must be exactly two dots.
  size_t start = 0;
  for (;;) {
    // Both separators are honoured so a backslash cannot hide a parent step from this test.
    const size_t end = Path.find_first_of("/\\", start);
    // compare returns 0 for any step that begins with "..", so the second test is needed to
    // require a step length of exactly 2.
    if (Path.compare(start, (end == std::string::npos ? Path.size() : end) - start, "..") == 0 &&
        (end == std::string::npos ? Path.size() : end) - start == 2)
      return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

// Returns "" when the path cannot be resolved. Callers use the empty result to refuse a name or to
// skip granting a folder.
std::string Canonical(const std::string& Path) {
  std::error_code ec;
  // weakly_canonical resolves links and dots in the existing leading part and keeps a
  // not-yet-existing tail, so a file about to be written can still be checked.
  const fs::path p = fs::weakly_canonical(fs::path(Path), ec);
  if (ec) return {};
  // Trailing slashes are removed so that "/g/" and "/g" compare equal in GrantFolder and Inside;
  // "/" itself is kept.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Both arguments are expected in Canonical form. The character after the prefix must be '/', so
// "/home/u/docs" is inside "/home/u" but "/home/user2" is not.
bool Inside(const std::string& Path, const std::string& Folder) {
  // A granted root contains every absolute path.
  if (Folder == "/") return true;
  return Path == Folder || (Path.size() > Folder.size() && Path.compare(0, Folder.size(), Folder) == 0 &&
                            Path[Folder.size()] == '/');
}

// Lower-case hex of the MD5 digest: 16 digest bytes become 32 characters.
std::string Md5Hex(const std::string& Data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!EVP_Digest(Data.data(), Data.size(), digest, &size, EVP_md5(), nullptr))
    throw Exception("MD5 digest not available");
  // High nibble first: byte 0xA5 becomes "a5".
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Day number D of the proleptic Gregorian calendar (1 January of the year 1 is day 1) as
// "dd.mm.yyyy".
std::string DayNumberText(int32_t Day) {
  // Range check before the arithmetic; anything outside it throws EToolsConvertError carrying the
  // number.
  if (Day < 1 || Day > 3652059) throw EToolsConvertError("Invalid date: " + std::to_string(Day));
  // Days since 1 March of the year 0 (civil-from-days over 400-year eras).
  const int64_t z = static_cast<int64_t>(Day) + 305;
  // Civil-from-days over 400-year eras. Worked for Day 1: z=306, era=0, doe=306, yoe=0, doy=306,
  // mp=(1530+2)/153=10, d=306-306+1=1, m=10-9=1, y=0+1=1, giving "01.01.0001".
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  // mp counts months from March, so d comes from the start of that month inside the March-based
  // year.
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // Maps the March-based index back to 1..12: mp 0..9 become March..December, and 10..11 become
  // January and February.
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next calendar year, since the era's years start in March.
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", static_cast<int>(d), static_cast<int>(m), static_cast<int>(y));
  return buf;
}

// Two decimals, "." as decimal mark, no thousands separator, whatever the locale.
std::string AmountText(double Amount) {
  // Large enough for the fixed form of any finite double with two decimals.
  char buf[400];
  // std::to_chars ignores the locale, so 1234.5 gives "1234.50" and -0.004 gives "-0.00".
  const auto r = std::to_chars(buf, buf + sizeof buf, Amount, std::chars_format::fixed, 2);
  return std::string(buf, r.ptr);
}

// Runs Program with one argument in the folder Dir, without a shell and without its
// output; the exit code, or -1 when it could not be started or did not exit normally.
int RunQuiet(const std::string& Program, const std::string& Argument, const std::string& Dir) {
  // The child gets /dev/null as stdin and stdout, and stderr is duplicated from the new stdout, so
  // nothing it prints reaches this process.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // posix_spawn_file_actions_addchdir_np is a non-portable extension; the child changes folder
  // before executing, and the parent's working folder stays unchanged.
  if (!Dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, Dir.c_str());
  std::vector<char*> argv = {const_cast<char*>(Program.c_str()), const_cast<char*>(Argument.c_str()), nullptr};
  pid_t pid = 0;
  // posix_spawnp searches PATH for Program; argv[0] is the program as given and the file is the
  // only argument.
  const int rc = posix_spawnp(&pid, Program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // The wait is retried after a signal interruption, so the exit code is not lost to EINTR.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child killed by a signal or stopped answers -1, the same as one that failed to start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// ---- unit settings ---------------------------------------------------------------------

void SetClipboardTextHandler(TClipboardTextHandler Handler) {
  // Replacing the handler is safe while SetClipBoardText runs, because that method calls its own
  // copy.
  std::lock_guard<std::mutex> guard(Settings().Lock);
  Settings().Clipboard = std::move(Handler);
}

// Lets the LED folder be redirected, for instance to a folder of test files.
void SetCapsLockLedFolder(const std::string& Folder) {
  std::lock_guard<std::mutex> guard(Settings().Lock);
  Settings().LedFolder = Folder;
}

// Scans the LED folder for an entry whose name ends in "::capslock" in any case and answers true
// on the first one whose brightness file reads as something other than "0".
bool CapsLockLightOn() {
  std::string folder;
  {
    std::lock_guard<std::mutex> guard(Settings().Lock);
    folder = Settings().LedFolder;
  }
  std::error_code ec;
  // The error_code overloads make a missing or unreadable folder end the loop with false instead
  // of throwing.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = LowerAscii(it->path().filename().string());
    const std::string suffix = "::capslock";
    if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    // A light that cannot be read tells nothing.
    std::ifstream in(it->path() / "brightness");
    std::string value;
    // Only the first word of the brightness file is compared: "1" or "255" count as lit, and a
    // missing or empty file is skipped.
    if (in >> value && value != "0") return true;
  }
  return false;
}

// The program is run through RunQuiet with the file path as its single argument, so it must accept
// the file name that way.
void SetPrintCommand(const std::string& Program) {
  std::lock_guard<std::mutex> guard(Settings().Lock);
  Settings().PrintCommand = Program;
}

// Each vector is a program followed by its arguments, handed to RunCommandCaptureOutput when the
// antifraud report is built.
void SetAntifrodCommands(const std::vector<std::string>& NetworkConfig, const std::vector<std::string>& ProcessList) {
  std::lock_guard<std::mutex> guard(Settings().Lock);
  Settings().NetworkConfigCommand = NetworkConfig;
  Settings().ProcessListCommand = ProcessList;
}

// ---- class description -----------------------------------------------------------------

const TClassInfo& TToolsExecutor::StaticClassInfo() {
  using T = TToolsExecutor;
  // Built once on first call. Lambdas read arguments by position, so a script passes them in the
  // order the member declares. "Data" is a second name for CurrentData, LastError can only be
  // read, and ClipBoardText can only be written.
  static const TClassInfo info(
      "TToolsExecutor", &TSystemParentObject::StaticClassInfo(),
      {Property("LastFileName", TypeInfoAnsiString, &T::GetLastFileName, &T::SetLastFileName),
       Property("CurrentData", TypeInfoAnsiString, &T::GetCurrentData, &T::SetCurrentData),
       Property("LastChooseDir", TypeInfoAnsiString, &T::GetLastChooseDir, &T::SetLastChooseDir),
       Property("InputTextData", TypeInfoAnsiString, &T::GetInputTextData, &T::SetInputTextData),
       Property("QnVKXMLConfig", TypeInfoAnsiString, &T::GetQnVKXMLConfig, &T::SetQnVKXMLConfig),
       Property("CurrencyDownloadMask", TypeInfoAnsiString, &T::GetCurrencyDownloadMask,
                &T::SetCurrencyDownloadMask),
       Property("Data", TypeInfoAnsiString, &T::GetCurrentData, &T::SetCurrentData),
       Property("DialogsXMLConfig", TypeInfoAnsiString, &T::GetDialogsXMLConfig, &T::SetDialogsXMLConfig),
       Property("DownloadCurrency", TypeInfoAnsiString, &T::GetDownloadCurrency, &T::SetDownloadCurrency),
       Property("Language", TypeInfoAnsiString, &T::GetLanguage, &T::SetLanguage),
       Property("LocResFile", TypeInfoAnsiString, &T::GetLocResFile, &T::SetLocResFile),
       Property("ShowCurrencyErrorMessage", TypeInfoBoolean, &T::GetShowCurrencyErrorMessage,
                &T::SetShowCurrencyErrorMessage),
       Property("Login", TypeInfoAnsiString, &T::GetLogin, &T::SetLogin),
       Property("Password", TypeInfoAnsiString, &T::GetPassword, &T::SetPassword),
       Property("LastError", TypeInfoAnsiString, &T::GetLastErrorMessage, nullptr),
       Property("ClipBoardText", TypeInfoAnsiString, nullptr, &T::SetClipBoardText)},
      {
          {"SumToText",
           [](TObject& o, TVariantArgs& a) {
             // Arguments: amount, language text, currency code, digit mode, fraction-as-digits
             // flag.
             return Variant(Self(o).SumToText(ArgReal(a, 0), ArgText(a, 1), ArgInt(a, 2), ArgInt(a, 3), ArgBool(a, 4)));
           }},
          {"SumToText2",
           [](TObject& o, TVariantArgs& a) {
             return Variant(Self(o).SumToText2(ArgReal(a, 0), ArgInt(a, 1), ArgInt(a, 2), ArgBool(a, 3), ArgBool(a, 4),
                                               ArgBool(a, 5), ArgText(a, 6)));
           }},
          {"FileSize",
           [](TObject& o, TVariantArgs& a) { return Variant(Self(o).FileSize(ArgText(a, 0), ArgBool(a, 1))); }},
          {"Mime", [](TObject& o, TVariantArgs& a) { return Variant(Self(o).Mime(TakeArgText(a, 0))); }},
          {"UnMime", [](TObject& o, TVariantArgs& a) { return Variant(Self(o).UnMime(ArgText(a, 0))); }},
          {"UnMimeToInteger",
           [](TObject& o, TVariantArgs& a) { return Variant(Self(o).UnMimeToInteger(ArgText(a, 0))); }},
          {"UnMimeToHexStr",
           [](TObject& o, TVariantArgs& a) { return Variant(Self(o).UnMimeToHexStr(ArgText(a, 0), ArgText(a, 1))); }},
          {"MimeUnicode",
           [](TObject& o, TVariantArgs& a) {
             return Variant(Self(o).MimeUnicode(platform::Utf8ToUtf16(ArgText(a, 0))));
           }},
          {"UnMimeUnicode", [](TObject& o, TVariantArgs& a) { return Variant(Self(o).UnMimeUnicode(ArgText(a, 0))); }},
          {"QnMime", [](TObject& o, TVariantArgs& a) { return Variant(Self(o).QnMime(ArgText(a, 0))); }},
          {"QnUnMime", [](TObject& o, TVariantArgs& a) { return Variant(Self(o).QnUnMime(ArgText(a, 0))); }},
          {"SaveSignToFiles",
           [](TObject& o, TVariantArgs& a) {
             return Variant(AnswerFileCall(Self(o), [&] {
               return Self(o).SaveSignToFiles(ArgText(a, 0), ArgText(a, 1), ArgText(a, 2), ArgText(a, 3));
             }));
           }},
          {"ReadMimeFileData",
           [](TObject& o, TVariantArgs& a) {
             return Variant(
                 AnswerFileCall(Self(o), [&] { return Self(o).ReadMimeFileData(ArgText(a, 0), ArgText(a, 1)); }));
           }},
          {"WriteMimeFileData",
           [](TObject& o, TVariantArgs& a) {
             return Variant(AnswerFileCall(Self(o), [&] { return Self(o).WriteMimeFileData(ArgText(a, 0)); }));
           }},
          {"SelectDirectory",
           [](TObject& o, TVariantArgs& a) {
             return Variant(
                 AnswerFileCall(Self(o), [&] { return Self(o).SelectDirectory(ArgText(a, 0), ArgText(a, 1)); }));
           }},
          {"SelectFile",
           [](TObject& o, TVariantArgs& a) {
             return Variant(AnswerFileCall(
                 Self(o), [&] { return Self(o).SelectFile(ArgText(a, 0), ArgText(a, 1), ArgText(a, 2)); }));
           }},
          {"ShowInputTextDialog",
           [](TObject& o, TVariantArgs& a) {
             return Variant(Self(o).ShowInputTextDialog(ArgText(a, 0), ArgText(a, 1), ArgInt(a, 2), ArgBool(a, 3)));
           }},
          {"LocalIPMACList", [](TObject& o, TVariantArgs& a) { return Variant(Self(o).LocalIPMACList(ArgInt(a, 0))); }},
          {"AuthorizeData", [](TObject& o, TVariantArgs& a) { return Variant(Self(o).AuthorizeData(ArgText(a, 0))); }},
          {"CalcCRCSumm", [](TObject& o, TVariantArgs& a) { return Variant(Self(o).CalcCRCSumm(ArgText(a, 0))); }},
          {"GetSystemName", [](TObject& o, TVariantArgs&) { return Variant(Self(o).GetSystemName()); }},
          {"GetSystemID",
           [](TObject& o, TVariantArgs& a) {
             return Variant(Self(o).GetSystemID(ArgInt(a, 0), ArgText(a, 1), ArgReal(a, 2), false));
           }},
          {"GetSystemIDSimple",
           [](TObject& o, TVariantArgs& a) {
             return Variant(Self(o).GetSystemID(ArgInt(a, 0), ArgText(a, 1), ArgReal(a, 2), true));
           }},
          {"GetSystemInfo", [](TObject& o, TVariantArgs& a) { return Variant(Self(o).GetSystemInfo(ArgText(a, 0))); }},
          {"XMLHexDecode", [](TObject& o, TVariantArgs& a) { return Variant(Self(o).XMLHexDecode(ArgText(a, 0))); }},
          {"XMLHexEncode", [](TObject& o, TVariantArgs& a) { return Variant(Self(o).XMLHexEncode(ArgText(a, 0))); }},
          {"RequestLoginPassword",
           [](TObject& o, TVariantArgs& a) { return Variant(Self(o).RequestLoginPassword(ArgText(a, 0))); }},
          {"RequestPin",
           [](TObject& o, TVariantArgs& a) {
             // The PIN argument is both input and output: its current text is proposed, and the
             // edited value is written back into argument 1 for the caller to read.
             std::string pin = ArgText(a, 1);
             const bool ok = Self(o).RequestPin(ArgText(a, 0), pin, ArgInt(a, 2));
             SetArgAt(a, 1, Variant(pin));
             return Variant(ok);
           }},
          {"ChangeLoginPassword",
           [](TObject& o, TVariantArgs& a) { return Variant(Self(o).ChangeLoginPassword(ArgText(a, 0))); }},
          {"KeyPressed", [](TObject& o, TVariantArgs& a) { return Variant(Self(o).KeyPressed(ArgInt(a, 0))); }},
          {"AntifrodInfo", [](TObject& o, TVariantArgs&) { return Variant(Self(o).AntifrodInfo()); }},
          {"AntivirusInfo", [](TObject& o, TVariantArgs&) { return Variant(Self(o).AntivirusInfo()); }},
          {"FirewallInfo", [](TObject& o, TVariantArgs&) { return Variant(Self(o).FirewallInfo()); }},
          {"SystemAutoUpdateOn", [](TObject&, TVariantArgs&) { return Variant(false); }},
          {"AvailableWinUpdatesNum", [](TObject& o, TVariantArgs&) { return Variant(Self(o).AvailableWinUpdatesNum()); }},
          {"WinUpdateInstalled", [](TObject&, TVariantArgs&) { return Variant(false); }},
          {"IsRemoteSession", [](TObject& o, TVariantArgs&) { return Variant(Self(o).IsRemoteSessionActive()); }},
          {"DriveType", [](TObject& o, TVariantArgs& a) { return Variant(Self(o).DriveType(ArgText(a, 0))); }},
          {"FileExist",
           [](TObject& o, TVariantArgs& a) {
             return Variant(AnswerFileCall(Self(o), [&] { return Self(o).FileExist(ArgText(a, 0)); }));
           }},
          {"ListFiles",
           [](TObject& o, TVariantArgs& a) { return Variant(Self(o).ListFilesEx(ArgText(a, 0), "*.*", true, false)); }},
          {"ListFilesEx",
           [](TObject& o, TVariantArgs& a) {
             return Variant(Self(o).ListFilesEx(ArgText(a, 0), ArgText(a, 1), ArgBool(a, 2), ArgBool(a, 3)));
           }},
          {"ListDirectories",
           [](TObject& o, TVariantArgs& a) {
             return Variant(Self(o).ListDirectoriesEx(ArgText(a, 0), "*.*", true, false));
           }},
          {"ListDirectoriesEx",
           [](TObject& o, TVariantArgs& a) {
             return Variant(Self(o).ListDirectoriesEx(ArgText(a, 0), ArgText(a, 1), ArgBool(a, 2), ArgBool(a, 3)));
           }},
          {"IsDirEmpty", [](TObject& o, TVariantArgs& a) { return Variant(Self(o).IsDirEmpty(ArgText(a, 0))); }},
          {"FindElement",
           [](TObject& o, TVariantArgs& a) {
             return Variant(
                 Self(o).FindElement(ArgText(a, 0), ArgText(a, 1), ArgInt(a, 2), ArgBool(a, 3), ArgInt(a, 4)));
           }},
          {"SelectDirectoryOnRemovableDriveOnly",
           [](TObject& o, TVariantArgs& a) {
             // Both entries call SelectDirectory with an empty initial folder, which makes the
             // last chosen folder the starting point.
             return Variant(AnswerFileCall(Self(o), [&] { return Self(o).SelectDirectory(ArgText(a, 0), ""); }));
           }},
          {"SelectDirectoryChooseNonEmptyOnly",
           [](TObject& o, TVariantArgs& a) {
             return Variant(AnswerFileCall(Self(o), [&] { return Self(o).SelectDirectory(ArgText(a, 0), ""); }));
           }},
          {"GetDriversListByType",
           [](TObject& o, TVariantArgs& a) { return Variant(Self(o).GetDriversListByType(ArgInt(a, 0))); }},
          {"ShellPrint", [](TObject& o, TVariantArgs& a) { return Variant(Self(o).ShellPrint(ArgText(a, 0))); }},
          {"SafeLogin", [](TObject& o, TVariantArgs& a) { return Variant(Self(o).SafeLogin(ArgText(a, 0))); }},
          {"SafePassword", [](TObject& o, TVariantArgs& a) { return Variant(Self(o).SafePassword(ArgText(a, 0))); }},
      });
  return info;
}

// ---- life cycle ------------------------------------------------------------------------

TToolsExecutor::TToolsExecutor(TComponent* AOwner) : TSystemParentObject(AOwner) {
  // If the second allocation throws, the catch frees what was built and rethrows, so no half-built
  // object leaks its parts.
  try {
    FCurrencyStorage = new TCurrencyStorage(this);
    FRequestForm = new TRequestForm(this);
  } catch (...) {
    delete FRequestForm;
    delete FCurrencyStorage;
    throw;
  }
}

TToolsExecutor::~TToolsExecutor() {
  // Traced before the owned parts are freed.
  ObjectTraceDestroy(this);
  // The request form is freed before the currency storage, the reverse of construction order.
  delete FRequestForm;
  FRequestForm = nullptr;
  delete FCurrencyStorage;
  FCurrencyStorage = nullptr;
}

// Adds up the counts returned by the base class, the four text fields, the list of granted folders
// and the currency storage when present.
uint64_t TToolsExecutor::SettleKeptData() {
  uint64_t bytes = TSystemParentObject::SettleKeptData();
  for (std::string* text : {&FCurrentData, &FLastChooseDir, &FInputTextData, &FLastFileName})
    bytes += SettleKeptText(*text);
  bytes += SettleKeptTexts(FGrantedFolders);
  if (FCurrencyStorage) bytes += FCurrencyStorage->SettleKeptData();
  return bytes;
}

// ---- properties ------------------------------------------------------------------------

std::string TToolsExecutor::GetLastFileName() const { return FLastFileName; }
// Only trimmed: template variables are not expanded in a name a page gives, so that no
// environment value can be read back through this property.
void TToolsExecutor::SetLastFileName(const std::string& Value) { FLastFileName = platform::Trim(Value); }
// Holds the MIME text read by ReadMimeFileData and decoded by WriteMimeFileData;
// AvailableWinUpdatesNum also writes its result list here.
std::string TToolsExecutor::GetCurrentData() const { return FCurrentData; }
void TToolsExecutor::SetCurrentData(const std::string& Value) { FCurrentData = Value; }
std::string TToolsExecutor::GetLastChooseDir() const { return FLastChooseDir; }
// A direct set changes the folder relative names are resolved against, but it grants nothing:
// UserPath still requires the result to lie inside a granted folder.
void TToolsExecutor::SetLastChooseDir(const std::string& Value) { FLastChooseDir = Value; }
std::string TToolsExecutor::GetInputTextData() const { return FInputTextData; }
void TToolsExecutor::SetInputTextData(const std::string& Value) { FInputTextData = Value; }
// Any value only raises an error message; nothing is stored.
void TToolsExecutor::SetQnVKXMLConfig(const std::string&) { ShowErrorMessage("Function SetQnVKXMLConfig not realized"); }
// Currency properties forward to the owned storage, which must exist; the constructor guarantees
// it does.
std::string TToolsExecutor::GetCurrencyDownloadMask() const { return FCurrencyStorage->GetCurrencyDownloadMask(); }
void TToolsExecutor::SetCurrencyDownloadMask(const std::string& Value) {
  FCurrencyStorage->SetCurrencyDownloadMask(Value);
}
// The dialogs configuration is process-global, so setting it through one object affects every
// object.
std::string TToolsExecutor::GetDialogsXMLConfig() const { return GlobalDialogsConfigurator().GetSourceName(); }
void TToolsExecutor::SetDialogsXMLConfig(const std::string& Value) { LoadConfigOf(GlobalDialogsConfigurator(), Value); }
std::string TToolsExecutor::GetDownloadCurrency() const { return FCurrencyStorage->GetSourceName(); }
void TToolsExecutor::SetDownloadCurrency(const std::string& Value) { LoadConfigOf(*FCurrencyStorage, Value); }
// With no global localizator, the getter answers "" and the setter does nothing.
std::string TToolsExecutor::GetLanguage() const {
  TLocalizator* global = GlobalLocalizator();
  return global ? global->GetLanguageID() : std::string();
}
void TToolsExecutor::SetLanguage(const std::string& Value) {
  if (TLocalizator* global = GlobalLocalizator()) global->SetLanguageID(Value);
}
std::string TToolsExecutor::GetLocResFile() const {
  TLocalizator* global = GlobalLocalizator();
  return global ? global->GetSourceName() : std::string();
}
void TToolsExecutor::SetLocResFile(const std::string& Value) {
  if (TLocalizator* global = GlobalLocalizator()) LoadConfigOf(*global, Value);
}
bool TToolsExecutor::GetShowCurrencyErrorMessage() const { return FCurrencyStorage->ShowCurrencyErrorMessage; }
void TToolsExecutor::SetShowCurrencyErrorMessage(bool Value) { FCurrencyStorage->ShowCurrencyErrorMessage = Value; }
std::string TToolsExecutor::GetLogin() const { return FRequestForm->GetLogin(); }
void TToolsExecutor::SetLogin(const std::string& Value) { FRequestForm->SetLogin(Value); }
std::string TToolsExecutor::GetPassword() const { return FRequestForm->GetPassword(); }
void TToolsExecutor::SetPassword(const std::string& Value) { FRequestForm->SetPassword(Value); }

// Answers the length of a property's text reply without building the text. It returns true once
// Length is set, and names it does not know go to the base class.
bool TToolsExecutor::TextPropertyReplyLength(const TPropInfo& Prop, uint64_t& Length) const {
  const std::string_view name = OwnPropertyName(StaticClassInfo(), Prop);
  // Helper for the properties whose length comes from another object: stores the number and
  // reports it handled.
  const auto told = [&Length](uint64_t Value) {
    Length = Value;
    return true;
  };
  if (name == "CurrentData" || name == "Data") return TextReplyLength(FCurrentData, Length);
  if (name == "LastFileName") return TextReplyLength(FLastFileName, Length);
  if (name == "LastChooseDir") return TextReplyLength(FLastChooseDir, Length);
  if (name == "InputTextData") return TextReplyLength(FInputTextData, Length);
  // Matches the setter, which stores nothing.
  if (name == "QnVKXMLConfig") return told(0);
  if (name == "CurrencyDownloadMask") return told(FCurrencyStorage->CurrencyDownloadMaskReplyLength());
  if (name == "DialogsXMLConfig") return told(GlobalDialogsConfigurator().SourceNameReplyLength());
  if (name == "DownloadCurrency") return told(FCurrencyStorage->SourceNameReplyLength());
  // Both names depend on the global localizator; without one their length is 0.
  if (name == "Language" || name == "LocResFile") {
    TLocalizator* global = GlobalLocalizator();
    if (!global) return told(0);
    return told(name == "Language" ? global->LanguageIDReplyLength() : global->SourceNameReplyLength());
  }
  if (name == "Login") return told(FRequestForm->LoginReplyLength());
  if (name == "Password") return told(FRequestForm->PasswordReplyLength());
  if (name == "LastError") return told(LastErrorReplyLength());
  return TSystemParentObject::TextPropertyReplyLength(Prop, Length);
}

// Sends text to the clipboard through the installed handler, copied out under the settings lock
// and called outside it.
void TToolsExecutor::SetClipBoardText(const std::string& Value) {
  TClipboardTextHandler handler;
  {
    std::lock_guard<std::mutex> guard(Settings().Lock);
    handler = Settings().Clipboard;
  }
  // A missing handler and a handler returning false are reported the same way.
  if (!handler || !handler(Value)) throw EClipboardException("Cannot open clipboard");
}

// ---- conversions -----------------------------------------------------------------------

namespace {

// Runs a codec; its exception goes to HandleException and the answer is Empty.
template <class R, class F>
R Convert(TToolsExecutor& Self, const char* Method, const char* Context, R Empty, F&& Codec) {
  // Only std::exception descendants are caught; anything else passes through to the dispatcher.
  try {
    return Codec();
  } catch (const std::exception& E) {
    Self.HandleException(Method, Context, E);
    return Empty;
  }
}

}  // namespace

// Takes the text by value and moves it into the encoder; the dispatcher passes it with TakeArgText
// so a large argument need not be copied.
std::string TToolsExecutor::Mime(std::string Text) {
  return Convert(*this, "Mime", "EncodeMimeWideToWide", std::string(),
                 [&] { return EncodeMimeTaking(std::move(Text)); });
}

std::string TToolsExecutor::UnMime(const std::string& Text) {
  return Convert(*this, "UnMime", "DecodeMimeWideToWide", std::string(), [&] { return DecodeMimeValue(Text); });
}

// Reads the first up to four decoded bytes as a little-endian number: bytes 01 02 give 0x0201 =
// 513, and five or more bytes use only the first four.
int32_t TToolsExecutor::UnMimeToInteger(const std::string& Text) {
  return Convert(*this, "UnMimeToInteger", "DecodeMimeUnicode", int32_t(0), [&] {
    const std::string bytes = DecodeMimeText(Text);
    uint32_t v = 0;
    // Unsigned shifts avoid overflow; the final cast makes 0xFFFFFFFF come out as -1.
    for (size_t i = 0; i < std::min<size_t>(4, bytes.size()); ++i)
      v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    return static_cast<int32_t>(v);
  });
}

// Upper-case hex with Separator between bytes: bytes 0A FF with ":" give "0A:FF".
std::string TToolsExecutor::UnMimeToHexStr(const std::string& Text, const std::string& Separator) {
  return Convert(*this, "UnMimeToHexStr", "DecodeMimeUnicode", std::string(), [&] {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : DecodeMimeBytes(Text)) {
      out += kHex[b >> 4];
      out += kHex[b & 15];
      out += Separator;
    }
    // The loop appends a separator after every byte, so one trailing separator is cut; no decoded
    // bytes give "".
    if (!out.empty() && !Separator.empty()) out.resize(out.size() - Separator.size());
    return out;
  });
}

std::string TToolsExecutor::MimeUnicode(const std::u16string& Text) {
  return Convert(*this, "MimeUnicode", "EncodeMimeUnicode", std::string(), [&] { return EncodeMimeUnicode(Text); });
}

std::u16string TToolsExecutor::UnMimeUnicode(const std::string& Text) {
  return Convert(*this, "UnMimeUnicode", "DecodeMimeUnicode", std::u16string(),
                 [&] { return DecodeMimeUnicode(Text); });
}

// An empty text answers "" without calling the encoder.
std::string TToolsExecutor::QnMime(const std::string& Text) {
  return Convert(*this, "QnMime", "EncodeMimeZivadString", std::string(), [&] {
    return Text.empty() ? std::string() : EncodeMimeUtf8Text(Text);
  });
}

std::string TToolsExecutor::QnUnMime(const std::string& Text) {
  return Convert(*this, "QnUnMime", "DecodeMimeZivadStringToString", std::string(),
                 [&] { return DecodeMimeToText(Text); });
}

// No exception wrapper here: errors from the escaping reach the dispatcher.
std::string TToolsExecutor::XMLHexEncode(const std::string& Text) { return XMLHexEscape(Text); }

std::string TToolsExecutor::XMLHexDecode(const std::string& Text) { return UnescapeText(Text, '%', 1); }

// CRC-32 over the text as UTF-16 little-endian, so "A" is hashed as bytes 41 00. The register
// starts at 0xFFFFFFFF, and UpdateCrc32's result is returned with no further step here.
uint32_t TToolsExecutor::CalcCRCSumm(const std::string& Text) {
  const std::u16string units = platform::Utf8ToUtf16(Text);
  std::string bytes;
  bytes.reserve(units.size() * 2);
  // Low byte first for each code unit. Characters outside the BMP contribute both surrogate units.
  for (char16_t u : units) {
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  }
  return UpdateCrc32(0xFFFFFFFFu, bytes.data(), static_cast<int32_t>(bytes.size()));
}

// Key code 20 is the only one answered; it reports whether a Caps Lock light is lit.
bool TToolsExecutor::KeyPressed(int32_t Key) {
  // Any other code records a localized error and answers false.
  if (Key != 20) {
    SetLocalizedError("VEDadiz_ERR_KeyPressedViolation", {}, {});
    return false;
  }
  return CapsLockLightOn();
}

// ---- folders the user chose --------------------------------------------------------------

void TToolsExecutor::GrantFolder(const std::string& Folder) {
  // Folders are stored in Canonical form so that Inside and DialogStartFolder can compare plain
  // strings.
  const std::string canonical = Canonical(Folder);
  // A folder that cannot be resolved is silently not granted.
  if (canonical.empty()) return;
  // The object's own lock protects FGrantedFolders, since UserPath and DialogStartFolder read it
  // under the same lock.
  Lock();
  bool known = false;
  for (const auto& f : FGrantedFolders) known = known || f == canonical;
  if (!known) FGrantedFolders.push_back(canonical);
  Unlock();
}

// Turns a caller-given name into a canonical path inside a granted folder, or returns "" with
// "Wrong FileName!" as last error. Example: with "/home/u/out" granted and chosen last, "a.txt"
// gives "/home/u/out/a.txt", while "../x" is refused.
std::string TToolsExecutor::UserPath(const std::string& Name) {
  std::string path = platform::Trim(Name);
  // A ".." step is refused before resolution, whatever it would resolve to.
  bool ok = !path.empty() && !HasParentStep(path);
  // A relative name needs a last chosen folder to be joined to; the comma expression stores the
  // joined path and keeps ok true.
  if (ok && path[0] != '/') ok = !FLastChooseDir.empty() && (path = CombinePath(FLastChooseDir, path), true);
  // Checking the canonical form means a link that leads out of every granted folder is refused.
  std::string canonical = ok ? Canonical(path) : std::string();
  bool inside = false;
  if (!canonical.empty()) {
    Lock();
    for (const auto& f : FGrantedFolders) inside = inside || Inside(canonical, f);
    Unlock();
  }
  if (!inside) {
    // VisibleFileName shapes the name that goes into the message.
    SetLastError("Wrong FileName! (" + VisibleFileName(Name) + ")");
    return {};
  }
  return canonical;
}

// Chooses where an open or save dialog starts. A name with an existing folder part starts in that
// folder; otherwise an absolute name starts in the user's key folder and a relative one in the
// base.
std::string TToolsExecutor::DialogStartFolder(const std::string& Name) {
  // A relative name is read from and written to the folder the user chose last here; before
  // any choice the user's key folder stands in, where the file methods take relative names.
  std::string base = Canonical(FLastChooseDir);
  // The last chosen folder is used only if it was granted exactly; a value set directly through
  // LastChooseDir is not enough.
  bool chosen = false;
  if (!base.empty()) {
    Lock();
    for (const auto& f : FGrantedFolders) chosen = chosen || f == base;
    Unlock();
  }
  if (!chosen) base = platform::UserKeyFolder();
  const std::string name = platform::Trim(Name);
  if (name.empty()) return base;
  // The folder part is computed on the joined form for relative names, so "sub/x.txt" looks at
  // base/sub.
  const std::string folder = Canonical(FolderPart(name[0] == '/' ? name : CombinePath(base, name)));
  if (IsDirectory(folder)) return folder;
  return name[0] == '/' ? platform::UserKeyFolder() : base;
}

// ---- files, folders and dialogs ---------------------------------------------------------

bool TToolsExecutor::SaveSignToFiles(const std::string& Folder, const std::string& Data, const std::string& Sign,
                                     const std::string& FileName) {
  // Rejects bad characters in either name before any dialog is shown.
  if (!CheckFileNameCharacters(Folder) || !CheckFileNameCharacters(FileName)) return false;
  // The folder dialog starts at the nearest existing folder of this one.
  std::string folder = Folder.empty() ? FLastChooseDir : Folder;
  ShowWaitForm(GetLocalResource("VEDadiz_WF_SaveSigns"));
  // The guard hides the wait form on every return path, early ones included.
  struct THide {
    TToolsExecutor* Self;
    ~THide() { Self->HideWaitForm(false); }
  } hide{this};
  // The user confirms or changes the folder; a cancel answers false and leaves FLastChooseDir and
  // the grants unchanged.
  if (!ChooseFolderFrom(GetLocalResource("VEDadiz_MSG_ChooseDiForSaveSignDescribe"), folder)) return false;
  FLastChooseDir = folder;
  // Granting the chosen folder makes its files reachable by the name-based methods afterwards.
  GrantFolder(folder);
  std::string base;
  // Builds the common base name, without extension, for both output files.
  if (!FileNameInFolder(folder, FileName, base)) return false;
  // A decoding failure ends the method; a failure of writing goes on to the dispatcher.
  const auto decode = [this](const std::string& Text, std::string& Bytes) {
    try {
      Bytes = DecodeMimeText(Text);
      return true;
    } catch (const std::exception& E) {
      HandleException("SaveSignToFiles", "DecodeMimeWideToAnsi", E);
      return false;
    }
  };
  std::string bytes;
  // The data file is written before the signature is decoded, so a bad Sign leaves the .dat file
  // in place without its .sig.
  const std::string datFile = base + ".dat";
  ObjectTraceMessageEx(this, "Save Dat File", {"FileName"}, {datFile});
  if (!decode(Data, bytes)) return false;
  SaveDataToFile(datFile, bytes);
  const std::string sigFile = base + ".sig";
  ObjectTraceMessageEx(this, "Save sig File", {"FileName"}, {sigFile});
  // The same buffer is reused; the signature bytes replace the data bytes.
  if (!decode(Sign, bytes)) return false;
  return SaveDataToFile(sigFile, bytes);
}

// Loads a file as MIME text into CurrentData and stores the path used in LastFileName.
bool TToolsExecutor::ReadMimeFileData(const std::string& FileName, const std::string& Filter) {
  SetLastFileName(FileName);
  // The name as used: without its leading and trailing blanks and control characters.
  if (!CheckFileNameCharacters(FLastFileName)) return false;
  ShowWaitForm(GetLocalResource("VEDadiz_WF_FileRead"));
  struct THide {
    TToolsExecutor* Self;
    ~THide() { Self->HideWaitForm(false); }
  } hide{this};
  // A name from the page is read only inside a folder the user chose; otherwise the user
  // picks the file, with the page's name as proposal.
  std::string path = FLastFileName.empty() ? std::string() : UserPath(FLastFileName);
  // A refused name, a missing file or a folder all lead to the open dialog.
  if (path.empty() || !IsRegularFile(path)) {
    // The user picks the file instead: the name the page gave is no refusal of the user's,
    // and a cancel answers False with no error.
    ClearLastError();
    std::string chosen = FLastFileName;
    if (!OpenFileDialog("Open file", Filter.empty() ? kAllFilesFilter : Filter, chosen,
                        DialogStartFolder(FLastFileName)))
      return false;
    // The dialog's choice replaces the page's name and its folder is granted, so later calls can
    // use the same name directly.
    FLastFileName = platform::Trim(chosen);
    path = FLastFileName;
    GrantFolder(FolderPart(path));
  } else {
    // The canonical path is stored, not the page's spelling.
    FLastFileName = path;
  }
  std::string data;
  // A read failure keeps the new LastFileName and leaves CurrentData as it was.
  if (!LoadDataFromFile(path, data)) return false;
  try {
    // CurrentData changes only after a successful read and encode.
    FCurrentData = EncodeMimeString(data);
    return true;
  } catch (const std::exception& E) {
    HandleException("ReadMimeFileData", "EncodeDataToMime", E);
    return false;
  }
}

// Decodes CurrentData and writes it to a file. An empty name reuses LastFileName, and when no
// usable path exists the user picks one in a save dialog.
bool TToolsExecutor::WriteMimeFileData(const std::string& FileName) {
  // An empty argument keeps the previous name, so repeated saves go to the same file.
  if (!FileName.empty()) SetLastFileName(FileName);
  // The name as used (this one or the last one): without its leading and trailing blanks
  // and control characters.
  if (!CheckFileNameCharacters(FLastFileName)) return false;
  ShowWaitForm(GetLocalResource("VEDadiz_WF_FileWrite"));
  struct THide {
    TToolsExecutor* Self;
    ~THide() { Self->HideWaitForm(false); }
  } hide{this};
  std::string path;
  // A name naming a folder goes straight to the dialog.
  if (!FLastFileName.empty() && !IsDirectory(FLastFileName)) {
    path = UserPath(FLastFileName);
    if (!path.empty()) {
      const std::string folder = FolderPart(path);
      // A missing target folder is created; if creation fails, the path is dropped and the dialog
      // decides.
      if (!folder.empty() && !IsDirectory(folder) && !platform::ForceDirectories(folder)) path.clear();
    }
  }
  // Clearing the error means UserPath's refusal is not reported when the user then picks a file.
  if (path.empty()) {
    ClearLastError();
    std::string chosen = FLastFileName;
    if (!ChooseAnySaveFileName(chosen, DialogStartFolder(FLastFileName))) return false;
    path = platform::Trim(chosen);
    GrantFolder(FolderPart(path));
  }
  // The path is recorded before decoding, so a decode failure still changes LastFileName.
  FLastFileName = path;
  std::string bytes;
  try {
    bytes = DecodeMimeString(FCurrentData);
  } catch (const std::exception& E) {
    HandleException("WriteMimeFileData", "DecodeMimeAnsiToAnsi", E);
    return false;
  }
  // The answer is whether writing succeeded; the dialogs' wait form is hidden afterwards by the
  // guard.
  return SaveDataToFile(path, bytes);
}

// An empty InitialDir starts from the last chosen folder.
bool TToolsExecutor::SelectDirectory(const std::string& Caption, const std::string& InitialDir) {
  if (!CheckFileNameCharacters(InitialDir)) return false;
  std::string folder = InitialDir.empty() ? FLastChooseDir : InitialDir;
  // A cancel answers false and leaves the last folder and the grants unchanged.
  if (!ChooseFolderFrom(Caption, folder)) return false;
  FLastChooseDir = folder;
  GrantFolder(folder);
  return true;
}

// Lets the user pick an existing file. Only a non-directory choice is stored and its folder
// granted.
bool TToolsExecutor::SelectFile(const std::string& Caption, const std::string& FileName, const std::string& Filter) {
  if (!CheckFileNameCharacters(FileName)) return false;
  std::string chosen = FileName;
  // Unlike ReadMimeFileData, no start folder is computed here; the dialog gets only the proposed
  // name.
  if (!OpenFileDialog(Caption, Filter.empty() ? kAllFilesFilter : Filter, chosen)) return false;
  // A choice that is a folder or does not exist answers false without touching LastFileName.
  if (!IsRegularFile(chosen)) return false;
  FLastFileName = platform::Trim(chosen);
  GrantFolder(FolderPart(FLastFileName));
  return true;
}

// Shows an input box proposing InputTextData and stores the edited text only when the dialog
// answers true.
bool TToolsExecutor::ShowInputTextDialog(const std::string& Caption, const std::string& Message, int32_t MaxLength,
                                         bool SingleButton) {
  std::string yes, no;
  // One button takes the OK caption from the global localizator (or "" without one) and leaves the
  // second caption empty; two buttons use Yes and No.
  if (SingleButton) {
    TLocalizator* global = GlobalLocalizator();
    yes = global ? global->GetLocalResource("VEDadiz_InputDialogButtonOk_Caption") : std::string();
  } else {
    yes = GetLocalResource("VEDadiz_InputDialogButtonYes_Caption");
    no = GetLocalResource("VEDadiz_InputDialogButtonNo_Caption");
  }
  std::string text = FInputTextData;
  const bool ok = ShowInputBoxEx(Caption, Message, text, MaxLength, yes, no);
  if (ok) FInputTextData = text;
  return ok;
}

// Size in bytes of a file, or of the first match when the last part of the name has * or ?, or the
// sum of a folder. -1 covers refusal, no match and stat failure.
int64_t TToolsExecutor::FileSize(const std::string& Name, bool NoFolderSum) {
  const std::string path = UserPath(Name);
  if (path.empty()) return -1;
  std::string entry;
  const std::string last = path.substr(path.find_last_of('/') + 1);
  if (last.find_first_of("*?") == std::string::npos) {
    if (access(path.c_str(), F_OK) == 0) entry = path;
  } else {
    std::error_code ec;
    // Directory order is unspecified, so with several matches which one is measured is not fixed.
    for (fs::directory_iterator it(FolderPart(path), ec), end; !ec && it != end; it.increment(ec))
      if (MatchesFileMask(it->path().filename().string(), last)) {
        entry = it->path().string();
        break;
      }
  }
  if (entry.empty()) return -1;
  // A folder is summed with "*.*" over its whole tree unless NoFolderSum asks for -1.
  if (IsDirectory(entry)) return NoFolderSum ? -1 : GetFolderSize(entry, "*.*", true);
  struct stat st {};
  return stat(entry.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// A refused path reports DRIVE_NO_ROOT_DIR instead of querying anything.
int32_t TToolsExecutor::DriveType(const std::string& Path) {
  const std::string path = UserPath(Path);
  return path.empty() ? DRIVE_NO_ROOT_DIR : GetDriveTypeOfPath(path);
}

// A refused name gives "" from UserPath, which IsRegularFile rejects, so the answer is false.
bool TToolsExecutor::FileExist(const std::string& Name) {
  const std::string path = UserPath(Name);
  return IsRegularFile(path);
}

// Lists matching files as CRLF-terminated lines; a refused folder answers "".
std::string TToolsExecutor::ListFilesEx(const std::string& Dir, const std::string& Masks, bool FullPath,
                                        bool Recursive) {
  const std::string dir = UserPath(Dir);
  if (dir.empty()) return {};
  std::vector<std::string> list;
  ListFiles(dir, Masks, list, Recursive, FullPath);
  return JoinLines(list);
}

std::string TToolsExecutor::ListDirectoriesEx(const std::string& Dir, const std::string& Mask, bool FullPath,
                                              bool Recursive) {
  const std::string dir = UserPath(Dir);
  if (dir.empty()) return {};
  std::vector<std::string> list;
  ListSubFolders(dir, Mask, list, Recursive, FullPath);
  return JoinLines(list);
}

// A refused folder also answers true, the same as an empty one.
bool TToolsExecutor::IsDirEmpty(const std::string& Dir) {
  const std::string dir = UserPath(Dir);
  return dir.empty() || FindFileInTree(dir, "", 0, false, 1).empty();
}

// A refused folder answers "" without searching.
std::string TToolsExecutor::FindElement(const std::string& Dir, const std::string& Masks, int32_t Kind,
                                        bool Recursive, int32_t Index) {
  const std::string dir = UserPath(Dir);
  return dir.empty() ? std::string() : FindFileInTree(dir, Masks, Kind, Recursive, Index);
}

// Not gated by UserPath: this lists drives, not a caller-given path.
std::string TToolsExecutor::GetDriversListByType(int32_t Type) { return ListDrivesOfType(Type); }

// Prints a file from a granted folder by running the configured print command and maps the outcome
// onto the shell-style codes above.
int32_t TToolsExecutor::ShellPrint(const std::string& FileName) {
  const std::string path = UserPath(FileName);
  // An empty path from a refused name fails here too, giving the not-found code.
  if (!IsRegularFile(path)) return kPrintFileNotFound;
  std::string program;
  {
    std::lock_guard<std::mutex> guard(Settings().Lock);
    program = Settings().PrintCommand;
  }
  ObjectTraceMessageEx(this, "ShellPrint", {"FileName", "Command"}, {path, program});
  // The program runs in the file's folder with the file path as its only argument.
  return RunQuiet(program, path, FolderPart(path)) == 0 ? kPrintAccepted : kPrintNoService;
}

// ---- login, password and PIN -------------------------------------------------------------

bool TToolsExecutor::RequestLoginPassword(const std::string& Pswd) { return FRequestForm->RequestLoginPassword(Pswd); }

int32_t TToolsExecutor::ChangeLoginPassword(const std::string& Pswd) {
  return FRequestForm->ChangeLoginPassword(Pswd);
}

// The trailing 0 is passed to the request form as is.
bool TToolsExecutor::RequestPin(const std::string& KeyName, std::string& Pin, int32_t MaxLen) {
  return FRequestForm->RequestPin(KeyName, Pin, MaxLen, 0);
}

// An empty stored value answers "" without sealing, so the caller cannot tell it from a sealing
// failure by length alone.
std::string TToolsExecutor::SafeLogin(const std::string& Salt) {
  const std::string value = FRequestForm->GetSafeLogin();
  return value.empty() ? std::string() : SealText(value, Salt);
}

std::string TToolsExecutor::SafePassword(const std::string& Salt) {
  const std::string value = FRequestForm->GetSafePassword();
  return value.empty() ? std::string() : SealText(value, Salt);
}

// ---- amounts in words ------------------------------------------------------------------

std::string TToolsExecutor::SumToText(double Sum, const std::string& Language, int32_t Code, int32_t Digits,
                                      bool FractionAsDigits) {
  // Cleared first, so a later error message belongs to this call.
  ClearLastError();
  // The upper-cased language goes to SumInWords, while GetCurrency receives the text as given.
  const std::string language = UpperAscii(Language);
  try {
    // Currency names and grammatical genders come from the storage; if it throws, the error is
    // recorded and the fallback below still answers.
    const TOneCurrency c = FCurrencyStorage->GetCurrency(this, Language, Code);
    return SumInWords(Digits, c.MajorGender, c.MajorForm1, c.MajorForm2, c.MajorForm5, c.MinorGender, c.MinorForm1,
                      c.MinorForm2, c.MinorForm5, FractionAsDigits, language, Sum);
  } catch (const std::exception& E) {
    SetLastError(E.what());
    ObjectTraceError(this, std::string("Error SumToText ErrorMsg: ") + kCrLf + GetLastErrorMessage());
  }
  try {
    // Fallback with neutral currency forms; the error from the first attempt stays as last error
    // even when this succeeds.
    return SumInWords(Digits, 0, ",", ",", ",", 0, "|", "", "", FractionAsDigits, language, Sum);
  } catch (const std::exception& E) {
    HandleException("SumToText", "Second call", E);
    return {};
  }
}

// Packs the flags into the style bits CurrencySumToText expects; Language 2 selects English and
// any other value sets no language bit.
std::string TToolsExecutor::SumToText2(double Sum, int32_t Currency, int32_t Language, bool WithFraction,
                                       bool FractionInWords, bool FullNames, const std::string& Template) {
  uint8_t bits = 0;
  if (Language == 2) bits |= stEnglish;
  if (WithFraction) bits |= stWithFraction;
  if (FullNames) bits |= stFullNames;
  if (FractionInWords) bits |= stFractionWords;
  try {
    return CurrencySumToText(Currency, bits, Template, Sum);
  } catch (const std::exception& E) {
    HandleException("SumToText2", "Sum2Text", E);
    return {};
  }
}

// ---- facts about the computer ----------------------------------------------------------

std::string TToolsExecutor::GetSystemName() { return GetComputerNameText(); }

// Reports whether the session is remote.
bool TToolsExecutor::IsRemoteSessionActive() { return IsRemoteSession(); }

// Reports the installed antivirus products one per CRLF line; a failure is folded into the text
// instead of thrown, so the antifraud report always gets an entry.
std::string TToolsExecutor::AntivirusText() {
  try {
    std::vector<std::string> list;
    GetSecurityCenterProducts(TSecurityCenterProduct::AntiVirusProduct, list);
    return JoinLines(list);
  } catch (const std::exception& E) {
    return std::string("Error get AntivirusInfo: ") + E.what();
  }
}

// The sealed form for callers; AntifrodReportText uses the unsealed text.
std::string TToolsExecutor::AntivirusInfo() {
  std::string text = AntivirusText();
  SealResult(text);
  return text;
}

// Same shape as AntivirusInfo, with the failure text folded in before sealing.
std::string TToolsExecutor::FirewallInfo() {
  std::string text;
  try {
    std::vector<std::string> list;
    GetSecurityCenterProducts(TSecurityCenterProduct::FirewallProduct, list);
    text = JoinLines(list);
  } catch (const std::exception& E) {
    text = std::string("Error on get FirewallInfo: ") + E.what();
  }
  SealResult(text);
  return text;
}

// Counts pending updates and leaves their names, one per line, in CurrentData; on failure
// CurrentData is emptied and 0 is answered.
int32_t TToolsExecutor::AvailableWinUpdatesNum() {
  // Marks CurrentData while the query runs, so a reader during the search does not see stale data.
  FCurrentData = "Search WinUpdates";
  try {
    std::vector<std::string> list;
    QueryWindowsUpdates(list, false);
    FCurrentData = JoinLines(list);
    return static_cast<int32_t>(list.size());
  } catch (const std::exception& E) {
    FCurrentData.clear();
    HandleException("AvailableWinUpdatesNum", "WinUpdateInstalledWUA", E);
    return 0;
  }
}

// Adapter entries joined with ";" and no trailing separator, then sealed.
std::string TToolsExecutor::LocalIPMACList(int32_t Kind) {
  std::vector<std::string> list;
  ListNetworkAdapters(list, Kind, "=");
  std::string text;
  // Example: {"a","b"} becomes "a;b".
  for (size_t i = 0; i < list.size(); ++i) text += (i ? ";" : "") + list[i];
  SealResult(text);
  return text;
}

// Same adapter list with kind 0, but joined as CRLF lines and sealed with the caller's salt.
std::string TToolsExecutor::AuthorizeData(const std::string& Salt) {
  std::vector<std::string> list;
  ListNetworkAdapters(list, 0, "=");
  return SealText(JoinLines(list), Salt);
}

// Five hardware facts on CRLF lines, sealed with the salt and then MIME-encoded.
std::string TToolsExecutor::GetSystemInfo(const std::string& Salt) {
  const std::string text = GetProcessorInfo() + kCrLf + GetBiosSerial() + kCrLf + GetBaseBoardSerial() + kCrLf +
                           GetDiskModel() + kCrLf + GetMacAddressesText();
  return EncodeMimeValue(SealText(text, Salt));
}

// Identifier from the hardware and from the date, amount and text. Simple drops the BIOS serial
// and MAC addresses from the hardware part.
std::string TToolsExecutor::GetSystemID(int32_t Date, const std::string& Text, double Amount, bool Simple) {
  const std::string hardware = Simple ? GetProcessorInfo() + GetBaseBoardSerial() + GetDiskModel()
                                      : GetProcessorInfo() + GetBiosSerial() + GetBaseBoardSerial() +
                                            GetDiskModel() + GetMacAddressesText();
  // Both hashes are 32 lower-case hex characters, so the loop below pairs them character by
  // character.
  const std::string h1 = Md5Hex(hardware);
  // Date and amount are rendered in fixed forms so the same inputs give the same hash on every
  // locale.
  const std::string h2 = Md5Hex(DayNumberText(Date) + AmountText(Amount) + Text);
  static const char* const kHex = "0123456789ABCDEF";
  std::string id;
  for (size_t i = 0; i < h1.size(); ++i) {
    // The hex characters, not the digest bytes, are XORed: '0' (0x30) with 'a' (0x61) gives 0x51,
    // written "51". The result has 64 upper-case hex characters.
    const auto x = static_cast<unsigned char>(h1[i] ^ h2[i]);
    id += kHex[x >> 4];
    id += kHex[x & 15];
  }
  SealResult(id);
  return id;
}

// Builds the unsealed antifraud XML: antivirus text, remote-session flag, output of the network
// and process commands, and browser extensions.
std::string TToolsExecutor::AntifrodReportText() {
  std::vector<std::string> network, processes;
  {
    // The commands are copied under the settings lock and run after it is released.
    std::lock_guard<std::mutex> guard(Settings().Lock);
    network = Settings().NetworkConfigCommand;
    processes = Settings().ProcessListCommand;
  }
  std::unique_ptr<TXMLDocument> doc = NewXMLDocument();
  // The root element is the document's only top-level node; all values below are children of it.
  const TDOMNode root = XMLAppendElement(doc.get(), "Antifrod");
  XMLSetAttribute(root, "version", "1.0");
  XMLWriteValue(root, "AntivirusInfo", XMLEscapeText(AntivirusText()));
  XMLWriteValue(root, "IsRemoteSession", IsRemoteSession() ? "True" : "False");
  XMLWriteValue(root, "IpConfigAll", XMLEscapeText(RunCommandCaptureOutput(network)));
  XMLWriteValue(root, "Tasklist", XMLEscapeText(RunCommandCaptureOutput(processes)));
  BrowserExtensionsToXML(XMLForceNodePath(root, "BrowserExtensions", false));
  // Serialized before the document is freed; the text is independent of the document afterwards.
  std::string text = XMLDocumentToText(doc.get());
  FreeXMLDocument(doc);
  // The report carries exactly one declaration, its own, directly before the document.
  if (text.rfind("<?xml", 0) == 0) {
    // Removes everything up to the serializer's "?>" and the newlines after it. If "<?xml" has no
    // "?>", end is 0 and nothing is erased.
    size_t end = text.find("?>");
    end = end == std::string::npos ? 0 : end + 2;
    while (end < text.size() && (text[end] == '\n' || text[end] == '\r')) ++end;
    text.erase(0, end);
  }
  // Example: "<?xml version=\"1.0\"?>\r\n<Antifrod .../>" becomes kXMLDeclaration followed
  // directly by "<Antifrod .../>".
  return kXMLDeclaration + text;
}

// The sealed report that callers receive.
std::string TToolsExecutor::AntifrodInfo() {
  std::string text = AntifrodReportText();
  SealResult(text);
  return text;
}

// ---- unit ------------------------------------------------------------------------------

void StartToolsExecutorUnit() {
  // Registration runs once per process even when the unit is started from several threads or more
  // than once.
  static std::once_flag once;
  std::call_once(once, [] { RegisterObjectClass<TToolsExecutor>(); });
}

}  // namespace korvel
