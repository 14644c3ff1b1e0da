#pragma once
// The connector for PKCS#11 tokens. Its engine types are the IDs of the worker classes
// registered with it (the makers' workers register at their units' start); each engine is
// one worker. The user logs in with the token's PIN, asked once for all engines of the same
// page that need the token's login at the same time, and not at all while a logged-in
// session of the page serves the token.
#include <string>

#include "crypto/U_BaseConnector.h"
#include "crypto/U_Worker.h"

namespace korvel {

extern template class TBaseConnector<TWorker>;

class TTokenConnector : public TBaseConnector<TWorker> {
  KORVEL_PUBLISHED_CLASS()
 public:
  using TBaseConnector<TWorker>::TBaseConnector;
  static const TCryptoConnectorClass& Class();
  const TCryptoConnectorClass& ConnectorClass() const override;

  // The origin of the page whose object owns this connector; every worker made here gets
  // it before any login, so a cached session serves only the page that logged in.
  std::string CallerOrigin;

  // A size query (nil Data) sets DataSize to Len and Result to 0 and answers false; a
  // buffer of at least Len bytes answers true; a smaller one records WE_BUFF_SMALL under
  // the function name Name, sets Result to -2 and answers false.
  virtual bool CheckBufferSize(const std::string& Name, int32_t Len, int32_t& Result, int32_t& DataSize,
                               const void* Data, TWorker& W);
  // The token login: a valid (or cached) session, else one PIN question and the login, or
  // the answer of the PIN question another engine of the same page is asking.
  bool CheckLogin(TWorker* W);
  // The login alone (without the token checks of CheckLogin).
  bool Login(TWorker& W);
  // The key pair: held, found by the certificate or by the key name, else made when Create.
  // Held handles found before the token's login last ended are found again by search. A
  // pair is made only when the search ran in full on a logged-in session and found none
  // (Search: Missing).
  bool CheckKeyPair(TWorker* W, bool Create);
  bool CheckKeyPair(TWorker* W, bool Create, TObjectSearch& Search);
  // Import 17: the login, the key pair, the user's Yes to a question that names the site,
  // the key, the token and the certificate, then the pair destroyed. Without the Yes
  // nothing is destroyed and the last error says so (WE_DEL_CANCEL).
  bool DeleteKeyPair(TWorker& W);
  // The user UID: the certificate serial, loading the certificate after a login when
  // there is none yet.
  bool GetUserUID(TWorker& W, std::string& UID);

  void SetRootPath(TCryptoEngine E, const std::string& Path) override;
  int32_t GetCurrentUserUID(TCryptoEngine E, std::string& UID) override;
  int32_t GetParamInfo(TCryptoEngine E, int32_t ParamNum, int32_t& ParamType, std::string& Info) override;
  int32_t SignData(TCryptoEngine E, const void* Data, int32_t DataSize, void*& SignBuf, int32_t& SignSize,
                   const std::string& UID) override;
  void FreeBuffer(TCryptoEngine E, void*& Buffer) override;
  int32_t VerifyData(TCryptoEngine E, const void* Data, int32_t DataSize, const void* Sign, int32_t SignSize,
                     std::string& UID) override;
  int32_t DoImport(TWorker& W, int32_t DataType, int32_t Flags, const void* Data, int32_t DataSize) override;
  int32_t DoExportObject(TWorker& W, int32_t DataType, const void* ParamData, int32_t ParamDataSize, int32_t Flags,
                         void* Data, int32_t& DataSize) override;

 protected:
  std::string InstanceTypeName() const override { return "TWorker"; }
  void WorkerCreated(TWorker& W) override { W.CallerOrigin = CallerOrigin; }
};

// The size a new-key request buffer is asked for before the token is touched.
inline constexpr int32_t kNewKeyRequestBufferSize = 10240;
// The application label of the small data objects of Import 27 and ExportObject 67.
inline constexpr const char* kDataAppLabel = "ZIVAD";

// Unit start makes the worker-class list and registers the connector class; unit end
// takes the class out, finalises every token library this process initialised, and frees
// the list.
void StartTokenConnectorUnit();
void StopTokenConnectorUnit();

}  // namespace korvel
