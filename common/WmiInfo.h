#pragma once
// Facts about the computer in the shape of Windows Management Instrumentation: WQL
// queries over classes of objects with typed properties, the text forms of their
// values, and the hardware identifiers built on them.
//
// The objects come from a back end. The default one reads Linux sources (DMI under
// /sys/class/dmi/id, /proc/cpuinfo, /sys block devices and CPU caches, the machine ID,
// getifaddrs); tests and other callers can put their own in place (SetWmiBackEnd).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Exceptions.h"
#include "common/Qn_SysTools.h"

namespace korvel {

// CIM property types.
enum : int32_t {
  CIM_SINT16 = 2, CIM_SINT32 = 3, CIM_REAL32 = 4, CIM_REAL64 = 5, CIM_STRING = 8, CIM_BOOLEAN = 11,
  CIM_OBJECT = 13, CIM_SINT8 = 16, CIM_UINT8 = 17, CIM_UINT16 = 18, CIM_UINT32 = 19, CIM_SINT64 = 20,
  CIM_UINT64 = 21, CIM_DATETIME = 101, CIM_REFERENCE = 102, CIM_CHAR16 = 103
};

// A property value: null, a scalar, or an array whose elements may be null or arrays.
struct TWmiVariant {
  enum class TKind { Null, Integer, Real, Boolean, Text, Array };
  TKind Kind = TKind::Null;
  int64_t Integer = 0;
  double Real = 0;
  bool Boolean = false;
  std::string Text;
  std::vector<TWmiVariant> Items;

  static TWmiVariant FromInteger(int64_t V);
  static TWmiVariant FromReal(double V);
  static TWmiVariant FromBoolean(bool V);
  static TWmiVariant FromText(std::string V);
  static TWmiVariant FromArray(std::vector<TWmiVariant> V);
  bool IsNull() const { return Kind == TKind::Null; }
  bool IsArray() const { return Kind == TKind::Array; }
  // The value as text: decimal, "True"/"False", the text; empty for null and arrays.
  std::string AsText() const;
};

struct TWmiProperty {
  std::string Name;
  int32_t CimType = CIM_STRING;
  TWmiVariant Value;
};

struct TWmiObject {
  std::vector<TWmiProperty> Properties;
  // The property of that name (without regard to case), nullptr when the class has none.
  const TWmiProperty* Find(const std::string& Name) const;
};

// The Windows version facts that the security-product queries depend on.
struct TWmiOsVersion {
  uint32_t Major = 10;
  uint32_t Minor = 0;
  uint16_t ServicePackMajor = 0;
  uint16_t ServicePackMinor = 0;
  uint8_t ProductType = 1;  // 1 workstation, 2 domain controller, 3 server
};

// A failed connection, query or read, with WMI's text for the failure: the failure of a
// system service, as elsewhere in the program.
using EWmiError = EOleSysError;

class TWmiBackEnd {
 public:
  virtual ~TWmiBackEnd() = default;
  // All objects of a class in a namespace ("root\CIMV2", "root\SecurityCenter2"), in the
  // provider's order. Names are compared without regard to case. Raises EWmiError
  // "Invalid namespace" or "Invalid class".
  virtual std::vector<TWmiObject> Instances(const std::string& Namespace, const std::string& ClassName) = 0;
  virtual TWmiOsVersion OsVersion() = 0;
};

// Where the Linux back end reads; tests point these at a temporary folder.
struct TLinuxWmiSources {
  std::string DmiDir = "/sys/class/dmi/id";
  std::string SysDir = "/sys";
  std::string ProcDir = "/proc";
  std::vector<std::string> MachineIdFiles = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  bool ReadNetworkInterfaces = true;
};
std::shared_ptr<TWmiBackEnd> CreateLinuxWmiBackEnd(const TLinuxWmiSources& Sources = {});

// An in-memory back end: the objects and version it is given, "Invalid class" for
// classes it does not hold and "Invalid namespace" for namespaces it does not hold.
class TWmiStaticBackEnd : public TWmiBackEnd {
 public:
  void AddObject(const std::string& Namespace, const std::string& ClassName, TWmiObject Object);
  void AddNamespace(const std::string& Namespace);
  void SetOsVersion(const TWmiOsVersion& Version) { FVersion = Version; }
  std::vector<TWmiObject> Instances(const std::string& Namespace, const std::string& ClassName) override;
  TWmiOsVersion OsVersion() override { return FVersion; }

 private:
  struct TEntry {
    std::string Namespace, ClassName;
    std::vector<TWmiObject> Objects;
  };
  std::vector<TEntry> FEntries;
  std::vector<std::string> FNamespaces;
  TWmiOsVersion FVersion;
};

// The back end in use (the Linux one unless replaced). SetWmiBackEnd returns the
// previous one; nullptr puts the Linux back end back.
std::shared_ptr<TWmiBackEnd> GetWmiBackEnd();
std::shared_ptr<TWmiBackEnd> SetWmiBackEnd(std::shared_ptr<TWmiBackEnd> BackEnd);

// Runs "SELECT props FROM class [WHERE prop=value]" in the namespace; each object holds
// the selected properties in the selected order (all of them for "*").
std::vector<TWmiObject> WmiExecQuery(const std::string& Namespace, const std::string& Query);

// One value from root\CIMV2: the number of objects the query returned (-1 on failure);
// Text is set only when exactly one came back.
int32_t WmiGetValue(const std::string& Query, const std::string& PropertyName, std::string& Text);
std::string CimValueToText(const TWmiProperty& Property);

using TWmiArrayFormatter = std::function<std::string(const TWmiVariant&)>;
// One list of name=value lines per object of the class (root\CIMV2), properties in the
// requested order; null values read "<null>", arrays go through Formatter or
// ArrayToText. Failures raise EWmiError.
std::vector<std::vector<std::string>> WmiQuery(const std::string& ClassName, const std::vector<std::string>& Properties,
                                               const TWmiArrayFormatter& Formatter = nullptr,
                                               const std::string& Condition = "");
std::string ArrayToText(const TWmiVariant& Array);
std::string FormatIPv4Array(const TWmiVariant& Array);

std::string GetProcessorInfo();
std::string GetBiosSerial();
std::string GetBaseBoardSerial();
std::string GetDiskModel();
// One line per IP-enabled adapter, in the order the system lists them: Kind 0 the IP
// address text + Separator + the MAC address, 1 the IP address text, 2 the MAC address;
// any other Kind adds nothing. Lines holding a missing value ("<null>") are dropped.
// Failures of the query pass on.
void ListNetworkAdapters(std::vector<std::string>& List, int32_t Kind, const std::string& Separator);
// The MAC addresses of the IP-enabled adapters, one per line.
std::string GetMacAddressesText();

}  // namespace korvel
