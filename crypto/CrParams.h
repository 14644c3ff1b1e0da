#pragma once
// Engine parameters: named sets of name/value texts that the signer hands to a crypto
// engine by name, and the process-wide store of external parameter sets that the user's
// computer keeps in an INI file ("VazedErAru.cfg" in the "ZIVAD" folder of the user's
// configuration folder), one section per key set.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Exceptions.h"
#include "common/Qn_FileUtils.h"
#include "objects/ParentObject.h"

namespace korvel {

// A parameter set that cannot be written to the parameter file without changing the
// file's structure (a line break, a name that reads back as a section, a comment or
// another key). The file is left as it was.
KORVEL_DECLARE_EXCEPTION(ECryptoParamsError, Exception);

struct TCryptoParam {
  std::string Name;
  std::string Value;
};

// The parameters of a set in insertion order.
using TCryptoParamsList = std::vector<TCryptoParam>;

// A parameter whose value is a secret (a password, a PIN, a login: the names the log
// masks). Pages neither read such values from the shared sets nor store their own there.
bool IsSecretCryptoParam(const std::string& Name);

// A named parameter set: the key-set ID for external sets, empty otherwise. Names are
// matched without regard to the case of the ASCII letters; a set may hold a name twice
// (only AddValue makes such duplicates).
class TCryptoParams {
 public:
  std::string Name;

  // Appends a parameter without looking for one of the same name.
  void AddValue(const std::string& Name, const std::string& Value);
  // The first parameter of that name; nullptr when none.
  TCryptoParam* Find(const std::string& Name);
  const TCryptoParam* Find(const std::string& Name) const;
  // The value of Find; empty when none.
  std::string GetValue(const std::string& Name) const;
  // Sets the value of the first parameter of that name (its spelling stays); appends a new
  // parameter when there is none.
  void SetValue(const std::string& Name, const std::string& Value);
  // Removes every parameter of that name.
  void DeleteValue(const std::string& Name);
  // Removes every secret parameter (IsSecretCryptoParam).
  void DeleteSecretValues();
  // Removes every parameter and empties Name.
  void Clear();
  // Clear; then, for a source, its Name and a copy of each of its parameters in order.
  void Assign(const TCryptoParams* Source);
  // "Name=Value" CR LF for every parameter in order; empty for an empty set.
  std::string GetText() const;

  int32_t Count() const { return static_cast<int32_t>(FList.size()); }
  // The parameter at Index (from 0); EListError outside 0..Count-1.
  TCryptoParam& Items(int32_t Index);
  const TCryptoParam& Items(int32_t Index) const;
  const TCryptoParamsList& List() const { return FList; }
  // The heap bytes of the names and values, spare room of large ones given back.
  uint64_t SettleKeptData();

 private:
  TCryptoParamsList FList;
};

// The external parameter sets, each under its key-set ID (matched without regard to case),
// with the parameter file as their persistent copy. The file is re-read when its date
// changes. A second file beside it records which page (by its Origin) stored each set;
// a set only that page may change again. Both files are the user's own (mode 0600).
// Every operation takes the object's lock; a caller that keeps a set returned by
// GetParams or GetOrAddParams across other calls holds Lock() meanwhile, or works on a
// copy from GetParamsCopy.
class TExternalCryptoParams : public TErrorsParentObject {
  KORVEL_PUBLISHED_CLASS()
  KORVEL_OBJECT_ID("ExternalCryptoParams")

 public:
  explicit TExternalCryptoParams(TComponent* AOwner);
  ~TExternalCryptoParams() override;

  // ReloadIfChanged, then the set of that ID; nullptr when none.
  TCryptoParams* GetParams(const std::string& ID);
  // ReloadIfChanged, then a copy of the set of that ID into Dest; False (Dest cleared)
  // when there is none.
  bool GetParamsCopy(const std::string& ID, TCryptoParams& Dest);
  // The set of that ID; a new empty set of that name is appended when missing. No reload.
  TCryptoParams* GetOrAddParams(const std::string& ID);
  // Removes the set of that ID, when there is one.
  void DeleteParams(const std::string& ID);

  // A page's working set stored for the page of Origin under the set's ID. Allowed when no
  // page has stored a set of that ID yet or Origin stored it; otherwise False, and nothing
  // changes. Secret parameters never come from the working set: the stored set keeps the
  // secret values it holds, and the working set's other parameters replace the rest. A set
  // left with no parameters is deleted. The parameter file is written, and Origin is
  // recorded as the owner of a set it stored. Raises ECryptoParamsError, with nothing
  // changed, for a set the file cannot hold.
  bool StoreParams(const TCryptoParams& Working, const std::string& Origin);
  // The file of the sets' owners: the parameter file's name + ".owners".
  std::string GetOwnersFileName();

  // Writes every set that holds parameters to the file (temporary file, then rename, mode
  // 0600); without such a set the file is deleted. Raises ECryptoParamsError, before anything is
  // written, for a set the file cannot hold (see CheckStorable).
  void WriteConfigFile();
  // Reads the sections of an INI file into the sets (emptying them first when asked).
  void ReadConfigFileByName(const std::string& FileName, bool ClearFirst);
  // Re-reads the file (replacing every set) when it appeared, vanished or changed its date.
  void ReloadIfChanged();

  // Raises ECryptoParamsError when the set's ID, a parameter name or a value cannot be
  // written to the INI file and read back unchanged: line breaks anywhere; an empty ID or
  // name, or one with leading or trailing blanks; in names also "=" and a first character
  // "[", "]", ";" or "#".
  static void CheckStorable(const TCryptoParams& Set);

  // The parameter file; computed on first need unless set.
  std::string GetFileName();
  void SetFileName(const std::string& FileName);
  // The file's date as last read or written; 0 when not read.
  TDateTime GetFileDate() const;

  // The sets in list order.
  int32_t Count() const;
  TCryptoParams* Items(int32_t Index) const;

 private:
  TCryptoParams* FindParams(const std::string& ID) const;
  // The Origin of the page that stored the set of that ID; False when none has.
  bool GetOwner(const std::string& ID, std::string& Origin);

  std::vector<std::unique_ptr<TCryptoParams>> FSets;
  TDateTime FFileDate = 0;
  std::string FFileName;
};

// The parameter file's place: the user's configuration folder + "/ZIVAD/VazedErAru.cfg".
std::string DefaultExternalCryptoParamsFileName();
// A file name that instances made afterwards use instead of the default; empty restores
// the default. Tests point it at a temporary folder.
void SetExternalCryptoParamsFileNameOverride(const std::string& FileName);

// The process-wide external parameter sets; nullptr outside the unit's life.
TExternalCryptoParams* GlobalExternalCryptoParams();

// Unit start: the global instance is made and reads the parameter file. Unit end: it is
// destroyed.
void StartCrParamsUnit();
void StopCrParamsUnit();

}  // namespace korvel
