#pragma once
// The JaCarta GOST and eToken GOST workers: one maker's PKCS#11 library that exports the
// extension functions under names of its own and switches hashing on the token on and off.
#include "crypto/U_Worker.h"

namespace korvel {

class TJaCartaWorker : public TWorker {
  KORVEL_PUBLISHED_CLASS()
 public:
  TJaCartaWorker();
  static std::string ClassID() { return "JaCartaGOST"; }
  static std::string ClassDisplayName() { return "JaCarta ГОСТ"; }
  std::string GetName() const override { return ClassDisplayName(); }
  std::string GetID() const override { return ClassID(); }
  std::string GetLibraryName() const override { return "jcPKCS11.dll"; }

  CK_C_EX_UseHardwareHash useHardwareHash = nullptr;

  TProcNames GetProcNames() const override;
  TProcPoints& GetProcPoints() override;
  bool Login(const std::string& PIN, int32_t Index) override;
  bool IsAlgorithmSupportedByLibrary(TAlgorithmID Algorithm) override;

 private:
  TProcPoints FJaCartaPoints;
};

class TeTokenWorker : public TJaCartaWorker {
  KORVEL_PUBLISHED_CLASS()
 public:
  static std::string ClassID() { return "eTokenGOST"; }
  static std::string ClassDisplayName() { return "eToken ГОСТ"; }
  std::string GetName() const override { return ClassDisplayName(); }
  std::string GetID() const override { return ClassID(); }
};

// Unit start: the JaCarta GOST and eToken GOST worker classes register with the token
// connector, in this order (after the Rutoken worker's unit has started).
void StartJaCartaWorkerUnit();

}  // namespace korvel
