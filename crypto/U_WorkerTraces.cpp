#include "crypto/U_WorkerTraces.h"

#include "crypto/CryptoConnector.h"
#include "objects/ParentObject.h"
#include "objects/QnPluginLoger.h"

namespace korvel {

namespace {

// The script object that owns the connector, when it writes traces.
TTraceParentObject* TraceOwnerOf(const TCryptoConnector* Owner) {
  if (!Owner || !Owner->Owner) return nullptr;
  return dynamic_cast<TTraceParentObject*>(Owner->Owner);
}

}  // namespace

void TraceErrorToOwner(const TCryptoConnector* Owner, const TTraceSender* Sender, const std::string& Text,
                       const TTraceNames& Names, const TTraceValues& Values) {
  if (TTraceParentObject* object = TraceOwnerOf(Owner)) {
    object->TraceErrorEx(Text, Names, Values);
    return;
  }
  if (auto loger = GetPluginLoger()) loger->TraceErrorEx(Sender, Text, Names, Values);
}

void TraceMessageToOwner(const TCryptoConnector* Owner, const TTraceSender* Sender, const std::string& Text,
                         const TTraceNames& Names, const TTraceValues& Values) {
  if (TTraceParentObject* object = TraceOwnerOf(Owner)) {
    object->ObjectTraceMessageEx(Sender, Text, Names, Values);
    return;
  }
  if (auto loger = GetPluginLoger()) loger->TraceMessageEx(Sender, Text, Names, Values);
}

void AttachWorkerTraceEvents(const TCryptoConnector* Owner, TBaseWorker& Worker) {
  Worker.OnError = [Owner](const TTraceSender* Sender, const std::string& Text, const TTraceNames& Names,
                           const TTraceValues& Values) { TraceErrorToOwner(Owner, Sender, Text, Names, Values); };
  Worker.OnMessage = [Owner](const TTraceSender* Sender, const std::string& Text, const TTraceNames& Names,
                             const TTraceValues& Values) { TraceMessageToOwner(Owner, Sender, Text, Names, Values); };
  auto* library = dynamic_cast<TLibraryWorker*>(&Worker);
  if (!library || !library->LibManager) return;
  const TTraceSender* sender = &Worker;
  const auto names = [](const std::string& Detail) { return Detail.empty() ? TTraceNames{} : TTraceNames{Detail}; };
  library->LibManager->SetOnError([Owner, sender, names](TObject*, const std::string& Text, const std::string& Detail) {
    TraceErrorToOwner(Owner, sender, Text, names(Detail), {});
  });
  library->LibManager->SetOnMessage(
      [Owner, sender, names](TObject*, const std::string& Text, const std::string& Detail) {
        TraceMessageToOwner(Owner, sender, Text, names(Detail), {});
      });
}

void LogWorkerMessage(const TBaseWorker& Worker, const std::string& Text) {
  TraceMessageToOwner(nullptr, &Worker, Text);
}

void LogWorkerError(const TBaseWorker& Worker, const std::string& Text) { TraceErrorToOwner(nullptr, &Worker, Text); }

}  // namespace korvel
