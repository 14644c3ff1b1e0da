// korvelhost with the scripted dialog back end: the same program start-up, every dialog
// answered from the file named by KORVEL_TEST_DIALOGS and recorded into the file named by
// KORVEL_TEST_DIALOG_RECORD when the program ends. Only a run as the instance writes the
// record: a start that hands its parameters ("exit") to the running instance, or only writes
// or checks the hosts-file line, saw no dialog and leaves the file alone, so that it cannot
// overwrite the running instance's record. A line of the answers file is
//   kind TAB match TAB confirm(1|0) TAB value
// with kind one of InputQuery, MessageDlg, ThemedMsgBox, ErrorBox, SelectDirectory, OpenFile
// and SaveFile (a MessageDlg's value "Yes" or "No" answers a Yes/No question, a
// SelectDirectory's value is the folder chosen, a file dialog's the file); a record line is
//   kind TAB caption TAB text
// (a SelectDirectory's with TAB and the folder the dialog starts in, a file dialog's with
// TAB, the folder it starts in, TAB and the name it proposes)
// followed by one "FAILURE" TAB text line for each dialog nobody expected. When
// KORVEL_TEST_DIALOG_HOLD names a file, every input question stays open until that file
// exists, as while a user types: the test lets it go when it has seen what it waits for.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/tray/ProgramMain.h"
#include "support/ScriptedDialogs.h"

using namespace korvel;
using namespace korvel::test;

namespace {

const struct {
  const char* Name;
  TDialogKind Kind;
} kKinds[] = {{"InputQuery", TDialogKind::InputQuery},
              {"MessageDlg", TDialogKind::MessageDlg},
              {"ThemedMsgBox", TDialogKind::ThemedMsgBox},
              {"ErrorBox", TDialogKind::ErrorBox},
              {"SelectDirectory", TDialogKind::SelectDirectory},
              {"OpenFile", TDialogKind::OpenFile},
              {"SaveFile", TDialogKind::SaveFile}};

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream s(line);
  std::string f;
  while (std::getline(s, f, '\t')) out.push_back(f);
  return out;
}

void LoadAnswers(const char* file, TScriptedDialogs& dialogs) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const auto f = Fields(line);
    if (f.empty()) continue;
    for (const auto& k : kKinds)
      if (f[0] == k.Name) {
        const bool confirm = f.size() < 3 || f[2] != "0";
        const std::string value = f.size() > 3 ? f[3] : std::string();
        // A Yes/No question takes "Yes" or "No" as its value.
        int32_t result = confirm ? mrOk : mrCancel;
        if (k.Kind == TDialogKind::MessageDlg && (value == "Yes" || value == "No")) result = value == "Yes" ? mrYes : mrNo;
        dialogs.Answer({k.Kind, f.size() > 1 ? f[1] : std::string(), result, confirm, value});
      }
  }
}

void SaveRecords(const char* file, const TScriptedDialogs& dialogs) {
  std::ofstream out(file, std::ios::trunc);
  for (const auto& r : dialogs.Records()) {
    const char* name = "Other";
    for (const auto& k : kKinds)
      if (k.Kind == r.Kind) name = k.Name;
    out << name << '\t' << r.Caption << '\t' << r.Text;
    // A folder dialog also shows the folder it starts in.
    if (r.Kind == TDialogKind::SelectDirectory) out << '\t' << r.Preset;
    // A file dialog: the folder it starts in and the name it proposes.
    if (r.Kind == TDialogKind::OpenFile || r.Kind == TDialogKind::SaveFile)
      out << '\t' << r.InitialDir << '\t' << r.Preset;
    out << '\n';
  }
  for (const auto& f : dialogs.Failures()) out << "FAILURE\t" << f << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  TScriptedDialogs dialogs;
  if (const char* answers = std::getenv("KORVEL_TEST_DIALOGS")) LoadAnswers(answers, dialogs);
  if (const char* hold = std::getenv("KORVEL_TEST_DIALOG_HOLD")) {
    const std::string released = hold;
    dialogs.WhileOpen = [released](const TDialogRecord& r) {
      if (r.Kind != TDialogKind::InputQuery) return;
      while (!std::filesystem::exists(released)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
  }
  bool instance = false;
  const int code = RunKorvelHost(argc, argv, &dialogs, &instance);
  const char* record = std::getenv("KORVEL_TEST_DIALOG_RECORD");
  if (record && instance) SaveRecords(record, dialogs);
  return code;
}
