// The common entry of every program: all work happens in the program's own
// KWZServiceMain.  "--help" and "--version" are answered here first, so that
// asking a program what it is never starts it.
#include <cstdio>
#include <cstring>

#include "qx/frame.h"

#ifndef QX_VERSION
#define QX_VERSION "unknown"
#endif

// Programs that say nothing about themselves get the generic line.
extern "C" __attribute__((weak)) const char* KWZServiceHelp(void) { return nullptr; }

namespace {

const char* ProgramName(const char* argv0) {
    if (argv0 == nullptr || argv0[0] == '\0') return "qx";
    const char* slash = std::strrchr(argv0, '/');
    return slash != nullptr ? slash + 1 : argv0;
}

// True when an argument asks exactly for this option; the system's own
// arguments ("/SAVECONFIG=", "-DF=", ...) never look like it.
bool Asks(int argc, char** argv, const char* option) {
    for (int i = 1; i < argc; ++i)
        if (argv[i] != nullptr && std::strcmp(argv[i], option) == 0) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv, char** envp) {
    const char* name = ProgramName(argc > 0 ? argv[0] : nullptr);
    if (Asks(argc, argv, "--help")) {
        const char* help = KWZServiceHelp();
        if (help != nullptr) {
            std::fputs(help, stdout);
            if (help[0] != '\0' && help[std::strlen(help) - 1] != '\n') std::fputc('\n', stdout);
        } else {
            std::printf("%s: a program of the qx measurement gateway runtime (version %s).\n", name, QX_VERSION);
        }
        return 0;
    }
    if (Asks(argc, argv, "--version")) {
        std::printf("%s %s\n", name, QX_VERSION);
        return 0;
    }
    KWZServiceMain(argc, argv, envp);
    return 0;
}
