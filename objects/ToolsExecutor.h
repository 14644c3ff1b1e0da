#pragma once
// The tools object "VEDadiz": everything a bank's page needs that is not cryptography.
// Base64 and hexadecimal conversions, files and folders the user chooses, an input box,
// login and PIN dialogs, amounts in words, checksums, file lists, printing, and facts about
// the computer (most of them sealed for the bank's server), including the anti-fraud report.
//
// Every file or folder name that a page hands over is used only inside a folder the user
// chose in one of this object's dialogs; names for files inside such a folder may not hold
// path delimiters or be "." or "..".
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "objects/SystemParentObject.h"

namespace korvel {

class TRequestForm;
class TCurrencyStorage;

// Puts a text on the system clipboard; false when it could not. Installed by the GUI.
using TClipboardTextHandler = std::function<bool(const std::string& Text)>;
void SetClipboardTextHandler(TClipboardTextHandler Handler);

// Where the keyboard's Caps Lock light is read: the LED class folder of the system
// (entries named "...::capslock" with a "brightness" file). Tests point it elsewhere.
void SetCapsLockLedFolder(const std::string& Folder);
// True when a Caps Lock light of that folder is on; false when none can be read.
bool CapsLockLightOn();

// The program that prints a file (default "lp", found on the search path); it is run
// with the file's full name as its only argument, without a shell.
void SetPrintCommand(const std::string& Program);
// The commands whose output goes into the anti-fraud report: the network configuration
// (default "ip addr") and the process list (default "ps -e -o pid,user,rss,args").
void SetAntifrodCommands(const std::vector<std::string>& NetworkConfig, const std::vector<std::string>& ProcessList);

class TToolsExecutor : public TSystemParentObject {
  KORVEL_PUBLISHED_CLASS()
  KORVEL_OBJECT_ID("VEDadiz")

 public:
  explicit TToolsExecutor(TComponent* AOwner);
  ~TToolsExecutor() override;

  // ---- published properties
  std::string GetLastFileName() const;
  void SetLastFileName(const std::string& Value);
  std::string GetCurrentData() const;
  void SetCurrentData(const std::string& Value);
  std::string GetLastChooseDir() const;
  void SetLastChooseDir(const std::string& Value);
  std::string GetInputTextData() const;
  void SetInputTextData(const std::string& Value);
  std::string GetQnVKXMLConfig() const { return {}; }
  void SetQnVKXMLConfig(const std::string& Value);
  std::string GetCurrencyDownloadMask() const;
  void SetCurrencyDownloadMask(const std::string& Value);
  std::string GetDialogsXMLConfig() const;
  void SetDialogsXMLConfig(const std::string& Value);
  std::string GetDownloadCurrency() const;
  void SetDownloadCurrency(const std::string& Value);
  std::string GetLanguage() const;
  void SetLanguage(const std::string& Value);
  std::string GetLocResFile() const;
  void SetLocResFile(const std::string& Value);
  bool GetShowCurrencyErrorMessage() const;
  void SetShowCurrencyErrorMessage(bool Value);
  std::string GetLogin() const;
  void SetLogin(const std::string& Value);
  std::string GetPassword() const;
  void SetPassword(const std::string& Value);
  void SetClipBoardText(const std::string& Value);

  // ---- conversions
  // The text is used up: a large one is not held beside its Base64.
  std::string Mime(std::string Text);
  std::string UnMime(const std::string& Text);
  int32_t UnMimeToInteger(const std::string& Text);
  std::string UnMimeToHexStr(const std::string& Text, const std::string& Separator);
  std::string MimeUnicode(const std::u16string& Text);
  std::u16string UnMimeUnicode(const std::string& Text);
  std::string QnMime(const std::string& Text);
  std::string QnUnMime(const std::string& Text);
  std::string XMLHexEncode(const std::string& Text);
  std::string XMLHexDecode(const std::string& Text);
  uint32_t CalcCRCSumm(const std::string& Text);
  bool KeyPressed(int32_t Key);

