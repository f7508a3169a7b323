#pragma once

#include "simulator.h"

#include <string>

namespace tarvion {

// How the plug-in reads the reply of a command.
enum class ReplyMode { Hash, SingleByte, None };

struct CommandInfo
{
    bool known = false;
    ReplyMode mode = ReplyMode::SingleByte; // unknown commands get the refuse byte
    bool isSet = false;                     // a set command, answered with one byte
};

// The controller without its serial line: commands in, replies out, all at a given sky-clock
// time, so the same sequence of commands and times always gives the same replies. Not
// thread-safe; the simulator serialises access.
class ControllerModel
{
public:
    ControllerModel(const SimOptions& o, double t);

    static CommandInfo classify(const std::string& command);

    // Runs one complete command (e.g. ":GR#", "#:Sr 12:34:56#") and returns the reply bytes.
    std::string execute(const std::string& command, double t);

    SimState state(double t);

private:
    // Where the telescope points; west: the pier configuration a slew to a target west of
    // the meridian takes.
    struct Pose
    {
        double ha = 0.0, dec = 0.0;
        bool west = false;
    };
    struct Slew
    {
        bool active = false;
        bool park = false;
        double t0 = 0.0, motion = 0.0, tEnd = 0.0;
        double a0 = 0.0, b0 = 0.0;      // axis angles at the start
        double da = 0.0, bTarget = 0.0; // right-ascension axis travel, final dec-axis angle
        double haTarget0 = 0.0;         // target hour angle at the start
        double raTarget = 0.0, haTarget = 0.0, decTarget = 0.0;
        bool westTarget = false;
    };

    double lst(double t) const;
    bool hourAngleFrame() const;
    Pose restPose(double t) const;
    Pose slewPose(double t) const;
    Pose pose(double t);
    void settle(double t);
    void rebase(double t);
    void freeze(double t);
    void startSlew(double t, double raOrHa, double dec, bool west, bool park);
    static int pierSide(const Pose& p);
    void altAz(const Pose& p, double& alt, double& az) const;
    bool parkHaDec(double& ha, double& dec) const;
    double axisSpeedDegPerSec(int rateIndex, bool raAxis) const;

    std::string positionRa(double t);
    std::string positionDec(double t);

    // One entry per command; the handler gets the command's body (without ":" and "#").
    using Handler = std::string (ControllerModel::*)(const std::string& body, double t);
    struct Command
    {
        const char* text; // the whole body, or its start when an argument follows
        bool takesArgument;
        ReplyMode mode;
        Handler handler;
    };
    static const Command kCommands[];
    static const Command* find(const std::string& command, std::string& body);

    std::string banner(const std::string& body, double t);
    std::string rightAscension(const std::string& body, double t);
    std::string declination(const std::string& body, double t);
    std::string toggleFormat(const std::string& body, double t);
    std::string altitudeOrAzimuth(const std::string& body, double t);
    std::string setTargetRa(const std::string& body, double t);
    std::string setTargetDec(const std::string& body, double t);
    std::string slewToTarget(const std::string& body, double t);
    std::string slewing(const std::string& body, double t);
    std::string syncToTarget(const std::string& body, double t);
    std::string stop(const std::string& body, double t);
    std::string selectRate(const std::string& body, double t);
    std::string move(const std::string& body, double t);
    std::string stopMove(const std::string& body, double t);
    std::string trackingMode(const std::string& body, double t);
    std::string setTrackingMode(const std::string& body, double t);
    std::string pierSideReply(const std::string& body, double t);
    std::string tubeSwap(const std::string& body, double t);
    std::string parkDefined(const std::string& body, double t);
    std::string park(const std::string& body, double t);
    std::string parking(const std::string& body, double t);
    std::string parked(const std::string& body, double t);
    std::string unpark(const std::string& body, double t);
    std::string setParkPosition(const std::string& body, double t);
    std::string ratePair(const std::string& body, double t);
    std::string setRatePair(const std::string& body, double t);
    std::string setRefraction(const std::string& body, double t);
    std::string refraction(const std::string& body, double t);
    std::string setDate(const std::string& body, double t);
    std::string setTime(const std::string& body, double t);
    std::string setLongitude(const std::string& body, double t);
    std::string setLatitude(const std::string& body, double t);

    std::string m_firmware;
    int m_firmwareMajor = 0;
    double m_lat, m_lonEast;
    double m_slewDegPerSec, m_settle;

    // The pose at the anchor time m_tA, held as RA while tracking and as HA otherwise.
    double m_tA = 0.0;
    double m_raA = 0.0, m_haA = 0.0, m_decA = 0.0;
    bool m_west = false;
    double m_vHaDegPerSec = 0.0, m_vDecDegPerSec = 0.0;
    int m_moveRa = 0, m_moveDec = 0;

    int m_tracking = 1;
    int m_trackingBeforePark = 1;
    bool m_parked = false;
    bool m_parkDefined = true;
    double m_parkAlt = 0.0, m_parkAz = 0.0;
    Slew m_slew;

    bool m_longFormat = false;
    bool m_refraction = true;
    std::array<RatePair, 5> m_wireRates{};
    int m_selectedRate = 0;

    bool m_raTargetSet = false, m_decTargetSet = false;
    double m_targetRa = 0.0, m_targetDec = 0.0;

    std::string m_date, m_time;
};

} // namespace tarvion
