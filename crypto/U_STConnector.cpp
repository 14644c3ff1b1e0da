/*
 * Connects the SafeTouch worker to the generic connector framework. A class object creates
 * TSTConnector instances and answers library-ID lookups through the base connector's worker-class
 * list. Each connector call fetches the worker for its engine and forwards to it. Results follow
 * one scheme: 0 for success, -1 when no worker exists for the engine, and otherwise the worker's
 * last error code, or -2 when that code is 0.
 */
#include "crypto/U_STConnector.h"

#include "crypto/U_BaseConnectorImpl.h"

namespace korvel {

// Explicit instantiation matching the extern template in the header, so the base template's
// members are compiled here once.
template class TBaseConnector<TSTWorker>;

namespace {

class TSTConnectorClass final : public TCryptoConnectorClass {
 public:
  using TCryptoConnectorClass::TCryptoConnectorClass;
  std::unique_ptr<TCryptoConnector> Create(TObject* AOwner) const override {
    return std::make_unique<TSTConnector>(AOwner);
  }
  std::string GetRealLibID(const std::string& LibID) const override {
    return TBaseConnector<TSTWorker>::WorkerClassRealLibID(LibID);
  }
  std::string GetLibIDByIndex(int32_t Index) const override {
    return TBaseConnector<TSTWorker>::WorkerClassIDByIndex(Index);
  }
};

// The worker's last error code as a result; -2 when none is recorded.
int32_t LastErrorResult(const TSTWorker& W) {
  const auto code = static_cast<int32_t>(W.LastErrorCode());
  // A failure that records no code still yields a nonzero result, so a caller never reads it as
  // success.
  return code != 0 ? code : -2;
}

}  // namespace

const TClassInfo& TSTConnector::StaticClassInfo() {
  static const TClassInfo info("TSTConnector", &TLogCryptoConnector::StaticClassInfo());
  return info;
}

const TCryptoConnectorClass& TSTConnector::Class() {
  static const TSTConnectorClass cls(StaticClassInfo());
  return cls;
}

const TCryptoConnectorClass& TSTConnector::ConnectorClass() const { return Class(); }

int32_t TSTConnector::GetCurrentUserUID(TCryptoEngine E, std::string& UID) {
  DoGetFunction("GetCurrentUserUID");
  DoBeforeCall("GetCurrentUserUID");
  TSTWorker* w = Worker(E);
  if (!w) return -1;
  // On failure UID is cleared, so no partial serial remains.
  if (w->GetDeviceSerial(UID)) return 0;
  UID.clear();
  return LastErrorResult(*w);
}

int32_t TSTConnector::SignData(TCryptoEngine E, const void* Data, int32_t DataSize, void*& SignBuf,
                               int32_t& SignSize, const std::string&) {
  TSTWorker* w = Worker(E);
  if (!w) return -1;
  // SignBuf is allocated by the worker and must be released through FreeBuffer; the UID argument
  // is not used.
  if (w->SignData(Data, DataSize, SignBuf, SignSize)) return 0;
  return LastErrorResult(*w);
}

void TSTConnector::FreeBuffer(TCryptoEngine, void*& Buffer) { TSTWorker::FreeBuffer(Buffer); }

int32_t TSTConnector::DoExportObject(TSTWorker& W, int32_t DataType, const void*, int32_t, int32_t, void* Data,
                                     int32_t& DataSize) {
  std::string text;
  bool ok = false;
  // Type 1 reads the device's public key, 11 generates a new one and 36 returns the device list.
  // Any other type returns -1 before the worker is asked.
  switch (DataType) {
    case 1:
      ok = W.GetMimePubKey(text);
      break;
    case 11:
      ok = W.GenPubKey(text);
      break;
    case 36:
      text = W.DevicesText();
      ok = true;
      break;
    default:
      return -1;
  }
  if (!ok) return -2;
  // The text is copied without a terminating NUL, and CopyToBuffer supplies the result.
  return CopyToBuffer(text.data(), static_cast<int32_t>(text.size()), Data, DataSize, 1);
}

// The worker-class list is made before the connector class is registered; StopSTConnectorUnit
// undoes both in reverse order.
void StartSTConnectorUnit() {
  TBaseConnector<TSTWorker>::StartWorkerClasses();
  RegisterConnectorClass(TSTConnector::Class());
}

void StopSTConnectorUnit() {
  UnregisterConnectorClass(TSTConnector::Class());
  TBaseConnector<TSTWorker>::StopWorkerClasses();
}

void StartSTWorkerUnit() { TSTConnector::RegisterWorkerClass(STWorkerClass()); }

}  // namespace korvel
