// The M-Bus link program: start-up, the polling loop with its INI reread and
// the end.
#ifndef QX_LNK_MBUS_MBUS_LINK_HPP
#define QX_LNK_MBUS_MBUS_LINK_HPP

#include <cstdint>
#include <ctime>
#include <string>

inline constexpr char kMBusDefaultIni[] = "./qx_lnk_MBus.ini";
inline constexpr uint32_t kMBusEventEnded = 0xa1000004u;

// What the command line asks for: the INI file (the last argument that does
// not start with '-' and is longer than one character) and the debug level
// ("-D", case ignored, gives 1).
struct MBusArguments {
    std::string ini = kMBusDefaultIni;
    int32_t debug = 0;
};
MBusArguments MBusParseArguments(int argc, char** argv);

// Modification time of the file in whole seconds; -1 when it can't be read.
long MBusIniTime(const std::string& file);

// Reads the INI file, sets Debug to the larger of the argument's level and
// the file's, and logs the "Initialisiert" message.
void MBusLoadConfig(const MBusArguments& args);

// When the INI file's modification time differs from *known: prints the
// change, records the new time and loads the configuration again.  Returns
// whether it did.  The serial line is not reopened.
bool MBusRereadIfChanged(const MBusArguments& args, long* known);

// The whole program after the common main: attach, configuration, line,
// passes until a stop, end event.  Returns the attach result when the attach
// failed, else the result of the end event.
int MBusLinkMain(int argc, char** argv);

#endif  // QX_LNK_MBUS_MBUS_LINK_HPP
