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

// The external parameter sets, each under its section name (matched without regard to
// case), with the parameter file as their persistent copy. The file is re-read when its
// date changes. Every site (a page's Origin, compared exactly) keeps its own sets: a set a
// site stores lives under the section "<KeySetID>@<<Origin>>" (SiteSetName), which only
// that site's pages read. Callers without an Origin share one such set per ID. A section
// of a plain KeySetID is a shared set that no page stored (written by an older version or
// by hand): pages read it while their site has no set of its own under that ID, and none
// changes it. The file is the user's own (mode 0600).
// Every operation takes the object's lock; a caller that keeps a set returned by
// GetParams or GetOrAddParams across other calls holds Lock() meanwhile, or works on a
// copy from GetParamsCopy.
class TExternalCryptoParams : public TErrorsParentObject {
  KORVEL_PUBLISHED_CLASS()
  KORVEL_OBJECT_ID("ExternalCryptoParams")

 public:
  explicit TExternalCryptoParams(TComponent* AOwner);
  ~TExternalCryptoParams() override;

  // ReloadIfChanged, then the set of that section name; nullptr when none.
  TCryptoParams* GetParams(const std::string& ID);
  // ReloadIfChanged, then a copy into Dest of the set the pages of Origin read under the
  // key-set ID: their site's own set, else the shared set of that ID. Dest is named ID.
  // False (Dest cleared) when there is neither, and for an ID that names a site's set.
  bool GetParamsCopy(const std::string& ID, const std::string& Origin, TCryptoParams& Dest);
  // The set of that section name; a new empty set of that name is appended when missing.
  // No reload.
  TCryptoParams* GetOrAddParams(const std::string& ID);
  // Removes the set of that section name, when there is one.
  void DeleteParams(const std::string& ID);

  // A page's working set stored as the own set of the site of Origin under the set's ID;
  // the sets of other sites and the shared sets stay as they are. Secret parameters never
  // come from the working set: the site's set keeps the secret values it holds (a site's
  // first set takes them from the shared set of that ID), and the working set's other
  // parameters replace the rest. A working set without such parameters removes the site's
  // set, secrets included. The parameter file is written when the site's set changed.
  // Raises ECryptoParamsError, with nothing changed, for a set the file cannot hold, for an
  // ID CheckKeySetID refuses, and for a store that grows the share of the Origin's host
  // (SiteHost) past a bound: an ID of more than kMaxKeySetIDBytes, or more than
  // kMaxHostKeySetBytes of text (SetTextBytes) in that host's sections together. A removal,
  // and a store that does not grow the host's share, is never refused, so sets written
  // before the bounds (by hand or by an older version) stay usable and removable.
  void StoreParams(const TCryptoParams& Working, const std::string& Origin);

  // Raises ECryptoParamsError, naming the reason, for a key-set ID no page stores a set
  // under: an empty one (or blanks only); one holding a control character (C0, DEL or C1),
  // a line or paragraph separator (U+2028, U+2029) or the site's mark "@<" (it could name a
  // site's set); one with a blank at either end. The one rule for the sets of every site and
  // of the callers without an Origin; sets already in the file are read whatever their IDs.
  // Every refusal of the store is the program's text in its language, naming the ID, a
  // parameter's name or a host as VisibleText writes it.
  static void CheckKeySetID(const std::string& ID);
  // The host a site's sets are counted under: the Origin's host name without scheme and
  // port, in lower case (every port and scheme of a domain together, as the trusted-domain
  // list counts them); empty for callers without an Origin, who share one count.
  static std::string SiteHost(const std::string& Origin);
  // The text a set puts in the file, as the bounds count it: its section name and its
  // parameters' names and values, in bytes.
  static uint64_t SetTextBytes(const TCryptoParams& Set);
  // The text of every site's set whose Origin has that host (SiteHost), in bytes.
  uint64_t HostTextBytes(const std::string& Host) const;

  // The section of the site's own set of that ID: the ID, "@<", the Origin and ">", where
  // every byte of the Origin other than a to z, 0 to 9 and "-._:/" is written as "%" and
  // two upper-case hexadecimal digits. Origins that differ only in letter case get
  // sections that differ in more than letter case; the section never begins or ends with a
  // blank.
  static std::string SiteSetName(const std::string& ID, const std::string& Origin);
  // True for a key-set ID holding "@<": such an ID could name a site's set, so no page
  // stores or reads a set under it.
  static bool NamesSiteSet(const std::string& ID);
  // The file in which an older version recorded which site stored each set: the parameter
  // file's name + ".owners". When the parameter file is read and this file is there, each
  // recorded set becomes its site's own set, the parameter file is written and this file
  // is deleted.
  std::string GetOwnersFileName();

  // Writes every set that holds parameters to the file (temporary file, then rename, mode
  // 0600); without such a set the file is deleted. Raises ECryptoParamsError, before anything is
  // written, for a set the file cannot hold (see CheckStorable).
  void WriteConfigFile();
  // Reads the sections of an INI file into the sets (emptying them first when asked). For
  // the store's own file, an owners file beside it is carried over (see GetOwnersFileName).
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
  // The own set of the site of Origin under the key-set ID; nullptr when none.
  TCryptoParams* FindSiteParams(const std::string& ID, const std::string& Origin) const;
  // The shared set of the key-set ID; nullptr when none.
  TCryptoParams* FindSharedParams(const std::string& ID) const;
  // Makes each set recorded in the owners file its site's own set (see GetOwnersFileName).
  void CarryOverOwners();

  std::vector<std::unique_ptr<TCryptoParams>> FSets;
  TDateTime FFileDate = 0;
  std::string FFileName;
};

// The longest key-set ID a page stores a set under, in bytes.
inline constexpr size_t kMaxKeySetIDBytes = 128;
// The most text (SetTextBytes) the sets of one host keep in the parameter file, in bytes.
inline constexpr uint64_t kMaxHostKeySetBytes = 64 * 1024;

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
