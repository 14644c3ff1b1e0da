#include "host/tray/UniqueInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QLocalSocket>
#include <chrono>
#include <thread>

#include "platform/Paths.h"

namespace korvel {

namespace {

// How long a later start keeps trying to reach an instance that holds the lock but may
// not listen yet (it is still starting).
constexpr auto kConnectPatience = std::chrono::seconds(10);
constexpr int kIoTimeoutMs = 5000;

}  // namespace

TUniqueInstance::TUniqueInstance(std::string Name, std::string Folder) {
  if (Name.empty()) Name = platform::ExeName();
  if (Folder.empty()) Folder = platform::RuntimeDir();
  FSocketPath = Folder + "/" + Name + ".instance";
  FLockPath = FSocketPath + ".lock";
}

TUniqueInstance::~TUniqueInstance() {
  if (FServer) FServer->close();
  FServer.reset();
  if (FLockFile >= 0) close(FLockFile);  // releases the lock
}

bool TUniqueInstance::Start() {
  if (!TryLock()) return false;
  Listen();
  return true;
}

bool TUniqueInstance::TryLock() {
  FLockFile = open(FLockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (FLockFile < 0) return true;  // no lock possible: run rather than refuse to start
  if (flock(FLockFile, LOCK_EX | LOCK_NB) != 0) {
    close(FLockFile);
    FLockFile = -1;
    return false;
  }
  return true;
}

void TUniqueInstance::Listen() {
  // A socket left by an instance that did not end cleanly is ours to replace.
  QLocalServer::removeServer(QString::fromStdString(FSocketPath));
  FServer = std::make_unique<QLocalServer>();
  FServer->setSocketOptions(QLocalServer::UserAccessOption);
  QObject::connect(FServer.get(), &QLocalServer::newConnection, this, [this] { Receive(); });
  FServer->listen(QString::fromStdString(FSocketPath));
}

void TUniqueInstance::StopListening() {
  if (FServer) FServer->close();
  FServer.reset();
}

void TUniqueInstance::Receive() {
  while (QLocalSocket* socket = FServer->nextPendingConnection()) {
    auto buffer = std::make_shared<QByteArray>();
    auto done = std::make_shared<bool>(false);
    // The sender closes its side when everything is written.
    auto finish = [this, socket, buffer, done] {
      if (*done) return;
      *done = true;
      buffer->append(socket->readAll());
      socket->deleteLater();
      if (OnOtherInstance) OnOtherInstance(DecodeParams(buffer->toStdString()));
    };
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer] { buffer->append(socket->readAll()); });
    QObject::connect(socket, &QLocalSocket::disconnected, this, finish);
    if (socket->state() == QLocalSocket::UnconnectedState) finish();
  }
}

bool TUniqueInstance::SendToRunning(const std::vector<std::string>& Params) {
  const auto until = std::chrono::steady_clock::now() + kConnectPatience;
  QLocalSocket socket;
  for (;;) {
    socket.connectToServer(QString::fromStdString(FSocketPath));
    if (socket.waitForConnected(kIoTimeoutMs)) break;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string text = EncodeParams(Params);
  socket.write(text.data(), static_cast<qint64>(text.size()));
  bool written = socket.waitForBytesWritten(kIoTimeoutMs) || socket.bytesToWrite() == 0;
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(kIoTimeoutMs);
  return written;
}

std::string TUniqueInstance::EncodeParams(const std::vector<std::string>& Params) {
  std::string text = std::to_string(Params.size()) + "\n";
  for (size_t i = 0; i < Params.size(); ++i) text += (i ? "\r" : "") + Params[i];
  return text;
}

std::vector<std::string> TUniqueInstance::DecodeParams(const std::string& Text) {
  std::vector<std::string> params;
  auto lf = Text.find('\n');
  if (lf == std::string::npos || lf == 0 || lf > 9 || Text.find_first_not_of("0123456789") < lf) return params;
  const unsigned long count = std::stoul(Text.substr(0, lf));
  if (count == 0) return params;
  std::string rest = Text.substr(lf + 1);
  size_t start = 0;
  for (;;) {
    auto cr = rest.find('\r', start);
    params.push_back(rest.substr(start, cr == std::string::npos ? std::string::npos : cr - start));
    if (cr == std::string::npos || params.size() == count) break;
    start = cr + 1;
  }
  return params;
}

}  // namespace korvel
