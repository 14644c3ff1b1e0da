#pragma once
// Routes the trace events of token workers into the log: a worker attached to a connector
// writes its messages and errors as traces of the script object that owns the connector
// (so they carry that object's trace ID), or, without such an object, as the plug-in
// logger's traces with the worker as sender.
#include <string>

#include "crypto/U_Worker.h"

namespace korvel {

class TCryptoConnector;

// The error trace for Owner: when the owner's owner (a connector's Owner) is a
// TTraceParentObject, that object's TraceErrorEx; otherwise the plug-in logger's
// TraceErrorEx with Sender.
void TraceErrorToOwner(const TCryptoConnector* Owner, const TTraceSender* Sender, const std::string& Text,
                       const TTraceNames& Names = {}, const TTraceValues& Values = {});
// The message twin: that object's ObjectTraceMessageEx, or the plug-in logger's
// TraceMessageEx with Sender.
void TraceMessageToOwner(const TCryptoConnector* Owner, const TTraceSender* Sender, const std::string& Text,
                         const TTraceNames& Names = {}, const TTraceValues& Values = {});

// Sets the worker's error and message events to the pair above, bound to Owner; a library
// worker's own library manager reports through the same pair, its detail text becoming
// the one parameter name.
void AttachWorkerTraceEvents(const TCryptoConnector* Owner, TBaseWorker& Worker);

// The same routing with the worker as owner and sender and no parameters: a worker has no
// owner, so these are the plug-in logger's traces of the worker.
void LogWorkerMessage(const TBaseWorker& Worker, const std::string& Text);
void LogWorkerError(const TBaseWorker& Worker, const std::string& Text);

}  // namespace korvel
