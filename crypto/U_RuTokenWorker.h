#pragma once
// The Rutoken ECP worker: extended token information and model names, initialisation with
// OS locking, GOST 2012 by library version and token mechanism, the subject sign tool in
// requests, the private-key usage period of the certificate and raw signatures.
#include <set>

#include "common/crtinfo.h"
#include "crypto/U_Worker.h"

namespace korvel {

class TRuTokenToken : public TToken {
 public:
  using TToken::TToken;
  CK_TOKEN_INFO_EXTENDED ExtendedInfo{};
  std::string Model() const override;
};

class TRuTokenWorker : public TWorker {
  KORVEL_PUBLISHED_CLASS()
 public:
  TRuTokenWorker();
  static std::string ClassID() { return "RuTokenECP"; }
  static std::string ClassDisplayName() { return "Рутокен ЭЦП"; }
  std::string GetName() const override { return ClassDisplayName(); }
  std::string GetID() const override { return ClassID(); }
  std::string GetLibraryName() const override { return "rtPKCS11ECP.dll"; }

  CK_C_EX_GetTokenInfoExtended C_EX_GetTokenInfoExtended = nullptr;
  // The information of the last certificate given to LoadCER, with its private-key usage
  // period.
  TCertInfo CertInfo;

  TProcNames GetProcNames() const override;
  TProcPoints& GetProcPoints() override;
  TTokenClass TokenClass() const override;
  CK_RV CallInitialize() override;
  bool Login(const std::string& PIN, int32_t Index) override;
  CK_ULONG GetPKCS7Flags() override;
  bool IsAlgorithmSupportedByLibrary(TAlgorithmID Algorithm) override;
  bool IsAlgorithmSupportedByToken(TAlgorithmID Algorithm) override;
  bool EnumTokens() override;
  void GetCSRExtensions(TAnsiArray& Extensions) override;
  bool LoadCER(const std::vector<uint8_t>& Certificate) override;
  bool PKCS7Sign(const void* Data, CK_ULONG DataLength, CK_ULONG& SignLength, CK_BYTE_PTR& Sign) override;
  bool FreeBuffer(CK_BYTE_PTR& Buffer) override;

  bool CheckSelfCertKeyPeriod();
  bool RawSign(const void* Data, CK_ULONG DataLength, CK_ULONG& SignLength, CK_BYTE_PTR& Sign);
  // The mechanism with its parameter (the parameter's bytes are kept in Parameter).
  bool ReadHashAlgorithm(const std::string& Text, CK_MECHANISM& Mechanism, std::string& Parameter);
  bool ReadSignAlgorithm(const std::string& Text, CK_MECHANISM_TYPE& MechanismCode);

 private:
  TProcPoints FRuTokenPoints;
  // Raw signatures handed out and not yet freed: they go back to the worker's allocator,
  // whatever "Sign mode" says by then.
  std::set<CK_BYTE_PTR> FOwnBuffers;
};

// "Рутокен ЭЦП" and the rest of a Rutoken model name by the extended token type.
std::string RuTokenModel(const TRuTokenToken& Token);
// Decimal, or hexadecimal after "$"; false for anything else.
bool ParseMechanismNumber(const std::string& Text, CK_ULONG& Value);

// Unit start: the Rutoken ECP worker class registers with the token connector (after the
// token connector's unit has started).
void StartRuTokenWorkerUnit();

}  // namespace korvel
