// tarvion-sim: a Tarvion controller on a pseudo-terminal.
#include "simulator.h"
#include "tarvion_version.h"

#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Goes to stdout with exit code 0 for --help, and to stderr with exit code 2 after a missing
// value, an unknown fault or an unknown argument.
const char kUsage[] = "usage: tarvion-sim [--link PATH] [--firmware V5.74a] [--speed X] [--baud N]\n"
                      "                   [--adapter-latency MS] [--site LAT,LON] [--finish]\n"
                      "                   [--fault NAME[:CMD]]... [-v]\n"
                      "  --link PATH        make PATH a symbolic link to the pseudo-terminal\n"
                      "  --firmware TEXT    firmware version in the banner (default V5.74a)\n"
                      "  --speed X          run the sky clock X times faster (default 1)\n"
                      "  --baud N           pace replies at N baud, 10 bits a byte; 0 unpaced (default 38400)\n"
                      "  --adapter-latency MS\n"
                      "                     behind a USB-serial adapter: replies held until 62 bytes wait or\n"
                      "                     MS ms (1 to 255; 16 is the usual default) have passed; 0 none (default)\n"
                      "  --site LAT,LON     site in degrees, north and east positive (default 48,11)\n"
                      "  --slew DEG         slew speed in degrees a second (default 4)\n"
                      "  --no-park          start without a park position\n"
                      "  --parked           start parked\n"
                      "  --finish           finish every faulted reply, even when the next command comes in\n"
                      "  --fault NAME[:CMD] silent, nak, drophash, refuse, garble, truncate, slow, long, hangup,\n"
                      "                     hashafter, trailing or stall, for every command or for those starting\n"
                      "                     with CMD (e.g. slow::GD#)\n"
                      "  -v                 print every command and reply on stderr\n"
                      "  --version          this program's version and licence\n"
                      "Prints the device path on its first line and serves until SIGINT or SIGTERM.\n";

// Accepts a number only if it takes up the whole text: "4x" leaves end at the x, and an empty text
// leaves it at the start. Overflow shows in errno, while "inf" and "nan" parse without an error
// and are caught by isfinite. value is written even when the result is false.
bool parseDouble(const char* text, double& value)
{
    char* end = nullptr;
    // strtod sets errno on overflow but does not clear it on success, so an older error would make
    // a good number fail.
    errno = 0;
    value = std::strtod(text, &end);
    return end != text && *end == '\0' && errno == 0 && std::isfinite(value);
}

// Splits at the first comma, so "48,11" gives latitude 48 and longitude 11, while "48,11,3" fails
// on the comma left in the second part. Longitudes up to 360 either way let both the -180 to 180
// and the 0 to 360 style through.
bool parseSite(const std::string& text, double& lat, double& lon)
{
    const size_t comma = text.find(',');
    if (comma == std::string::npos)
        return false;
    return parseDouble(text.substr(0, comma).c_str(), lat) && parseDouble(text.substr(comma + 1).c_str(), lon) &&
           std::fabs(lat) <= 90.0 && std::fabs(lon) <= 360.0;
}

// A --fault argument kept until the simulator exists, since that is built only after all options
// are parsed.
struct FaultArg
{
    tarvion::Fault fault;
    std::string prefix;
};

