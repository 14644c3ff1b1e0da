// korvelhost: the tray program. With the option "WH" or "WHCHECK" it only writes or checks
// the hosts-file line of the fixed host name and ends; otherwise it runs as the one
// instance of this user, or hands its parameters to the running one and ends.
#include "host/tray/ProgramMain.h"

int main(int argc, char** argv) { return korvel::RunKorvelHost(argc, argv); }