  // ---- files, folders and dialogs
  bool SaveSignToFiles(const std::string& Folder, const std::string& Data, const std::string& Sign,
                       const std::string& FileName);
  bool ReadMimeFileData(const std::string& FileName, const std::string& Filter);
  bool WriteMimeFileData(const std::string& FileName);
  bool SelectDirectory(const std::string& Caption, const std::string& InitialDir);
  bool SelectFile(const std::string& Caption, const std::string& FileName, const std::string& Filter);
  bool ShowInputTextDialog(const std::string& Caption, const std::string& Message, int32_t MaxLength,
                           bool SingleButton);
  int64_t FileSize(const std::string& Name, bool NoFolderSum);
  int32_t DriveType(const std::string& Path);
  bool FileExist(const std::string& Name);
  std::string ListFilesEx(const std::string& Dir, const std::string& Masks, bool FullPath, bool Recursive);
  std::string ListDirectoriesEx(const std::string& Dir, const std::string& Mask, bool FullPath, bool Recursive);
  bool IsDirEmpty(const std::string& Dir);
  std::string FindElement(const std::string& Dir, const std::string& Masks, int32_t Kind, bool Recursive,
                          int32_t Index);
  std::string GetDriversListByType(int32_t Type);
  int32_t ShellPrint(const std::string& FileName);

  // ---- login, password and PIN
  bool RequestLoginPassword(const std::string& Pswd);
  int32_t ChangeLoginPassword(const std::string& Pswd);
  bool RequestPin(const std::string& KeyName, std::string& Pin, int32_t MaxLen);
  std::string SafeLogin(const std::string& Salt);
  std::string SafePassword(const std::string& Salt);

  // ---- amounts in words
  std::string SumToText(double Sum, const std::string& Language, int32_t Code, int32_t Digits,
                        bool FractionAsDigits);
  std::string SumToText2(double Sum, int32_t Currency, int32_t Language, bool WithFraction, bool FractionInWords,
                         bool FullNames, const std::string& Template);

  // ---- facts about the computer
  std::string GetSystemName();
  bool IsRemoteSessionActive();
  std::string AntivirusInfo();
  std::string FirewallInfo();
  int32_t AvailableWinUpdatesNum();
  std::string LocalIPMACList(int32_t Kind);
  std::string AuthorizeData(const std::string& Salt);
  std::string GetSystemInfo(const std::string& Salt);
  std::string GetSystemID(int32_t Date, const std::string& Text, double Amount, bool Simple);
  std::string AntifrodInfo();

  // The anti-virus text and the report, before sealing.
  std::string AntivirusText();
  std::string AntifrodReportText();

  // Inherited, the texts the object keeps and its currency table.
  uint64_t SettleKeptData() override;

  TRequestForm* RequestForm() const { return FRequestForm; }
  TCurrencyStorage* CurrencyStorage() const { return FCurrencyStorage; }

 protected:
  // Inherited, and every text property by the text it reads: the data, the input text, the
  // names and folders, the sources of the configurations (an address or a file name), the
  // currency list's mask, the language, login and password, and the last error.
  bool TextPropertyReplyLength(const TPropInfo& Prop, uint64_t& Length) const override;

 private:
  // Remembers a folder the user chose in a dialog; page-given names must lie in one.
  void GrantFolder(const std::string& Folder);
  // The name (a file or folder a page gave) resolved, when it lies inside a folder the user
  // chose; else empty and the last error "Wrong FileName! (" + Name + ")".
  std::string UserPath(const std::string& Name);
  // The folder where the open or save dialog for a name the object cannot use starts: the
  // folder the name would be read from or written to. A relative name lies in the folder
  // the user chose last (LastChooseDir, when the user chose it), else in the key folder; an
  // absolute name in its own folder. A folder that does not exist gives way to that base
  // (the key folder for an absolute name); never the program's working folder.
  std::string DialogStartFolder(const std::string& Name);

  std::string FCurrentData;
  std::string FLastChooseDir;
  std::string FInputTextData;
  std::string FLastFileName;
  std::vector<std::string> FGrantedFolders;
  TRequestForm* FRequestForm = nullptr;          // owned as a component
  TCurrencyStorage* FCurrencyStorage = nullptr;  // owned as a component
};

// Registers the tools object's class; called once when the program starts.
void StartToolsExecutorUnit();

}  // namespace korvel
