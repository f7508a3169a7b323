/*
 * Runs a mount simulator, an indiserver with its driver and a watching indi_eval client as child
 * processes, so that tests can drive the real INDI tools. The simulator's first line of output
 * names its terminal, which connectMount hands to the driver as its port; the server must be up
 * before a property is set, read or waited for. Property calls each run one short-lived INDI tool
 * against the port startServer settled on. What the processes write goes to files in the rig's
 * temporary folder, and the log and command queries read those files afresh at each call.
 */
#include "indi_rig.h"

#include "child_launch.h"
#include "text_files.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// quoted() spells this name out itself, so the two must change together.
const char* const DEVICE = "Tarvion";

// Measured on the steady clock, so setting the system time during a test neither stretches nor
// cuts a limit.
double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Polls for a condition every 50 ms up to a limit; the pause is no timing assumption.
template <typename Condition> bool pollUntil(Condition condition, double timeoutSeconds)
{
    const auto start = Clock::now();
    for (;;) {
        // Tested before the time is, so the condition runs at least once even with a limit of 0,
        // and a result that came during the last pause still counts.
        if (condition())
            return true;
        if (secondsSince(start) > timeoutSeconds)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Builds the null-terminated array that exec takes. The entries point into the strings themselves,
// so the vector must outlive the array and stay unchanged meanwhile.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (std::string& s : strings)
        out.push_back(&s[0]);
    out.push_back(nullptr);
    return out;
}

// The inherited environment with extra laid over it: with HOME=/tmp/x in extra, the inherited HOME
// is dropped, since with two entries it would be up to the child which one counts. Whole names are
// compared, so HOMEDIR would stay.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** p = environ; *p; ++p) {
        const std::string var = *p;
        const std::string name = var.substr(0, var.find('='));
        bool replaced = false;
        for (const std::string& e : extra)
            replaced = replaced || e.substr(0, e.find('=')) == name;
        if (!replaced)
            env.push_back(var);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// A port nobody listens on now: the kernel's pick for a socket bound to port 0.
int freePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    // Closing gives the port up again, so the number is only a suggestion that startServer must be
    // ready to lose. 0 means none was found.
    close(fd);
    return port;
}

// Tells that something on loopback takes connections at this port, not whose server it is.
bool accepts(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

// The driver is indiserver's only child.
pid_t childOf(pid_t parent)
{
    // The kernel lists the child pids separated by spaces and only the first is read. No such
    // process, or no child yet, gives -1.
    std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    long pid = -1;
    if (in >> pid)
        return static_cast<pid_t>(pid);
    return -1;
}

// For a process that is not our own child, such as the driver: waitpid cannot be used on it, so
// signal 0 is sent to ask whether the pid still exists.
void stopPid(pid_t pid, double graceSeconds)
{
    if (pid <= 0 || kill(pid, 0) != 0)
        return;
    kill(pid, SIGTERM);
    if (!pollUntil([pid] { return kill(pid, 0) != 0; }, graceSeconds))
        kill(pid, SIGKILL);
}

} // namespace

// ---------------------------------------------------------------------------

ChildProcess::~ChildProcess()
{
    stop();
}

// True says only that the fork worked. A failure after it shows as the child's early end: exit
// code 126 when an output file cannot be opened, 127 when the program cannot be run.
bool ChildProcess::start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                         const std::string& outFile, const std::string& errFile)
{
    // All strings and arrays are made before the fork: if the test process has other threads, the
    // child may not safely allocate memory until it has called exec.
    std::vector<std::string> args = argv;
    std::vector<std::string> env = environmentWith(extraEnv);
    std::vector<char*> argp = pointers(args);
    std::vector<char*> envp = pointers(env);
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // A child that reads its input gets end of file at once instead of waiting on the test's
        // terminal.
        const int nul = ::open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || nul < 0)
            _exit(126);
        dup2(nul, 0);
        dup2(out, 1);
        dup2(err, 2);
        execve(argp[0], argp.data(), envp.data());
        // _exit, not exit: the child must not run the test program's exit handlers or flush its
        // copy of the buffered output.
        _exit(127);
    }
    m_pid = pid;
    return true;
}

// Asking also reaps a child that has ended. Its pid is then forgotten, because the kernel may give
// the number to another process that stop() must not signal.
bool ChildProcess::running()
{
    if (m_pid <= 0)
        return false;
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;
    }
    return true;
}

