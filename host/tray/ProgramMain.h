#pragma once
// The tray program's start-up and life, as one function.
namespace korvel {

class TDialogBackend;

// Runs korvelhost: with the option "WH" or "WHCHECK" it only writes or checks the
// hosts-file line of the fixed host name and ends; otherwise it runs as the one instance of
// this user, or hands its parameters to the running one and ends. Dialogs, when given,
// answers every dialog in place of the GUI or the no-GUI rule (test programs); RanAsInstance,
// when given, is set to whether this process ran as the instance (false when it only wrote
// or checked the hosts-file line or handed its parameters over). The exit code.
int RunKorvelHost(int argc, char** argv, TDialogBackend* Dialogs = nullptr, bool* RanAsInstance = nullptr);

}  // namespace korvel
