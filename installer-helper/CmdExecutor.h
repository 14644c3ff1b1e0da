#pragma once
// ZtHelper's program frame: the command line, the operation table, the help text, the log
// and result output and the path helpers the operations share.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/TextBasics.h"

namespace korvel::zthelper {

enum TOpType : uint8_t { otNone = 0, otRunDLL, otCheckLocks, otUnLockFiles, otCheckDelete, otRunExe, otTest };

struct TCMDInfo {
  TOpType OpType = otNone;
  int32_t FuncType = 0;
  std::string DllName, FuncName, ExeName, Params, WorkDir, InFiles, OutTarget;
  bool ExtIn = false, ExtOut = false, ExtExe = false, Wait = false, Admin = false, CheckExit = false;
};

class TCmdExecutor {
 public:
  // args: the program's arguments without the program name; commandLine: the whole
  // command line as received, for the log of the dll operation.
  TCmdExecutor(std::vector<std::string> args, std::string commandLine);

  // Runs one operation and answers the process exit code.
  int Run();

  const TCMDInfo& Info() const { return FInfo; }
  const std::string& ErrorText() const { return FErrorText; }
  bool ParseParams();

 private:
  void ExecuteOperation();
  void RunDll();
  void OwnTest();

  std::vector<std::string> FArgs;
  std::string FCommandLine;
  TCMDInfo FInfo;
  std::string FErrorText;
};

// One command-line argument. Answers false when it is no switch (first character neither
// "-" nor "/"); key and value are then left as they were.
bool SplitSwitch(const std::string& argument, std::string& stripped, std::string& key, std::string& value);

// Integer text as the command line accepts it: optional sign, decimal digits, or hexadecimal
// after "$" or "0x"; within 32 bits.
bool TryStrToInt(const std::string& text, int32_t& out);

// Pascal's Trim: blanks and control characters off both ends.
using platform::Trim;

void ShowHelp();
// The help text's lines, in order.
const std::vector<std::string>& HelpLines();
// "[dd:mm:yyyy hh:nn:ss] " followed by the text, as one line on standard output.
void WriteLogLine(const std::string& text);
// The same line on standard error: the record of what unlock did to other processes, kept
// apart from the result words that the installer reads on standard output.
void WriteDiagLine(const std::string& text);
void WriteLine(const std::string& text);
// Delivers a result text: empty or "console" -> standard output, "no" -> nowhere, else a file.
void WriteResult(const std::string& target, const std::string& text);

// Folder of the running program file, without a trailing separator.
std::string HelperFolder();
bool IsAbsolutePath(const std::string& name);
// The long form of an existing path. Linux knows no short names, so the text stays as it is.
std::string ExpandToLongName(const std::string& name);
std::string MakeAbsoluteName(const std::string& name);

// Parameter texts are one line as an installer writes them; a program gets an argument
// vector. Words are separated by blanks; double quotes group blanks into a word and are
// removed; a backslash run followed by a quote follows the usual Windows rules (2n
// backslashes -> n and the quote groups, 2n+1 -> n and a literal quote); "" inside quotes
// is a literal quote; other backslashes are literal.
std::vector<std::string> SplitCommandLine(const std::string& text);
// The inverse: joins arguments, quoting those that need it, so SplitCommandLine gives them back.
std::string JoinCommandLine(const std::vector<std::string>& args);
// Replaces %NAME% by the value of the environment variable NAME; undefined names stay.
std::string ExpandEnvironmentRefs(const std::string& text);

}  // namespace korvel::zthelper