void ChildProcess::stop(double graceSeconds)
{
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    int status = 0;
    const pid_t pid = m_pid;
    // waitpid both notices the end and reaps the child. After SIGKILL the wait can block, since
    // that signal cannot be caught or ignored.
    if (!pollUntil([pid, &status] { return waitpid(pid, &status, WNOHANG) == pid; }, graceSeconds)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    m_pid = -1;
}

// Runs a tool found through PATH and collects its stdout and stderr, mixed, in result.out.
CommandResult runCommand(const std::vector<std::string>& argv, double timeoutSeconds)
{
    CommandResult result;
    int fds[2];
    if (pipe(fds) != 0)
        return result;
    std::vector<std::string> args = argv;
    std::vector<char*> argp = pointers(args);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        ::close(fds[0]);
        ::close(fds[1]);
        execvp(argp[0], argp.data());
        _exit(127);
    }
    ::close(fds[1]);
    // With the parent's write end closed above, read reports end of file once the child and
    // whatever inherited its output have closed theirs.
    const auto start = Clock::now();
    pollfd pfd{fds[0], POLLIN, 0};
    for (;;) {
        if (secondsSince(start) > timeoutSeconds) {
            kill(pid, SIGKILL);
            break;
        }
        // Waits 100 ms at most, so the time limit is checked even while the command prints
        // nothing.
        if (poll(&pfd, 1, 100) <= 0)
            continue;
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof(buf));
        if (n <= 0)
            break;
        result.out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal gives 128 plus its number: a command killed at the limit by SIGKILL, 9,
    // gives 137 and so never passes for success.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// ---------------------------------------------------------------------------

IndiRig::IndiRig()
{
    // mkdtemp writes the chosen name over the Xs, hence a writable array. If it fails, m_home
    // stays empty and startSimulator refuses to start.
    char tmpl[] = "/tmp/tarvion-indi-test-XXXXXX";
    if (const char* dir = mkdtemp(tmpl))
        m_home = dir;
}

IndiRig::~IndiRig()
{
    // The processes write into the folder, so they end before it is removed.
    stopServer();
    stopSimulator();
    if (!m_home.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_home, ec);
    }
}

std::string IndiRig::readFile(const std::string& name) const
{
    return ::readFile(m_home + "/" + name);
}

bool IndiRig::startSimulator(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = tarviontest::childCommand(TARVION_SIM_PATH, {"-v"});
    argv.insert(argv.end(), args.begin(), args.end());
    // A second start must not read the first one's device.
    std::error_code ec;
    std::filesystem::remove(m_home + "/sim.out", ec);
    if (m_home.empty() || !m_sim.start(argv, {}, m_home + "/sim.out", m_home + "/sim.err"))
        return false;
    // Waits for the newline, not just for some text, so a half-written path is never taken for the
    // device.
    const bool printed = pollUntil([this] { return readFile("sim.out").find('\n') != std::string::npos; }, 20.0);
    if (!printed)
        return false;
    const std::string out = readFile("sim.out");
    m_device = out.substr(0, out.find('\n'));
    return !m_device.empty();
}

void IndiRig::signalSimulator(int signalNumber)
{
    // The check matters: kill with -1, the pid of a child already reaped, would signal every
    // process the user may signal.
    if (m_sim.pid() > 0)
        kill(m_sim.pid(), signalNumber);
}

void IndiRig::stopSimulator()
{
    // A held simulator would not see the stop.
    signalSimulator(SIGCONT);
    m_sim.stop();
}

