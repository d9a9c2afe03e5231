// qx_lnk_MBus: reads M-Bus meters on a serial line into raw-value slots of
// the tag database.
#include "mbus_link.hpp"
#include "qx.h"

// The common main calls this entry point; the environment is ignored, and whatever MBusLinkMain
// returns becomes the service's result.
int KWZServiceMain(int argc, char** argv, char** /*envp*/) { return MBusLinkMain(argc, argv); }

// C linkage keeps the name unmangled. The help text is returned as a pointer to a string literal,
// so it lives for the whole program.
extern "C" const char* KWZServiceHelp(void) {
    // Adjacent literals form one string. As MBusTakeRecords reads them, ValIdx=n writes record n
    // alone into slot Roh, while ValIdx=-n writes records 0 to n-1 into slots Roh to Roh+n-1.
    return "qx_lnk_MBus [-D] [INI-file]\n"
           "\n"
           "Reads M-Bus meters (EN 13757-2/-3) over a serial level converter and writes\n"
           "their values into raw-value slots of the tag database of the running\n"
           "qx_datasrv.  Every pass selects each configured meter (by primary address, or\n"
           "by secondary address with PAdr=253), requests its user data (REQ_UD2),\n"
           "writes the chosen records times Faktor into the raw slots and releases it.\n"
           "\n"
           "Arguments:\n"
           "  -D          debug output (level 1) on standard output\n"
           "  INI-file    configuration, default ./qx_lnk_MBus.ini (working directory);\n"
           "              the file is read again whenever it changes\n"
           "\n"
           "INI file:\n"
           "  [Common]    COM=<device> ECHO=0|1 BAUD=<bit/s> Debug=0|1|2\n"
           "              Cycle=<s between passes> TimeOut=<s a value stays valid>\n"
           "  [MBUS=<name>]  (up to ten) TYP=<label> Roh=<first slot> PAdr=<0..250|253>\n"
           "              SecAdr=<8-digit identification number> ValIdx=<n | -n>\n"
           "              Faktor=<factor, default 1>\n"
           "\n"
           "Environment: QX_ROOT moves the system's fixed paths (/home/kwz, /tmp) below it.\n"
           "Output: monitor lines on standard output, messages to the common log\n"
           "(log queue), the end event to /home/kwz/<instance>.log.\n"
           "Ends when Stop is set in the database's Info record.\n";
}
