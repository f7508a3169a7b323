#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

// A child process with its output in files, stopped by its process id.
class ChildProcess
{
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
               const std::string& outFile, const std::string& errFile);
    pid_t pid() const { return m_pid; }
    bool running();
    // SIGTERM, then SIGKILL when it has not ended within the grace time.
    void stop(double graceSeconds = 10.0);

private:
    pid_t m_pid = -1;
};

// A command's exit status and output.
struct CommandResult
{
    int exitCode = -1;
    std::string out;
};

// Runs a command to its end, killed after the time limit.
CommandResult runCommand(const std::vector<std::string>& argv, double timeoutSeconds);

// One command the simulator received, at its own time in milliseconds.
struct SimCommand
{
    double ms = 0.0;
    std::string text;
};

// The simulator on a pseudo-terminal and indiserver with the Tarvion driver,
// in a folder of their own that is the driver's HOME.
class IndiRig
{
public:
    IndiRig();
    ~IndiRig();
    IndiRig(const IndiRig&) = delete;
    IndiRig& operator=(const IndiRig&) = delete;

    const std::string& home() const { return m_home; }
    // The simulator's pseudo-terminal.
    const std::string& device() const { return m_device; }

    // tarvion-sim -v with the arguments given; false when it printed no device.
    bool startSimulator(const std::vector<std::string>& args = {});
    // indiserver on a free port with the driver; waits until it accepts clients.
    bool startServer(const std::vector<std::string>& driverEnv = {});
    // The server and its driver, each by its process id.
    void stopServer();
    // Sets the port to the simulator's and connects; true once connected.
    bool connectMount();

    bool setProp(const std::string& assignment);
    // One element's value as indi_getprop prints it; empty when there is none.
    std::string getProp(const std::string& element);
    double getNumber(const std::string& element);
    // Every element of the device, one "Tarvion.PROPERTY.ELEMENT=value" line each time it is defined.
    std::string getAll();
    // indi_eval -w: true once the expression holds within the limit.
    bool waitFor(const std::string& expression, double timeoutSeconds = 30.0);

    // Everything the driver sent, messages included, since the server started.
    std::string clientLog() const;
    // Waits until the client log holds the text.
    bool waitForMessage(const std::string& text, double timeoutSeconds = 10.0);

    std::vector<SimCommand> simCommands() const;
    // Waits until the simulator received the command n times in all.
    bool waitForCommand(const std::string& command, size_t times = 1, double timeoutSeconds = 30.0);

    // The simulator's device; a signal to it (SIGSTOP holds it silent, SIGKILL pulls the cable).
    const std::string& simulatorDevice() const { return m_device; }
    void signalSimulator(int signalNumber);
    // Ends the simulator by its process id; its record stays until the next start.
    void stopSimulator();

    pid_t serverPid() const { return m_server.pid(); }
    pid_t driverPid() const { return m_driver; }
    // Polls a condition until it holds or the limit passes.
    static bool waitUntil(const std::function<bool()>& condition, double timeoutSeconds);
    // Waits until the process has ended (gone, or a zombie its parent has not reaped yet).
    static bool waitForEnd(pid_t pid, double timeoutSeconds);

    // Driver and server output: sanitizer reports show up here.
    std::string serverLog() const;

private:
    std::string readFile(const std::string& name) const;

    std::string m_home;
    std::string m_device;
    int m_port = 0;
    ChildProcess m_sim;
    ChildProcess m_server;
    ChildProcess m_watcher;
    pid_t m_driver = -1;
    int m_serverRuns = 0;
};

// An element as indi_eval names it, quoted: "Tarvion.PROPERTY.ELEMENT".
std::string quoted(const std::string& element);
// indi_eval's test of an element's value.
std::string eq(const std::string& element, const std::string& value);
// How often the simulator received the command.
size_t count(const std::vector<SimCommand>& commands, const std::string& text);
size_t occurrences(const std::string& text, const std::string& what);
// What a client sees of the driver's messages, with XML's quotes read back.
std::string messages(const IndiRig& rig);
// The driver's and the server's output hold no sanitizer report.
void expectNoSanitizerReport(const IndiRig& rig);

// A test with a rig of its own, checked for sanitizer reports at its end.
template <class Base = ::testing::Test> class IndiRigTest : public Base
{
protected:
    void TearDown() override { expectNoSanitizerReport(rig); }

    // Simulator, server, connected, with a site. The simulator slews fast
    // unless a test needs a slew it can interrupt.
    void start(const std::vector<std::string>& simArgs = {"--slew", "20"},
               const std::vector<std::string>& driverEnv = {})
    {
        ASSERT_TRUE(rig.startSimulator(simArgs));
        ASSERT_TRUE(rig.startServer(driverEnv)) << rig.serverLog();
        ASSERT_TRUE(rig.connectMount()) << rig.clientLog();
        ASSERT_TRUE(rig.setProp("Tarvion.GEOGRAPHIC_COORD.LAT;LONG;ELEV=48;11;500"));
        ASSERT_TRUE(rig.waitFor(eq("GEOGRAPHIC_COORD.LAT", "48")));
    }

    IndiRig rig;
};