bool IndiRig::startServer(const std::vector<std::string>& driverEnv)
{
    // Numbers the log files, so a restart keeps the earlier ones: the second run's first attempt
    // writes server2-0.err. clientLog counts up to this number.
    const int run = ++m_serverRuns;
    // The driver's home and state folders lie inside the rig's, so a test neither reads nor
    // changes the user's own INDI settings.
    std::vector<std::string> env = {"HOME=" + m_home, "XDG_STATE_HOME=" + m_home + "/state"};
    env.insert(env.end(), driverEnv.begin(), driverEnv.end());
    // Another server may take the port between the pick and the bind: pick again then.
    for (int attempt = 0; attempt < 5; attempt++) {
        m_port = freePort();
        const std::string log = "server" + std::to_string(run) + "-" + std::to_string(attempt);
        const std::vector<std::string> argv = {
            INDISERVER_PATH,    "-v", "-r", "0", "-p", std::to_string(m_port), "-u", m_home + "/indiserver.sock",
            TARVION_DRIVER_PATH};
        if (!m_server.start(argv, env, m_home + "/" + log + ".out", m_home + "/" + log + ".err"))
            return false;
        // The driver starts before the server binds: another test's server on the
        // same port would accept too, so only our own server's word counts.
        const std::string listening = "listening to port " + std::to_string(m_port) + " ";
        // The space that ends the text looked for keeps port 762 from matching a line about port
        // 7624.
        const std::string errLog = log + ".err";
        const auto ours = [&] { return readFile(errLog).find(listening) != std::string::npos; };
        // The wait also ends early when the server dies, for instance because the port was taken,
        // so both conditions are checked again before this attempt is accepted.
        if (pollUntil([&] { return !m_server.running() || (ours() && accepts(m_port)); }, 20.0) && m_server.running() &&
            ours())
            break;
        m_server.stop();
    }
    if (!m_server.running())
        return false;
    m_driver = -1;
    // Not finding the driver here is no failure: m_driver stays -1 and stopServer looks once more.
    pollUntil(
        [this] {
            m_driver = childOf(m_server.pid());
            return m_driver > 0;
        },
        10.0);
    // Everything the driver says, messages included, for the whole run (indi_eval -v -v writes it to stderr).
    const std::string port = std::to_string(m_port);
    // A switch is 0 or 1, so ==2 never comes true, and -t 0 sets no time limit: the watcher logs
    // until stopServer ends it.
    m_watcher.start({INDI_EVAL_PATH, "-v", "-v", "-p", port, "-t", "0", "-w",
                     std::string("\"") + DEVICE + ".CONNECTION.CONNECT\"==2"},
                    {}, m_home + "/client.out", m_home + "/client" + std::to_string(run) + ".log");
    // The driver answers once its properties are defined. (indi_eval takes each operand once only.)
    return waitFor(std::string("\"") + DEVICE + ".CONNECTION.CONNECT\">=0", 30.0);
}

void IndiRig::stopServer()
{
    m_watcher.stop();
    // Looked up before the server stops, because its list of children in /proc goes with it.
    const pid_t driver = m_driver > 0 ? m_driver : (m_server.pid() > 0 ? childOf(m_server.pid()) : -1);
    m_server.stop();
    // The driver ends when its server has gone; never leave it behind.
    stopPid(driver, 10.0);
    m_driver = -1;
}

// The port goes first, since the driver opens it on CONNECT. State 3 is INDI's alert, so a
// connection whose coordinates are in alert does not count as ready.
bool IndiRig::connectMount()
{
    return setProp(std::string(DEVICE) + ".DEVICE_PORT.PORT=" + m_device) &&
           setProp(std::string(DEVICE) + ".CONNECTION.CONNECT=On") &&
           waitFor(std::string("\"") + DEVICE + ".CONNECTION.CONNECT\"==1 && \"" + DEVICE +
                       ".EQUATORIAL_EOD_COORD._STATE\"!=3",
                   30.0);
}

// True says that indi_setprop exited with 0. Whether the driver accepted the value shows in the
// property's state, which has to be waited for separately.
bool IndiRig::setProp(const std::string& assignment)
{
    return runCommand({INDI_SETPROP_PATH, "-p", std::to_string(m_port), "-t", "10", assignment}, 30.0).exitCode == 0;
}

// A failed read gives an empty string, the same as an element whose value is empty.
std::string IndiRig::getProp(const std::string& element)
{
    const std::string name = std::string(DEVICE) + "." + element;
    const CommandResult result =
        runCommand({INDI_GETPROP_PATH, "-p", std::to_string(m_port), "-t", "10", "-1", name}, 30.0);
    if (result.exitCode != 0)
        return std::string();
    // -1 prints the value alone.
    return result.out.substr(0, result.out.find('\n'));
}

// The exit code is not looked at and stderr is mixed in, so callers should pick out the lines that
// begin with the device name.
std::string IndiRig::getAll()
{
    return runCommand({INDI_GETPROP_PATH, "-p", std::to_string(m_port), "-t", "3", std::string(DEVICE) + ".*.*"}, 30.0)
        .out;
}

double IndiRig::getNumber(const std::string& element)
{
    const std::string text = getProp(element);
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // NAN when the text does not start with a number; it equals nothing, so a comparison with an
    // expected value fails. Text after the number is ignored: 12:30 gives 12.
    return end == text.c_str() ? NAN : value;
}

bool IndiRig::waitFor(const std::string& expression, double timeoutSeconds)
{
    // The tool takes whole seconds, and 0 would mean no limit, so fractions go up: 0.5 becomes 1.
    // The outer limit, here 15.5 s, is for a tool that hangs.
    const int seconds = static_cast<int>(std::ceil(timeoutSeconds));
    return runCommand({INDI_EVAL_PATH, "-p", std::to_string(m_port), "-t", std::to_string(seconds), "-w", expression},
                      timeoutSeconds + 15.0)
               .exitCode == 0;
}

