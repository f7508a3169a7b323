// indi_tarvion_telescope --version. INDI's driver library owns main() and takes any
// other argument for a mistake, so the version is answered before it runs: glibc hands
// a program's constructors the command line.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tarvion_version.h"

namespace {

__attribute__((constructor)) void answerVersion(int argc, char** argv, char**)
{
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("indi_tarvion_telescope %s\n%s", TARVION_VERSION, TARVION_LEGAL_NOTICE);
        std::exit(0);
    }
}

} // namespace
