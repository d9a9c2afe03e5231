// qx_iot2000_in: ten digital inputs of the gateway, eight with pulse counters.
#include "gpio_link.hpp"

// The input link's whole program: everything that sets it apart from qx_iot2000_io comes from
// kInProfile, and envp is not used. RunLink's main loop does not return, so the value passed back
// here is the attach result when attaching fails.
int KWZServiceMain(int argc, char** argv, char** /*envp*/) { return RunLink(kInProfile, argc, argv); }

// Declared extern "C" so it can be looked up by its unmangled name. The text is one string literal
// with static storage: the returned pointer stays valid for the whole run, and the caller must not
// free it.
extern "C" const char* KWZServiceHelp(void) {
    return "usage: qx_iot2000_in [INI-FILE]\n"
           "\n"
           "GPIO input link: attaches to the data server and, every 200 ms, writes 20 raw\n"
           "values from RawStart on: +0..+9 DI0..DI9 (input states of GPIO 6, 0, 1, 38, 40, 4,\n"
           "10, 5, 15, 7) and +10..+19 CNT0..CNT9 (rising edges counted by an epoll watcher).\n"
           "DI3 and DI4 signal no edges: they are read every pass and their slots +13 and +14\n"
           "keep the texts !!NOIRQ3 and !!NOIRQ4 and are not written.  Counts are written to\n"
           "the INI file once a second when changed and counted on after a restart.  A block\n"
           "that does not lie within raw values 1..n_roh-1 is refused (nothing written).\n"
           "Runs until it is killed.\n"
           "\n"
           "Arguments: the last argument not starting with '-' and longer than one character\n"
           "names the INI file (default ./qx_iot2000_in.ini).\n"
           "  --help     this text;  --version  program name and version\n"
           "\n"
           "INI file:\n"
           "  [COMMON]        RawStart=<first slot>  LifeTime=<validity in seconds, <1 = never stale>\n"
           "  [CounterStart]  StartVal0..StartVal9=<saved counts>\n"
           "\n"
           "Files (fixed paths): /sys/class/gpio (export, gpioN/direction, edge, value)\n"
           "\n"
           "Environment:\n"
           "  QX_ROOT    when set and not empty, every fixed path lies below it\n"
           "\n"
           "Output: monitor lines on standard output; errors also to the log queue.\n";
}