std::string IndiRig::clientLog() const
{
    std::string all;
    for (int run = 1; run <= m_serverRuns; run++)
        all += readFile("client" + std::to_string(run) + ".log");
    return all;
}

// Searches the logs of all runs so far, so a message from before a restart, or before this call,
// satisfies it at once.
bool IndiRig::waitForMessage(const std::string& text, double timeoutSeconds)
{
    return pollUntil([&] { return clientLog().find(text) != std::string::npos; }, timeoutSeconds);
}

std::vector<SimCommand> IndiRig::simCommands() const
{
    std::vector<SimCommand> commands;
    std::istringstream in(readFile("sim.err"));
    std::string line;
    while (std::getline(in, line)) {
        // A line such as "1520.5 <- :Mn#" gives ms 1520.5 and text ":Mn#": the number is read from
        // the start of the line, the command from just past the four characters of the arrow.
        // Other lines are skipped.
        const size_t arrow = line.find(" <- ");
        if (arrow == std::string::npos)
            continue;
        SimCommand command;
        command.ms = std::strtod(line.c_str(), nullptr);
        command.text = line.substr(arrow + 4);
        commands.push_back(command);
    }
    return commands;
}

// Counts from the simulator's start, not from this call: to wait for a second :Mn#, pass 2.
// Starting the simulator again empties the log and the count.
bool IndiRig::waitForCommand(const std::string& command, size_t times, double timeoutSeconds)
{
    return pollUntil(
        [&] {
            size_t seen = 0;
            for (const SimCommand& c : simCommands())
                seen += c.text == command ? 1 : 0;
            return seen >= times;
        },
        timeoutSeconds);
}

bool IndiRig::waitUntil(const std::function<bool()>& condition, double timeoutSeconds)
{
    return pollUntil(condition, timeoutSeconds);
}

bool IndiRig::waitForEnd(pid_t pid, double timeoutSeconds)
{
    return pollUntil(
        [pid] {
            // Signal 0 still succeeds for a process that has ended but not been reaped by its
            // parent, so the state Z, zombie, is accepted as ended below.
            if (pid <= 0 || kill(pid, 0) != 0)
                return true;
            // "pid (name) S ...": the state follows the name's closing parenthesis.
            const std::string stat = ::readFile("/proc/" + std::to_string(pid) + "/stat");
            // The last parenthesis, because the name may hold one itself: in "412 (a) b) Z" the
            // state is two places after the second.
            const size_t close = stat.rfind(')');
            return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
        },
        timeoutSeconds);
}

// Joins the stderr of every run and attempt. Directory order is unspecified, so the order of the
// text across files means nothing.
std::string IndiRig::serverLog() const
{
    std::string all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(m_home, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("server", 0) == 0 && entry.path().extension() == ".err")
            all += readFile(name);
    }
    return all;
}

// indi_eval wants operands in double quotes: CONNECTION.CONNECT becomes
// "Tarvion.CONNECTION.CONNECT", quotes included.
std::string quoted(const std::string& element)
{
    return "\"Tarvion." + element + "\"";
}

std::string eq(const std::string& element, const std::string& value)
{
    return quoted(element) + "==" + value;
}

size_t count(const std::vector<SimCommand>& commands, const std::string& text)
{
    size_t n = 0;
    for (const SimCommand& c : commands)
        n += c.text == text ? 1 : 0;
    return n;
}

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // Moves on by one character, so overlapping matches count too: "aa" is found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// The client log is raw XML, where quotes and apostrophes are escaped; they are turned back so
// that tests can search for the text as a user reads it. Other entities stay as they are.
std::string messages(const IndiRig& rig)
{
    std::string log = rig.clientLog();
    for (const auto& entity : {std::make_pair("&quot;", "\""), std::make_pair("&apos;", "'")}) {
        const std::string from = entity.first;
        for (size_t at = log.find(from); at != std::string::npos; at = log.find(from, at + 1))
            log.replace(at, from.size(), entity.second);
    }
    return log;
}

void expectNoSanitizerReport(const IndiRig& rig)
{
    // indiserver passes its driver's stderr on to its own, so reports from either process, in any
    // run of this rig, are found here. "runtime error" is the wording of the undefined behaviour
    // sanitizer.
    const std::string log = rig.serverLog();
    EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
}
