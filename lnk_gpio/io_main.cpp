// qx_iot2000_io: digital inputs with pulse counters, digital outputs and
// analog inputs of the gateway.
#include "gpio_link.hpp"

// The I/O link's program entry: it hands kIoProfile to RunLink and ignores the environment.
// Outputs, inputs, counters and analog channels all come from that profile. The value returned is
// the attach result, since the loop after a successful attach runs on.
int KWZServiceMain(int argc, char** argv, char** /*envp*/) { return RunLink(kIoProfile, argc, argv); }

// Exported with C linkage so it is found by its plain name. It returns a string literal, so the
// pointer is valid for the life of the process and must not be freed.
extern "C" const char* KWZServiceHelp(void) {
    return "usage: qx_iot2000_io [INI-FILE]\n"
           "\n"
           "GPIO and analog input link: attaches to the data server and, every 250 ms, writes\n"
           "16 raw values from RawStart on: +0,+1 DO0,DO1 (output set-points, read and driven\n"
           "to GPIO 360 and 355; missing value = 0), +2..+6 DI0..DI4 (input states of GPIO 458,\n"
           "457, 459, 363, 345), +7..+11 CNT0..CNT4 (rising edges counted by an epoll watcher),\n"
           "+12,+13 U0,U1 and +14,+15 I0,I1 (raw values of IIO channels 0, 2, 1, 3).  Counts are\n"
           "written to the INI file once a second when changed and counted on after a restart.\n"
           "A block that does not lie within raw values 1..n_roh-1 is refused (nothing written).\n"
           "Runs until it is killed.\n"
           "\n"
           "Arguments: the last argument not starting with '-' and longer than one character\n"
           "names the INI file (default ./qx_iot2000_io.ini).\n"
           "  --help     this text;  --version  program name and version\n"
           "\n"
           "INI file:\n"
           "  [COMMON]        RawStart=<first slot>  LifeTime=<validity in seconds, <1 = never stale>\n"
           "  [CounterStart]  StartVal0..StartVal4=<saved counts>\n"
           "\n"
           "Files (fixed paths): /sys/class/gpio (export, gpioN/direction, edge, value),\n"
           "  /sys/bus/iio/devices/iio:device0/in_voltageN_raw\n"
           "\n"
           "Environment:\n"
           "  QX_ROOT    when set and not empty, every fixed path lies below it\n"
           "\n"
           "Output: monitor lines on standard output; errors also to the log queue.\n";
}
