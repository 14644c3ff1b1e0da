#pragma once
// The signer: binds one sign configuration to a crypto connector and one engine handle of
// that connector. It picks the connector class by the configuration's LibID, creates the
// engine, hands it its parameters, the user callbacks and the configuration's
// certificates, signs on an executor thread and keeps the last crypto-library result code
// with its text.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Exceptions.h"
#include "crypto/CryptoConnector.h"
#include "crypto/SignDeal.h"

namespace korvel {

KORVEL_DECLARE_EXCEPTION(ECryptoSignDialerAbonentException, Exception);

// Process-wide flags, both on at start; written only through properties of the
// crypto-provider object. Hand the user callbacks to an engine:
extern std::atomic<bool> SetDialogsCallBackFunctions;
// Ask an engine for its thread mode (Import type 16):
extern std::atomic<bool> UseThreadedAnvilFunctions;

// Codes of the signer's own errors (kept in FLastCryptoEngineErrorCode).
inline constexpr int32_t kSignerErrEmptyData = 100;
inline constexpr int32_t kSignerErrNoConnector = 101;
inline constexpr int32_t kSignerErrInitEngine = 102;
inline constexpr int32_t kSignerErrEmptySignature = 103;
inline constexpr int32_t kSignerErrWrongSize = 104;
// An argument of the page that the engine must not be given.
inline constexpr int32_t kSignerErrWrongArgument = 105;

// Import codes of the crypto-library engines that the program itself uses.
inline constexpr int32_t kImportPasswordRequestCallback = 15;  // a password callback
inline constexpr int32_t kImportDeleteSelfKey = 17;            // delete the own key container
inline constexpr int32_t kImportDelKeyRequestFunc = 18;        // the question before that deletion
// ExportObject code: the certificate of a UID.
inline constexpr int32_t kExportOpenKey = 1;

// The largest size an engine may report for a buffer the program allocates; anything
// above it (or below 0) is a faulty answer, never an allocation.
inline constexpr int32_t kMaxEngineBufferSize = 256 * 1024 * 1024;


class TCryptoSignDialerAbonent : public TSignDialerAbonent {
  KORVEL_PUBLISHED_CLASS()

 public:
  explicit TCryptoSignDialerAbonent(TComponent* AOwner);
  ~TCryptoSignDialerAbonent() override;

  TCryptoEngine FCryptoEngine = 0;
  std::string CryptoEngineType;
  int32_t FLastCryptoEngineErrorCode = 0;
  bool UsedExternalParams = false;
  std::unique_ptr<TCryptoConnector> Connector;
  // Checks a parameter value before the engine takes it at its start: answers 0 when the
  // engine may take Value (which it may have rewritten into the form the engine is to
  // get), else the engine error code that the start fails with. Unset: every value goes
  // as it is.
  std::function<int32_t(const std::string& Name, std::string& Value)> OnCheckParamValue;

  void ClearLastError() override;
  // Keeps Result as the last code; False (with the engine's text as the last error and an
  // error trace) when it is not 0.
  bool CheckCryptoEngineResult(const std::string& FunctionName, int32_t Result);
  std::string GetCryptoEngineErrorText(int32_t Code);
  [[noreturn]] void RaiseCryptoEngineError(const std::string& Text, int32_t Code);
  // Raises code kSignerErrWrongSize unless 0 <= Size <= kMaxEngineBufferSize; answers Size.
  int32_t CheckEngineSize(const std::string& FunctionName, int32_t Size);

  void FreeCryptoEngine();
  std::string GetCryptoEngineInfo();
  int32_t GetMaxSignatureLength();
  int32_t GetMaxUIDLength();
  std::string GetCurrentUserUID();

  int32_t IndexOfCryptoParamByName(const std::string& Name);
  std::string GetCryptoParamValueByName(const std::string& Name);
  void SetCryptoParamValueByName(const std::string& Name, const std::string& Value);
  // Sets every engine parameter that Params names (each value through OnCheckParamValue);
  // answers how many were set.
  int32_t SetCryptoParamsFrom(const TCryptoParams* Params);

  void InitConnectorByLibID(std::string& RealLibID);
  void InitCryptoEngine();
  void SetCallBackFunctionToCryptoEngine();
  void PutCertsToCryptoEngine();
  void ClearCash();
  // Signs Data on an executor thread; the engine's result (0 with the signature).
  int32_t Sign(const std::string& Data, std::string& Signature);

 private:
  // The engine's own values of the parameters nobody set go through OnCheckParamValue too.
  void CheckEngineParamValues();
  // The engine goes and the start fails with Code for the parameter Name.
  [[noreturn]] void RefuseParamValue(const std::string& Name, int32_t Code);

  void ReleaseConnector();
};

}  // namespace korvel
