#pragma once
// The connector for the SafeTouch signing device. Its engine types are the IDs of the worker
// classes registered with it (the SafeTouch worker registers at its unit's start); each
// engine is one worker that hashes and signs on the device. It reads the device's public
// key, generates a new one and lists the devices; it does not verify.
#include <string>

#include "crypto/U_BaseConnector.h"
#include "crypto/U_STWorker.h"

namespace korvel {

extern template class TBaseConnector<TSTWorker>;

class TSTConnector : public TBaseConnector<TSTWorker> {
  KORVEL_PUBLISHED_CLASS()
 public:
  using TBaseConnector<TSTWorker>::TBaseConnector;
  static const TCryptoConnectorClass& Class();
  const TCryptoConnectorClass& ConnectorClass() const override;

  int32_t GetCurrentUserUID(TCryptoEngine E, std::string& UID) override;
  int32_t SignData(TCryptoEngine E, const void* Data, int32_t DataSize, void*& SignBuf, int32_t& SignSize,
                   const std::string& UID) override;
  void FreeBuffer(TCryptoEngine E, void*& Buffer) override;
  int32_t DoExportObject(TSTWorker& W, int32_t DataType, const void* ParamData, int32_t ParamDataSize, int32_t Flags,
                         void* Data, int32_t& DataSize) override;

 protected:
  std::string InstanceTypeName() const override { return "SafeTouchECDSA"; }
};

// Unit start makes the worker-class list and registers the connector class; unit end takes
// the class out and frees the list.
void StartSTConnectorUnit();
void StopSTConnectorUnit();
// The SafeTouch worker's unit start: its class registers with the SafeTouch connector
// (after the connector's unit has started).
void StartSTWorkerUnit();

}  // namespace korvel
