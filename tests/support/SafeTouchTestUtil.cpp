/*
 * Shared helpers of the card-reader tests: a global sandbox, simulated reader devices reached
 * through files in the service folder, hex conversion, capture of the plug-in log, and shell
 * checks with openssl. A device is driven by writing its control file. It is observed by reading
 * its APDU log from the point where the TSimDevice was made.
 */
#include "support/SafeTouchTestUtil.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>

#include "objects/QnPluginLoger.h"
#include "support/TestSandbox.h"

namespace korvel::test {

namespace {

// Every SafeTouch test process runs in a sandbox (settings, home and temporary files).
class TSafeTouchEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { FSandbox = std::make_unique<TTestSandbox>(); }
  void TearDown() override { FSandbox.reset(); }

 private:
  std::unique_ptr<TTestSandbox> FSandbox;
};

// Registered during static initialisation; googletest owns the environment and runs SetUp before
// the first test and TearDown after the last.
[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new TSafeTouchEnvironment);

}  // namespace

std::string ServiceFolder() {
  const char* socket = std::getenv("PCSCLITE_CSOCK_NAME");
  if (!socket || !*socket) return {};
  return std::filesystem::path(socket).parent_path().string();
}

TSimDevice::TSimDevice(int Index) : FDir(ServiceFolder() + "/dev" + std::to_string(Index)) {
  // The log length at construction; Commands reads only what follows it.
  FLogStart = ReadFile(FDir + "/apdu.log").size();
}

void TSimDevice::SetSwitches(const std::string& Lines) const {
  // Whole files only: the device reads the switches before every command.
  WriteFile(FDir + "/control.tmp", Lines);
  // Writing a temporary file and renaming it replaces the switches in one step, so the device
  // never reads a half-written file.
  std::filesystem::rename(FDir + "/control.tmp", FDir + "/control");
}

std::vector<std::string> TSimDevice::Commands() const {
  std::istringstream in(ReadFile(FDir + "/apdu.log").substr(FLogStart));
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("> ", 0) == 0) out.push_back(line.substr(2));
  return out;
}

std::string TSimDevice::KeyFile() const { return FDir + "/key.pem"; }

std::string ToHex(const Bytes& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

Bytes FromHex(const std::string& hex) {
  Bytes out;
  // Digits are taken in pairs, and a trailing odd digit is ignored, so "0AF" gives {0x0A}. A
  // non-hex pair makes stoul throw.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TTraceCapture::TTraceCapture() {
  auto loger = GetPluginLoger();
  loger->SetActive(false);
  // The file name is changed while the logger is inactive, then logging resumes into the temporary
  // folder.
  loger->SetLogFileName(FDir / "trace.log");
  loger->SetActive(true);
}

TTraceCapture::~TTraceCapture() { GetPluginLoger()->SetActive(false); }

std::string TTraceCapture::Text() const { return ReadFile(GetPluginLoger()->GetLogFileName()); }

size_t TTraceCapture::Count(const std::string& Needle) const {
  const std::string text = Text();
  size_t n = 0;
  // Occurrences are counted without overlap: "aa" is found twice in "aaaa".
  for (size_t at = text.find(Needle); at != std::string::npos; at = text.find(Needle, at + Needle.size())) ++n;
  return n;
}

int RunCommand(const std::string& Command, std::string* Output) {
  // 2>&1 folds standard error into the captured text. The result is -1 when popen fails or the
  // command did not exit normally.
  FILE* p = ::popen((Command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  if (Output) *Output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool OpensslVerifies(const Bytes& PublicPoint, const std::string& Data, const Bytes& Signature) {
  TTempDir dir;
  // SubjectPublicKeyInfo of a P-256 key: the fixed algorithm part, then the point.
  Bytes der = FromHex("3059301306072A8648CE3D020106082A8648CE3D030107034200");
  der.insert(der.end(), PublicPoint.begin(), PublicPoint.end());
  const std::string key = dir.Write("key.der", std::string(der.begin(), der.end()));
  const std::string sig = dir.Write("data.sig", std::string(Signature.begin(), Signature.end()));
  const std::string data = dir.Write("data.bin", Data);
  std::string out;
  const int rc = RunCommand("openssl dgst -sha256 -verify '" + key + "' -keyform DER -signature '" + sig + "' '" +
                                data + "'",
                            &out);
  return rc == 0 && out.find("Verified OK") != std::string::npos;
}

}  // namespace korvel::test
