#pragma once
// The two layers from which both script-visible objects derive: TCryptParentObject (the
// one-time sealing salt) and TSystemParentObject (the guarded file methods). Their method
// tables follow those of the script classes and end with the dialog layer's table.
//
// Every file method asks the user before it touches the disk: each question is a themed
// yes/no question with a localised text, and a refusal ends the method with False. A page's
// relative file or folder name lies in the user's key folder (platform::KeyFolderPath), the
// folder where the engines take relative names too; an absolute one stays where it names.
// Every question names the full name, links and ".." resolved; an error before the user's
// answer names the file as the page gave it.
#include <mutex>
#include <string>

#include "objects/VisualParentObject.h"

namespace korvel {

class TCryptParentObject : public TDialogsParentObject {
  KORVEL_PUBLISHED_CLASS()

 public:
  explicit TCryptParentObject(TComponent* AOwner);

  // The published write-only Salt: a page writes it before it asks for a sealed result.
  void SetSalt(const std::string& Value);
  // Answers the salt and empties it, so that one salt serves one result.
  std::string TakeSalt();
  // A non-empty Text becomes its sealed form under the salt (SealText), which is used up
  // also when the sealing fails; an empty Text stays empty and leaves the salt.
  void SealResult(std::string& Text);

  // Inherited, and the salt.
  uint64_t SettleKeptData() override;

 private:
  std::mutex FSaltLock;
  std::string FSalt;
};

// Runs a file or folder method a page called (Call answers its Boolean result) so that
// the last error speaks of this call alone: a False answer leaves the reason the call gave,
// or nothing when it gave none (a refusal, a cancelled dialog, no user to ask), never the
// error of an earlier call; a True answer leaves the last error as it was.
template <class TCall>
bool AnswerFileCall(TErrorsParentObject& Object, TCall&& Call) {
  const TErrorsParentObject::TLastErrorMark mark = Object.MarkLastError();
  return Object.AnswerSince(mark, Call());
}

class TSystemParentObject : public TCryptParentObject {
  KORVEL_PUBLISHED_CLASS()

 public:
  explicit TSystemParentObject(TComponent* AOwner);

  // After the user agreed to read it: Data := the whole file, True. A file whose bytes
  // (up to their Base64, the form an object may keep them in) do not fit the room left
  // for the data live objects keep is refused after the question, unread, with the last
  // error naming the file as the page gave it.
  bool LoadDataFromFile(const std::string& FileName, std::string& Data);
  // Network path, executable or library, the save itself, the file's folder, overwrite:
  // each asked in this order and only where it applies; then the file is replaced by Data.
  bool SaveDataToFile(const std::string& FileName, const std::string& Data);
  // True when the folder exists; otherwise only after the user agreed to create it.
  bool CreateDirectory(const std::string& Dir);
  // The folder dialog, starting at the nearest existing folder of Path (a relative Path in
  // the key folder); on OK Path is the chosen folder, exactly as chosen.
  bool ChooseFolderFrom(const std::string& Caption, std::string& Path);
  // The folder the user chose last in this object's folder dialog, as a real path; empty
  // before the first choice.
  std::string LastChosenFolder() const;
  // Whether the user chose that folder (links and ".." resolved) in this object's
  // folder dialog.
  bool IsChosenFolder(const std::string& Folder) const;
  // The folders chosen so far, as real paths.
  std::vector<std::string> ChosenFolders() const;

  // A name a page gives must read as what it is: it holds no control character (C0, DEL,
  // C1), no direction control (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069), no
  // line or paragraph separator (U+2028, U+2029) and is valid UTF-8. Otherwise the last
  // error "Wrong FileName! (" + VisibleFileName (FileName) + ")" and False.
  bool CheckFileNameCharacters(const std::string& FileName);
  // The name as a question or an error text shows it (VisibleText): each invisible
  // character (one refused above, or a default-ignorable code point of Unicode) written as
  // \uXXXX and each byte that is no UTF-8 as \xXX. Every file question and every error
  // text that quotes a name writes it through here.
  static std::string VisibleFileName(const std::string& FileName);
  bool CheckFileName(const std::string& FileName);
  // FileName is the full name; the error names GivenName, the name as the page gave it.
  bool CheckFileExists(const std::string& FileName, const std::string& GivenName);
  bool CheckNetworkFileName(const std::string& FileName);
  bool ConfirmExecutable(const std::string& FileName);
  bool ConfirmOverwrite(const std::string& FileName);
  // The system error Code as eight upper-case hex digits + ": " + its text.
  static std::string LastSystemErrorText(int Code);

  // The open and save dialogs with the object as owner, starting in InitialDir when it is
  // given (FileName's own name proposed there); True when the user confirmed.
  bool OpenFileDialog(const std::string& Title, const std::string& Filter, std::string& FileName,
                      const std::string& InitialDir = std::string());
  bool SaveFileDialog(const std::string& Title, const std::string& Filter, std::string& FileName,
                      const std::string& InitialDir = std::string());
  bool ChooseSaveFileName(const std::string& Filter, std::string& FileName,
                          const std::string& InitialDir = std::string());
  bool ChooseAnySaveFileName(std::string& FileName, const std::string& InitialDir = std::string());

  // A file name that a page gives for a folder the user chose must stay in that folder:
  // it may hold no path delimiter ("/" or "\"), may not be "." or "..", and may not be
  // empty. True and Path := Folder + "/" + FileName; otherwise the last error
  // "Wrong FileName! (" + VisibleFileName (FileName) + ")" and False.
  bool FileNameInFolder(const std::string& Folder, const std::string& FileName, std::string& Path);
  // A file name as a page gave it, without the leading and trailing characters below
  // code 33; nothing in it is expanded (no environment variables reach the page).
  static std::string TrimFileName(const std::string& FileName);

  // Inherited, and the chosen folders.
  uint64_t SettleKeptData() override;

 private:
  mutable std::mutex FChosenLock;
  std::vector<std::string> FChosenFolders;  // real paths
  std::string FLastChosenFolder;             // real path
};

}  // namespace korvel
