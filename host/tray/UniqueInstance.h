#pragma once
// One running instance per user: the first start holds a lock file and listens on a local
// socket in the user's runtime folder, both named after the program's file name; a later
// start hands its parameters to it over that socket and ends.
#include <QLocalServer>
#include <QObject>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvel {

class TUniqueInstance : public QObject {
 public:
  // Name: the socket's name; empty for the program's file name. Folder: where the lock
  // file and the socket lie; empty for the user's runtime folder.
  explicit TUniqueInstance(std::string Name = {}, std::string Folder = {});
  ~TUniqueInstance() override;

  // True when this process is the first instance: it then holds the lock and receives
  // the parameters of later starts through OnOtherInstance (on the main thread).
  bool Start();
  // The two steps of Start: TryLock needs no application object, so a later start can
  // find out that it is one before it makes any; Listen needs the application object.
  bool TryLock();
  void Listen();
  // Stops listening (before the application object goes); the lock stays held.
  void StopListening();
  // Hands the parameters to the running instance: their count, a line feed and the
  // parameters joined by carriage returns. False when no instance took them.
  bool SendToRunning(const std::vector<std::string>& Params);

  const std::string& SocketPath() const { return FSocketPath; }

  std::function<void(const std::vector<std::string>& Params)> OnOtherInstance;

  // The parameters of one hand-over text; empty for a text that is not one.
  static std::vector<std::string> DecodeParams(const std::string& Text);
  static std::string EncodeParams(const std::vector<std::string>& Params);

 private:
  void Receive();

  std::string FSocketPath;
  std::string FLockPath;
  int FLockFile = -1;
  std::unique_ptr<QLocalServer> FServer;
};

}  // namespace korvel
