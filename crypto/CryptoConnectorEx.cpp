#include "crypto/CryptoConnectorEx.h"

#include <cstring>
#include <memory>

namespace korvel {

TExecutorThread::~TExecutorThread() {
  // A thread that was started is always waited for before its object goes.
  if (FStarted) pthread_join(FThread, nullptr);
}

void* TExecutorThread::ThreadProc(void* self) {
  auto* thread = static_cast<TExecutorThread*>(self);
  try {
    thread->Execute();
  } catch (...) {
    thread->FFailure = std::current_exception();
  }
  return nullptr;
}

void TExecutorThread::Execute() {
  // COM needs no initialisation on this platform.
  switch (Kind) {
    case ekSignData:
      Result = Connector->SignData(CryptoEngine, Data, Size, Buffer, BufferSize, UID);
      break;
    case ekExportObject:
      Result = Connector->ExportObject(CryptoEngine, DataType, Data, Size, Flags, Buffer, BufferSize);
      break;
    case ekAddSign:
      Result = Connector->AddSign(CryptoEngine, const_cast<void*>(Data), Size, UID);
      break;
    case ekEncodeData:
      Result = Connector->EncodeData(CryptoEngine, const_cast<void*>(Data), Size, UID);
      break;
    case ekDecodeData:
      Result = Connector->DecodeData(CryptoEngine, const_cast<void*>(Data), Size);
      break;
    default:
      Result = -1;
      break;
  }
}

void TExecutorThread::Start() {
  if (FStarted) throw ECryptoConnector("Executor thread started twice");
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0)
    throw ECryptoConnector(std::string("Cannot start executor thread: ") + std::strerror(rc));
  int rc = pthread_attr_setstacksize(&attr, kExecutorStackSize);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, &TExecutorThread::ThreadProc, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw ECryptoConnector(std::string("Cannot start executor thread: ") + std::strerror(rc));
  FThread = thread;
  FStarted = true;
}

void TExecutorThread::WaitFor() {
  if (FStarted) {
    pthread_join(FThread, nullptr);
    FStarted = false;
  }
  if (FFailure) {
    std::exception_ptr failure = FFailure;
    FFailure = nullptr;
    std::rethrow_exception(failure);
  }
}

namespace {

// Runs the prepared thread to its end; the thread object is freed by the caller's scope.
void Run(TExecutorThread& thread) {
  thread.Start();
  thread.WaitFor();
}

std::unique_ptr<TExecutorThread> NewThread(TCryptoConnector* Connector, TCryptoEngine E, uint8_t Kind) {
  auto thread = std::make_unique<TExecutorThread>();
  thread->Connector = Connector;
  thread->CryptoEngine = E;
  thread->Kind = Kind;
  return thread;
}

}  // namespace

int32_t RunSignDataInThread(TCryptoConnector* Connector, TCryptoEngine E, const void* Data, int32_t DataSize,
                            void*& SignBuf, int32_t& SignSize, const std::string& UID) {
  auto thread = NewThread(Connector, E, TExecutorThread::ekSignData);
  thread->Data = Data;
  thread->Size = DataSize;
  thread->Buffer = SignBuf;
  thread->BufferSize = SignSize;
  thread->UID = UID;
  Run(*thread);
  SignBuf = thread->Buffer;
  SignSize = thread->BufferSize;
  return thread->Result;
}

int32_t RunExportObjectInThread(TCryptoConnector* Connector, TCryptoEngine E, int32_t DataType,
                                const void* ParamData, int32_t ParamDataSize, int32_t Flags, void* Data,
                                int32_t& DataSize) {
  auto thread = NewThread(Connector, E, TExecutorThread::ekExportObject);
  thread->DataType = DataType;
  thread->Data = ParamData;
  thread->Size = ParamDataSize;
  thread->Flags = Flags;
  thread->Buffer = Data;
  thread->BufferSize = DataSize;
  Run(*thread);
  DataSize = thread->BufferSize;
  return thread->Result;
}

int32_t RunAddSignInThread(TCryptoConnector* Connector, TCryptoEngine E, void* Data, int32_t& Size,
                           const std::string& UID) {
  auto thread = NewThread(Connector, E, TExecutorThread::ekAddSign);
  thread->Data = Data;
  thread->Size = Size;
  thread->UID = UID;
  Run(*thread);
  Size = thread->Size;
  return thread->Result;
}

int32_t RunEncodeDataInThread(TCryptoConnector* Connector, TCryptoEngine E, void* Data, int32_t& Size,
                              const std::string& UIDs) {
  auto thread = NewThread(Connector, E, TExecutorThread::ekEncodeData);
  thread->Data = Data;
  thread->Size = Size;
  thread->UID = UIDs;
  Run(*thread);
  Size = thread->Size;
  return thread->Result;
}

int32_t RunDecodeDataInThread(TCryptoConnector* Connector, TCryptoEngine E, void* Data, int32_t& Size) {
  auto thread = NewThread(Connector, E, TExecutorThread::ekDecodeData);
  thread->Data = Data;
  thread->Size = Size;
  Run(*thread);
  Size = thread->Size;
  return thread->Result;
}

}  // namespace korvel
