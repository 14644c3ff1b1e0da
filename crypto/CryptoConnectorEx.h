#pragma once
// Executor threads: the long engine operations (signing, adding a signature, encryption,
// decryption, export) each run on a new thread of their own with a 4 MB stack while the
// calling thread waits for it to end. An exception raised by the connector on that thread
// is raised again on the calling thread, so a failed call never reads as a result.
#include <pthread.h>

#include <cstdint>
#include <exception>
#include <string>

#include "crypto/CryptoConnector.h"

namespace korvel {

// The stack size of an executor thread.
inline constexpr size_t kExecutorStackSize = 4 * 1024 * 1024;

// One connector call on a thread of its own. Made suspended; Start runs it once, WaitFor
// waits for its end.
class TExecutorThread {
 public:
  // Kind: which operation Execute calls.
  enum : uint8_t { ekSignData = 0, ekExportObject = 1, ekAddSign = 2, ekEncodeData = 3, ekDecodeData = 4 };

  TExecutorThread() = default;
  ~TExecutorThread();
  TExecutorThread(const TExecutorThread&) = delete;
  TExecutorThread& operator=(const TExecutorThread&) = delete;

  TCryptoEngine CryptoEngine = 0;
  int32_t DataType = 0;
  int32_t Flags = 0;
  const void* Data = nullptr;  // input bytes (the parameter data for ExportObject)
  int32_t Size = 0;            // in and out: data size (ExportObject: parameter data size)
  void* Buffer = nullptr;      // in and out: signature buffer (SignData), output buffer (ExportObject)
  int32_t BufferSize = 0;      // in and out: signature size (SignData), output size (ExportObject)
  std::string UID;
  TCryptoConnector* Connector = nullptr;  // not owned
  int32_t Result = 0;
  uint8_t Kind = 0;

  // Starts the thread with a 4 MB stack; raises ECryptoConnector when no thread can be made.
  void Start();
  // Waits until the thread has ended, then raises again whatever the call raised.
  void WaitFor();
  // The call itself: the operation Kind names, on Connector; -1 for any other kind.
  void Execute();

 private:
  static void* ThreadProc(void* self);
  pthread_t FThread{};
  bool FStarted = false;
  std::exception_ptr FFailure;
};

// Each launcher runs the operation on an executor thread, waits for its end, copies the out
// values back and returns the operation's result.
int32_t RunSignDataInThread(TCryptoConnector* Connector, TCryptoEngine E, const void* Data, int32_t DataSize,
                            void*& SignBuf, int32_t& SignSize, const std::string& UID);
int32_t RunExportObjectInThread(TCryptoConnector* Connector, TCryptoEngine E, int32_t DataType,
                                const void* ParamData, int32_t ParamDataSize, int32_t Flags, void* Data,
                                int32_t& DataSize);
int32_t RunAddSignInThread(TCryptoConnector* Connector, TCryptoEngine E, void* Data, int32_t& Size,
                           const std::string& UID);
int32_t RunEncodeDataInThread(TCryptoConnector* Connector, TCryptoEngine E, void* Data, int32_t& Size,
                              const std::string& UIDs);
int32_t RunDecodeDataInThread(TCryptoConnector* Connector, TCryptoEngine E, void* Data, int32_t& Size);

// The one-time-password settings that the crypto-provider object keeps.
class TOTPParams {
 public:
  std::string URL;
  std::string RTSRequest;
};

}  // namespace korvel