// Zero is the first call, not the start of the program, so the first event printed shows a time
// near 0.
double elapsedMs()
{
    static const auto start = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Replaces a symbolic link that is already there but refuses anything else, so a mistyped path
// cannot cost the user a file.
bool makeLink(const std::string& link, const std::string& target)
{
    struct stat st
    {
    };
    // lstat looks at the link itself. A link left dangling by an earlier run would be missed by
    // stat, and symlink would then fail because the name exists.
    if (lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            std::fprintf(stderr, "tarvion-sim: %s exists and is not a symbolic link\n", link.c_str());
            return false;
        }
        unlink(link.c_str());
    }
    if (symlink(target.c_str(), link.c_str()) != 0) {
        std::fprintf(stderr, "tarvion-sim: cannot link %s: %s\n", link.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// Removes the link only while it still points to our own terminal, so another simulator that has
// taken over the name keeps its link.
void removeLink(const std::string& link, const std::string& target)
{
    char sz[256] = {0};
    // readlink does not terminate the text, so its length comes from the return value.
    const ssize_t n = readlink(link.c_str(), sz, sizeof sz - 1);
    if (n > 0 && target == std::string(sz, static_cast<size_t>(n)))
        unlink(link.c_str());
}

} // namespace

// Exit code 2 means bad arguments, 1 that the first start or its link failed. Repeating a value
// option replaces the earlier value; only --fault adds up.
int main(int argc, char** argv)
{
    tarvion::SimOptions options;
    std::string link;
    double dSpeed = 1.0;
    bool bVerbose = false;
    std::vector<FaultArg> faults;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read it again.
        // Whatever follows is taken as the value, even a text that begins with a dash.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "tarvion-sim: %s needs a value\n%s", name, kUsage);
                std::exit(2);
            }
            return argv[++i];
        };
        double d = 0.0;
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("tarvion-sim %s\n%s", TARVION_VERSION, TARVION_LEGAL_NOTICE);
            return 0;
        } else if (arg == "-v") {
            bVerbose = true;
        } else if (arg == "--link") {
            link = value("--link");
        } else if (arg == "--firmware") {
            options.firmware = value("--firmware");
        } else if (arg == "--speed") {
            if (!parseDouble(value("--speed"), d) || d <= 0.0) {
                std::fprintf(stderr, "tarvion-sim: --speed wants a positive number\n");
                return 2;
            }
            dSpeed = d;
        } else if (arg == "--baud") {
            // The range is checked before the cast, as converting a negative or too large double
            // to unsigned is undefined. 9600.5 fails the floor test; 0 passes and turns pacing
            // off.
            if (!parseDouble(value("--baud"), d) || d < 0.0 || d > 10000000.0 || d != std::floor(d)) {
                std::fprintf(stderr, "tarvion-sim: --baud wants a whole number\n");
                return 2;
            }
            options.baud = static_cast<unsigned>(d);
        } else if (arg == "--adapter-latency") {
            if (!parseDouble(value("--adapter-latency"), d) || d < 0.0 || d > tarvion::kAdapterLatencyMaxMs ||
                d != std::floor(d)) {
                std::fprintf(stderr, "tarvion-sim: --adapter-latency wants whole milliseconds, 0 to %u\n",
                             tarvion::kAdapterLatencyMaxMs);
                return 2;
            }
            options.adapterLatencyMs = static_cast<unsigned>(d);
        } else if (arg == "--site") {
            if (!parseSite(value("--site"), options.latitudeDeg, options.longitudeEastDeg)) {
                std::fprintf(stderr, "tarvion-sim: --site wants LAT,LON in degrees\n");
                return 2;
            }
        } else if (arg == "--slew") {
            if (!parseDouble(value("--slew"), d) || d <= 0.0) {
                std::fprintf(stderr, "tarvion-sim: --slew wants a positive number\n");
                return 2;
            }
            options.slewDegPerSec = d;
        } else if (arg == "--no-park") {
            options.parkDefined = false;
        } else if (arg == "--parked") {
            options.startParked = true;
        } else if (arg == "--finish") {
            options.finishReplies = true;
        } else if (arg == "--fault") {
            const std::string faultText = value("--fault");
            // Only the first colon separates, so the command keeps its own: "slow::GD#" gives the
            // name "slow" and the prefix ":GD#". Without a colon the prefix is "*", which matches
            // every command. An empty prefix, as in "slow:", is refused because it would match
            // everything too.
            const size_t colon = faultText.find(':');
            FaultArg f{tarvion::Fault::None, colon == std::string::npos ? "*" : faultText.substr(colon + 1)};
            if (!tarvion::faultFromName(faultText.substr(0, colon), f.fault) || f.prefix.empty()) {
                std::fprintf(stderr, "tarvion-sim: unknown fault '%s'\n%s", faultText.c_str(), kUsage);
                return 2;
            }
            faults.push_back(f);
        } else {
            std::fprintf(stderr, "tarvion-sim: unknown argument '%s'\n%s", arg.c_str(), kUsage);
            return 2;
        }
    }

    // Called on the serving thread. Framing errors and hangups are printed even without -v;
    // commands and replies are not.
    options.onEvent = [bVerbose](tarvion::SimEvent event, const std::string& text) {
        switch (event) {
        case tarvion::SimEvent::Command:
            if (bVerbose)
                std::fprintf(stderr, "%10.3f <- %s\n", elapsedMs(), text.c_str());
            break;
        case tarvion::SimEvent::Reply:
            if (bVerbose)
                std::fprintf(stderr, "%10.3f -> %s\n", elapsedMs(), text.c_str());
            break;
        case tarvion::SimEvent::FramingError:
            std::fprintf(stderr, "%10.3f framing error: %s\n", elapsedMs(), text.c_str());
            break;
        case tarvion::SimEvent::HungUp:
            std::fprintf(stderr, "%10.3f hung up during the reply to %s\n", elapsedMs(), text.c_str());
            break;
        }
    };

    // Block the stop signals before the serving thread exists, so that only sigtimedwait sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A write to a pipe whose reader has gone then fails with an error instead of ending the
    // program.
    signal(SIGPIPE, SIG_IGN);

    // The speed acts on the model's time only. Reply pacing, stalls and the time limit for
    // unfinished commands run on the real clock.
    auto clock = std::make_shared<const tarvion::SkyClock>(dSpeed);
    tarvion::Simulator sim(options, clock);
    // Set before the start, so the first command already meets them. The latest matching rule
    // wins: after "--fault slow --fault nak::GR#", the command :GR# gets nak and others slow.
    for (const FaultArg& f : faults)
        sim.setFault(f.fault, f.prefix);

    std::string error;
    if (!sim.start(error)) {
        std::fprintf(stderr, "tarvion-sim: %s\n", error.c_str());
        return 1;
    }
    // A copy, because the next start() overwrites the path inside the simulator and the old one is
    // still needed to recognise our link.
    std::string path = sim.slavePath();
    // The link first: whoever reads the printed line may use the link at once.
    if (!link.empty() && !makeLink(link, path))
        return 1;
    std::printf("%s\n", path.c_str());
    // Output to a pipe is buffered in full, so without the flush a script waiting for the path
    // would not see it yet.
    std::fflush(stdout);

    for (;;) {
        // A stop signal ends the wait at once; otherwise it times out after 200 ms, so a hangup is
        // noticed about five times a second.
        const timespec wait{0, 200000000L};
        const int sig = sigtimedwait(&stopSignals, nullptr, &wait);
        if (sig == SIGINT || sig == SIGTERM)
            break;
        // Serving can also end because the line failed. That is not a hangup, so no restart
        // follows and the loop just waits for a stop signal.
        if (!sim.running() && sim.hungUp()) {
            // A controller that was unplugged comes back on a new line.
            if (!sim.start(error)) {
                std::fprintf(stderr, "tarvion-sim: %s\n", error.c_str());
                break;
            }
            // The old link has to go while path still holds the old name, as removeLink compares
            // against it. A new link that cannot be made is reported but does not end the program
            // here, unlike at the first start.
            if (!link.empty())
                removeLink(link, path);
            path = sim.slavePath();
            if (!link.empty())
                makeLink(link, path);
            std::printf("%s\n", path.c_str());
            std::fflush(stdout);
        }
    }

    // Joins the serving thread, so the counts printed below are final. They cover all restarts, as
    // start() resets neither.
    sim.stop();
    if (!link.empty())
        removeLink(link, path);
    std::fprintf(stderr, "tarvion-sim: %zu commands, %d framing errors\n", sim.receivedCommands().size(),
                 sim.framingErrors());
    return 0;
}
