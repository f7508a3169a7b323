// The command set, reply modes and reply forms: docs/protocol.md.
#include "controller_model.h"

#include <erfa.h>
#include <erfam.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarvion {

namespace {

// Degrees of hour angle a star gains per second. The manual motion rates are multiples of it.
constexpr double kSiderealDegPerSec = 15.0410681 / 3600.0;
// Lunar and solar tracking lag the stars by these many arcseconds a second, so RA grows.
constexpr double kLunarLagArcsecPerSec = 0.5490149;
// The sidereal 15.0410681 less the 15 arcseconds a second of the mean sun.
constexpr double kSolarLagArcsecPerSec = 0.0410681;

double clampDec(double d)
{
    return std::max(-90.0, std::min(90.0, d));
}

// Strips the frame from a command: ":GR#" and "#:GR#" both give "GR". The size test makes sure
// that the colon and the closing '#' are two different characters, so ":#" passes with an empty
// body while "#:" fails.
bool bodyOf(const std::string& command, std::string& body)
{
    size_t i = 0;
    if (!command.empty() && command[0] == '#')
        i = 1;
    if (command.size() < i + 2 || command[i] != ':' || command.back() != '#')
        return false;
    body = command.substr(i + 1, command.size() - i - 2);
    return true;
}

bool startsWith(const std::string& s, const char* prefix)
{
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The argument text after a command's letters; one blank after the letters is allowed.
std::string argOf(const std::string& body, size_t letters)
{
    // substr throws when it starts past the end, hence the min.
    std::string arg = body.substr(std::min(letters, body.size()));
    if (!arg.empty() && arg[0] == ' ')
        arg.erase(0, 1);
    return arg;
}

// What a sexagesimal argument may or must hold.
struct SexagesimalForm
{
    bool signAllowed = false;
    // Works only together with signAllowed, because the parser refuses a sign before it looks at
    // this flag.
    bool signRequired = false;
    int maxWholeDigits = 2;
    bool tenthsAllowed = false; // MM.T instead of MM:SS
    // Refuses an argument that stops after the minutes.
    bool secondsRequired = false;
};

// Takes HH:MM:SS, HH:MM.T and plain HH:MM, so a right ascension in either reply format can be sent
// back as a target.
constexpr SexagesimalForm raForm() noexcept
{
    SexagesimalForm f;
    f.tenthsAllowed = true;
    return f;
}

constexpr SexagesimalForm decForm() noexcept
{
    SexagesimalForm f;
    f.signAllowed = true;
    return f;
}

constexpr SexagesimalForm timeForm() noexcept
{
    SexagesimalForm f;
    f.secondsRequired = true;
    return f;
}

// Three whole digits and no sign, since the longitude is counted one way round the circle.
constexpr SexagesimalForm longitudeForm() noexcept
{
    SexagesimalForm f;
    f.maxWholeDigits = 3;
    return f;
}

constexpr SexagesimalForm latitudeForm() noexcept
{
    SexagesimalForm f;
    f.signAllowed = true;
    f.signRequired = true;
    return f;
}

constexpr SexagesimalForm kRaForm = raForm();
constexpr SexagesimalForm kDecForm = decForm();
constexpr SexagesimalForm kTimeForm = timeForm();
constexpr SexagesimalForm kLongitudeForm = longitudeForm();
constexpr SexagesimalForm kLatitudeForm = latitudeForm();

// [sign] whole ':'|'*'|0xDF MM [':' SS | '.' T], nothing else; value in whole units.
bool parseSexagesimal(const std::string& s, const SexagesimalForm& form, double& dValue)
{
    // Reads left to right with i as the cursor; each part must match before the next is tried. The
    // sign is kept apart from the number because an integer can't hold minus zero: "-00*30" has to
    // give -0.5. "-05*30:36" gives 5 + 30/60 + 36/3600 = 5.51, then -5.51.
    size_t i = 0;
    bool bNeg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        if (!form.signAllowed)
            return false;
        bNeg = s[i] == '-';
        ++i;
    } else if (form.signRequired) {
        return false;
    }
    // Consumes up to nMax digits and reports whether there were at least nMin. The callers ask for
    // three digits at most, so nOut can't overflow. The cast is needed because isdigit is
    // undefined for negative char values, which bytes such as 0xDF can be.
    auto digits = [&](int nMin, int nMax, int& nOut) {
        int n = 0;
        nOut = 0;
        while (i < s.size() && n < nMax && std::isdigit(static_cast<unsigned char>(s[i]))) {
            nOut = nOut * 10 + (s[i] - '0');
            ++i;
            ++n;
        }
        return n >= nMin;
    };
    int nWhole = 0, nMin = 0;
    if (!digits(1, form.maxWholeDigits, nWhole))
        return false;
    if (i >= s.size() || !(s[i] == ':' || s[i] == '*' || s[i] == '\xdf'))
        return false;
    ++i;
    if (!digits(2, 2, nMin) || nMin >= 60)
        return false;
    double dSec = 0.0;
    if (i < s.size() && s[i] == ':') {
        ++i;
        int nSec = 0;
        if (!digits(2, 2, nSec) || nSec >= 60)
            return false;
        dSec = nSec;
    } else if (form.tenthsAllowed && i < s.size() && s[i] == '.') {
        ++i;
        int nTenths = 0;
        if (!digits(1, 1, nTenths))
            return false;
        // A tenth of a minute is six seconds: "12:30.5" becomes 12 h 30 min 30 s.
        dSec = nTenths * 6.0;
    } else if (form.secondsRequired) {
        return false;
    }
    // Left-over characters refuse the whole argument, for example a third seconds digit.
    if (i != s.size())
        return false;
    dValue = nWhole + nMin / 60.0 + dSec / 3600.0;
    if (bNeg)
        dValue = -dValue;
    return true;
}

// "a,b" as two decimal integers, nothing else.
bool parseIntPair(const std::string& s, long long& a, long long& b)
{
    const char* p = s.c_str();
    char* end = nullptr;
    // strtoll reports overflow through errno and doesn't clear it on success, so an old error
    // would otherwise refuse a good pair. It also takes leading blanks and a sign, which leaves
    // range checks to the callers.
    errno = 0;
    a = std::strtoll(p, &end, 10);
    if (end == p || *end != ',' || errno != 0)
        return false;
    p = end + 1;
    b = std::strtoll(p, &end, 10);
    return end != p && *end == '\0' && errno == 0;
}

bool parseDoublePair(const std::string& s, double& a, double& b)
{
    const char* p = s.c_str();
    char* end = nullptr;
    a = std::strtod(p, &end);
    if (end == p || *end != ',')
        return false;
    p = end + 1;
    b = std::strtod(p, &end);
    // strtod accepts "inf" and "nan" and returns infinity on overflow; the finite test keeps these
    // out of the park position.
    return end != p && *end == '\0' && std::isfinite(a) && std::isfinite(b);
}

std::string formatRaLong(double ra)
{
    // Rounds to whole seconds before splitting, so a field can't show 60. The remainder takes care
    // of rounding up to a full day: 23.99999 h is 86399.96 s, rounds to 86400 and prints as
    // 00:00:00.
    long long n = std::llround(wrapHours24(ra) * 3600.0) % 86400;
    char sz[32];
    std::snprintf(sz, sizeof sz, "%02lld:%02lld:%02lld#", n / 3600, n / 60 % 60, n % 60);
    return sz;
}

std::string formatRaShort(double ra)
{
    // Counts in tenths of a minute, 600 to the hour. 12.50833 h gives 7505, which splits into 12
    // h, 30 min and 5 tenths: "12:30.5#".
    long long n = std::llround(wrapHours24(ra) * 600.0) % 14400;
    char sz[32];
    std::snprintf(sz, sizeof sz, "%02lld:%02lld.%lld#", n / 600, n / 10 % 60, n % 10);
    return sz;
}

std::string formatDecLong(double dec)
{
    // The size is rounded without its sign, and the sign is added only when something is left.
    // That way -0.0001 degrees, which rounds to zero, prints as +00*00:00 and not with a minus.
    long long n = std::llround(std::fabs(clampDec(dec)) * 3600.0);
    char sz[32];
    std::snprintf(sz, sizeof sz, "%c%02lld*%02lld:%02lld#", (dec < 0 && n > 0) ? '-' : '+', n / 3600, n / 60 % 60,
                  n % 60);
    return sz;
}

std::string formatDecShort(double dec)
{
    // Same scheme in whole minutes: 45.99999 rounds to 2760 minutes and prints as +46*00.
    long long n = std::llround(std::fabs(clampDec(dec)) * 60.0);
    char sz[32];
    std::snprintf(sz, sizeof sz, "%c%02lld*%02lld#", (dec < 0 && n > 0) ? '-' : '+', n / 60, n % 60);
    return sz;
}

std::string formatAz(double az)
{
    // 1296000 is the number of arcseconds in a circle, so 359.9999 rounds up to it and prints as
    // 000*00:00. The remainder keeps the sign of a negative azimuth, which the next step lifts
    // back into range.
    long long n = std::llround(az * 3600.0) % 1296000;
    if (n < 0)
        n += 1296000;
    char sz[32];
    std::snprintf(sz, sizeof sz, "%03lld*%02lld:%02lld#", n / 3600, n / 60 % 60, n % 60);
    return sz;
}

// The first run of digits in the text: "v4.12" gives 4. Text without digits gives 0, which the
// rate scaling then treats as firmware before 5.
int firmwareMajorOf(const std::string& firmware)
{
    size_t i = 0;
    while (i < firmware.size() && !std::isdigit(static_cast<unsigned char>(firmware[i])))
        ++i;
    // The bound on n stops a long run of digits from overflowing the int.
    int n = 0;
    while (i < firmware.size() && std::isdigit(static_cast<unsigned char>(firmware[i])) && n < 100000)
        n = n * 10 + (firmware[i++] - '0');
    return n;
}

// Axis angles of a German mount: a for the right-ascension axis (hours), b for the
// declination axis (degrees). Both pier configurations meet over the pole at b = 90, so a
// straight path between two axis positions is a real slew, flips included.
void toAxes(double ha, double dec, bool west, double& a, double& b)
{
    // The same point of the sky has two axis positions. Hour angle 2 and declination 60 are a = 8,
    // b = 60 with west false, and a = -4, b = 120 with west true.
    a = west ? ha - 6.0 : ha + 6.0;
    b = west ? 180.0 - dec : dec;
}

// Inverse of toAxes: the side follows from b alone. From the pair above, 8 - 6 and -4 + 6 both
// lead back to hour angle 2, and 180 - 120 to declination 60. Exactly at the pole, b = 90 counts
// as not west.
void fromAxes(double a, double b, double& ha, double& dec, bool& west)
{
    if (b <= 90.0) {
        ha = wrapHours12(a - 6.0);
        dec = clampDec(b);
        west = false;
    } else {
        ha = wrapHours12(a + 6.0);
        dec = clampDec(180.0 - b);
        west = true;
    }
}

} // namespace

// Options that would break the model are replaced here: a slew speed that is not positive becomes
// 4, since startSlew divides by it, a negative settle time becomes 0, and a tracking mode outside
// 0 to 3 becomes 0.
ControllerModel::ControllerModel(const SimOptions& o, double t)
    : m_firmware(o.firmware),
      m_firmwareMajor(firmwareMajorOf(o.firmware)),
      m_lat(o.latitudeDeg),
      m_lonEast(o.longitudeEastDeg),
      m_slewDegPerSec(o.slewDegPerSec > 0.0 ? o.slewDegPerSec : 4.0),
      m_settle(std::max(0.0, o.settleSeconds)),
      m_tracking(o.startTracking >= 0 && o.startTracking <= 3 ? o.startTracking : 0),
      m_parkDefined(o.parkDefined),
      m_longFormat(o.startLongFormat),
      m_refraction(o.refraction)
{
    // Without a finite park position the mount parks at the celestial pole: as high as the
    // latitude, due north in the northern hemisphere and due south in the southern. Latitude -33
    // gives altitude 33, azimuth 180.
    if (std::isfinite(o.parkAltDeg) && std::isfinite(o.parkAzDeg)) {
        m_parkAlt = o.parkAltDeg;
        m_parkAz = o.parkAzDeg;
    } else {
        m_parkAlt = std::fabs(m_lat);
        m_parkAz = m_lat >= 0.0 ? 0.0 : 180.0;
    }
    // Firmware before 5 carries rates in tenths, later firmware in whole multiples of the sidereal
    // rate; an option of 8 is stored as 80 or as 8. The guide rate is copied as it is, because its
    // option is in tenths already. axisSpeedDegPerSec undoes this scaling, so the two must change
    // together.
    const int nScale = m_firmwareMajor < 5 ? 10 : 1;
    for (size_t i = 0; i < m_wireRates.size(); ++i) {
        const int n = i == RateGuide ? 1 : nScale;
        m_wireRates[i] = {o.rates[i].ra * n, o.rates[i].dec * n};
    }

    // The anchor: m_haA, m_raA and m_decA hold the position at time m_tA, and restPose works out
    // later positions from there.
    m_tA = t;
    m_trackingBeforePark = m_tracking;
    double ha = wrapHours12(o.startHaHours), dec = clampDec(o.startDecDeg);
    // parkHaDec fills ha and dec only when a park position exists. If there is none, the mount
    // starts unparked at the start position. The tracking mode was saved just above, before it is
    // zeroed here, so that unpark can bring it back.
    if (o.startParked && parkHaDec(ha, dec)) {
        m_parked = true;
        m_tracking = 0;
    }
    m_haA = ha;
    m_decA = dec;
    // Takes the side on which pierSide reports 0, the same choice slewToTarget and park make.
    m_west = ha >= 0.0;
    m_raA = wrapHours24(lst(t) - ha);
}

double ControllerModel::lst(double t) const
{
    return localSiderealHours(t, m_lonEast);
}

// Tells which anchor holds still. When true the hour angle is fixed and right ascension grows with
// sidereal time; when false the mount follows the sky and m_raA is the reference.
bool ControllerModel::hourAngleFrame() const
{
    return m_parked || m_tracking == 0;
}

ControllerModel::Pose ControllerModel::restPose(double t) const
{
    // Position outside a slew, worked out from the anchor without changing it, so reading it often
    // adds up no rounding errors.
    const double dt = t - m_tA;
    Pose p;
    p.west = m_west;
    // A manual motion that reaches a pole stays there; it doesn't carry the tube over to the other
    // side.
    p.dec = clampDec(m_decA + m_vDecDegPerSec * dt);
    if (hourAngleFrame()) {
        p.ha = wrapHours12(m_haA + m_vHaDegPerSec * dt / 15.0);
    } else {
        double dLag = 0.0;
        if (m_tracking == 2)
            dLag = kLunarLagArcsecPerSec;
        else if (m_tracking == 3)
            dLag = kSolarLagArcsecPerSec;
        // Arcseconds become hours by dividing by 15 and 3600. At the solar rate this adds up to
        // about 237 seconds of right ascension a day. The manual speed is subtracted because a
        // growing hour angle means a falling right ascension.
        const double ra = m_raA + (dLag / 15.0 / 3600.0 - m_vHaDegPerSec / 15.0) * dt;
        p.ha = wrapHours12(lst(t) - ra);
    }
    return p;
}

ControllerModel::Pose ControllerModel::slewPose(double t) const
{
    const Slew& s = m_slew;
    // Share of the way covered, from 0 to 1. It stays at 1 through the settle time, when the axes
    // rest but the slew still counts as active. A slew of no length has motion 0 and would divide
    // by zero without the test.
    const double f = s.motion > 0.0 ? std::min(1.0, std::max(0.0, (t - s.t0) / s.motion)) : 1.0;
    // A goto target keeps its RA, so its hour angle moves on while the axes travel.
    const double dDrift = s.park ? 0.0 : wrapHours12((lst(t) - s.raTarget) - s.haTarget0);
    Pose p;
    // The drift is blended in with f, so the path begins exactly at a0 and ends where the target
    // is at time t, not where it was when the slew began.
    fromAxes(s.a0 + f * (s.da + dDrift), s.b0 + f * (s.bTarget - s.b0), p.ha, p.dec, p.west);
    return p;
}

// Turns a slew that has run out into a resting position. It has to run before m_slew, m_parked or
// the anchors are read, or a finished slew would still look active; execute, pose, rebase and
// freeze call it for that reason.
void ControllerModel::settle(double t)
{
    if (!m_slew.active || t < m_slew.tEnd)
        return;
    // Anchor at the slew's end, not at the time it is noticed: the result does not depend on
    // how often the mount is polled.
    const double tEnd = m_slew.tEnd;
    m_slew.active = false;
    m_tA = tEnd;
    m_decA = m_slew.decTarget;
    // Taken from the request, not from the axes, since at the pole b = 90 can't tell the sides
    // apart.
    m_west = m_slew.westTarget;
    m_vHaDegPerSec = m_vDecDegPerSec = 0.0;
    m_moveRa = m_moveDec = 0;
    // A park ends at a fixed hour angle and switches tracking off. A goto ends on a right
    // ascension; with tracking off, the mount then keeps the hour angle reached at tEnd and the
    // target drifts away.
    if (m_slew.park) {
        m_haA = m_slew.haTarget;
        m_raA = wrapHours24(lst(tEnd) - m_haA);
        m_parked = true;
        m_tracking = 0;
    } else {
        m_raA = m_slew.raTarget;
        m_haA = wrapHours12(lst(tEnd) - m_raA);
    }
}

ControllerModel::Pose ControllerModel::pose(double t)
{
    settle(t);
    return m_slew.active ? slewPose(t) : restPose(t);
}

// Moves the anchor to time t without moving the mount. Call it before changing the tracking mode,
// a manual speed or the site, because restPose applies the present values to the whole time since
// m_tA. If tracking were switched on an hour after the anchor without this, the mount would jump
// by about an hour of hour angle.
void ControllerModel::rebase(double t)
{
    settle(t);
    // During a slew the position comes from m_slew, and settle sets a new anchor at its end.
    if (m_slew.active)
        return;
    const Pose p = restPose(t);
    m_tA = t;
    m_haA = p.ha;
    m_decA = p.dec;
    m_raA = wrapHours24(lst(t) - p.ha);
}

// Stops a slew or a manual motion where it is at time t. The tracking mode and the parked flag
// stay as they are, so a park cut short leaves the mount unparked and tracking as before.
void ControllerModel::freeze(double t)
{
    settle(t);
    if (m_slew.active) {
        const Pose p = slewPose(t);
        m_slew.active = false;
        m_tA = t;
        m_haA = p.ha;
        m_decA = p.dec;
        // The slew may have crossed the pole by now, so the side comes from the axes.
        m_west = p.west;
        m_raA = wrapHours24(lst(t) - p.ha);
    } else {
        rebase(t);
    }
    // Cleared after the anchor was set, so that the distance moved up to t still counts.
    m_vHaDegPerSec = m_vDecDegPerSec = 0.0;
    m_moveRa = m_moveDec = 0;
}

// raOrHa is an hour angle for a park and a right ascension otherwise. A slew already under way is
// stopped first, and the new one starts from the point it had reached.
void ControllerModel::startSlew(double t, double raOrHa, double dec, bool west, bool park)
{
    freeze(t);
    const Pose p = restPose(t);
    Slew s;
    s.active = true;
    s.park = park;
    s.t0 = t;
    s.decTarget = dec;
    s.westTarget = west;
    if (park) {
        s.haTarget = raOrHa;
        s.raTarget = wrapHours24(lst(t) - raOrHa);
    } else {
        s.raTarget = raOrHa;
        s.haTarget = wrapHours12(lst(t) - raOrHa);
    }
    // Hour angle of the target at the start, the zero point for the drift in slewPose.
    s.haTarget0 = s.haTarget;
    toAxes(p.ha, p.dec, p.west, s.a0, s.b0);
    double aT = 0.0;
    toAxes(s.haTarget, dec, west, aT, s.bTarget);
    // Wrapped so that the right-ascension axis takes the shorter way round.
    s.da = wrapHours12(aT - s.a0);
    // The axis with the longer way sets the time, and both follow the same fraction, so they
    // arrive together. With 2 hours (30 degrees) on one axis, 40 degrees on the other and 4
    // degrees a second, the motion takes 10 seconds; the settle time comes on top.
    const double dDist = std::max(std::fabs(s.da) * 15.0, std::fabs(s.bTarget - s.b0));
    s.motion = dDist / m_slewDegPerSec;
    s.tEnd = t + s.motion + m_settle;
    m_slew = s;
}

// Gives 0 while the mount is on the side a goto would choose, 1 past the meridian. A target taken
// at hour angle -0.5 has west false and reports 0; after half an hour of tracking the hour angle
// reaches 0 and the answer turns to 1.
int ControllerModel::pierSide(const Pose& p)
{
    // Beyond the pole: pointed past the meridian from the side chosen for the other half.
    return (!p.west && p.ha >= 0.0) || (p.west && p.ha < 0.0) ? 1 : 0;
}

void ControllerModel::altAz(const Pose& p, double& alt, double& az) const
{
    double dAz = 0.0, dEl = 0.0;
    // ERFA works in radians and counts azimuth from north through east; hours become degrees by
    // the factor 15. The refraction setting plays no part, so the altitude is the geometric one.
    eraHd2ae(p.ha * 15.0 * ERFA_DD2R, p.dec * ERFA_DD2R, m_lat * ERFA_DD2R, &dAz, &dEl);
    alt = dEl * ERFA_DR2D;
    az = dAz * ERFA_DR2D;
}

// Converts the park position with the present latitude, so the same altitude and azimuth give
// another hour angle and declination after a site change. Returns false and leaves both outputs
// alone when no park position is defined.
bool ControllerModel::parkHaDec(double& ha, double& dec) const
{
    if (!m_parkDefined)
        return false;
    double dHa = 0.0, dDec = 0.0;
    eraAe2hd(m_parkAz * ERFA_DD2R, m_parkAlt * ERFA_DD2R, m_lat * ERFA_DD2R, &dHa, &dDec);
    ha = wrapHours12(dHa * ERFA_DR2D / 15.0);
    dec = clampDec(dDec * ERFA_DR2D);
    return true;
}

// Turns a stored rate back into a speed. A guide value of 5 is half the sidereal rate on every
// firmware; for the other rates 80 on firmware 4 and 8 on firmware 5 are the same speed. rateIndex
// isn't checked and must be a valid index.
double ControllerModel::axisSpeedDegPerSec(int rateIndex, bool raAxis) const
{
    const RatePair& r = m_wireRates[static_cast<size_t>(rateIndex)];
    const double dWire = raAxis ? r.ra : r.dec;
    const double dUnits = rateIndex == RateGuide ? 10.0 : (m_firmwareMajor < 5 ? 10.0 : 1.0);
    return dWire / dUnits * kSiderealDegPerSec;
}

std::string ControllerModel::positionRa(double t)
{
    const Pose p = pose(t);
    // May lie outside 0 to 24 here; the formatters wrap it.
    const double ra = lst(t) - p.ha;
    return m_longFormat ? formatRaLong(ra) : formatRaShort(ra);
}

std::string ControllerModel::positionDec(double t)
{
    const Pose p = pose(t);
    return m_longFormat ? formatDecLong(p.dec) : formatDecShort(p.dec);
}

// The command set: each command once, with its reply mode and what the controller does.
// A command whose text is followed by an argument is known by that text and at least one
// more character.
const ControllerModel::Command ControllerModel::kCommands[] = {
    // Position and format.
    {"YV", false, ReplyMode::Hash, &ControllerModel::banner},
    {"GR", false, ReplyMode::Hash, &ControllerModel::rightAscension},
    {"GD", false, ReplyMode::Hash, &ControllerModel::declination},
    {"U", false, ReplyMode::None, &ControllerModel::toggleFormat},
    {"GA", false, ReplyMode::Hash, &ControllerModel::altitudeOrAzimuth},
    {"GZ", false, ReplyMode::Hash, &ControllerModel::altitudeOrAzimuth},
    // Target, slew, sync, stop.
    {"Sr", true, ReplyMode::SingleByte, &ControllerModel::setTargetRa},
    {"Sd", true, ReplyMode::SingleByte, &ControllerModel::setTargetDec},
    {"MS", false, ReplyMode::Hash, &ControllerModel::slewToTarget},
    {"YGi", false, ReplyMode::Hash, &ControllerModel::slewing},
    {"CM", false, ReplyMode::Hash, &ControllerModel::syncToTarget},
    {"Q", false, ReplyMode::None, &ControllerModel::stop},
    // Manual motion.
    {"RG", false, ReplyMode::None, &ControllerModel::selectRate},
    {"RC", false, ReplyMode::None, &ControllerModel::selectRate},
    {"RM", false, ReplyMode::None, &ControllerModel::selectRate},
    {"RS", false, ReplyMode::None, &ControllerModel::selectRate},
    {"Mn", false, ReplyMode::None, &ControllerModel::move},
    {"Ms", false, ReplyMode::None, &ControllerModel::move},
    {"Me", false, ReplyMode::None, &ControllerModel::move},
    {"Mw", false, ReplyMode::None, &ControllerModel::move},
    {"Qn", false, ReplyMode::None, &ControllerModel::stopMove},
    {"Qs", false, ReplyMode::None, &ControllerModel::stopMove},
    {"Qe", false, ReplyMode::None, &ControllerModel::stopMove},
    {"Qw", false, ReplyMode::None, &ControllerModel::stopMove},
    // Tracking and pier side.
    {"YGS", false, ReplyMode::Hash, &ControllerModel::trackingMode},
    {"YSS", true, ReplyMode::SingleByte, &ControllerModel::setTrackingMode},
    {"YGN", false, ReplyMode::Hash, &ControllerModel::pierSideReply},
    {"YW", false, ReplyMode::Hash, &ControllerModel::tubeSwap},
    // Park.
    {"YGh", false, ReplyMode::Hash, &ControllerModel::parkDefined},
    {"YH", false, ReplyMode::Hash, &ControllerModel::park},
    {"YGj", false, ReplyMode::Hash, &ControllerModel::parking},
    {"YGk", false, ReplyMode::Hash, &ControllerModel::parked},
    {"YL", false, ReplyMode::Hash, &ControllerModel::unpark},
    {"YSX", true, ReplyMode::SingleByte, &ControllerModel::setParkPosition},
    // Rates.
    {"YGA", false, ReplyMode::Hash, &ControllerModel::ratePair},
    {"YGB", false, ReplyMode::Hash, &ControllerModel::ratePair},
    {"YGC", false, ReplyMode::Hash, &ControllerModel::ratePair},
    {"YGD", false, ReplyMode::Hash, &ControllerModel::ratePair},
    {"YGE", false, ReplyMode::Hash, &ControllerModel::ratePair},
    {"YSA", true, ReplyMode::SingleByte, &ControllerModel::setRatePair},
    {"YSB", true, ReplyMode::SingleByte, &ControllerModel::setRatePair},
    {"YSC", true, ReplyMode::SingleByte, &ControllerModel::setRatePair},
    {"YSD", true, ReplyMode::SingleByte, &ControllerModel::setRatePair},
    {"YSE", true, ReplyMode::SingleByte, &ControllerModel::setRatePair},
    // Refraction, date, time, site.
    {"YSR", true, ReplyMode::SingleByte, &ControllerModel::setRefraction},
    {"YGR", false, ReplyMode::Hash, &ControllerModel::refraction},
    {"SC", true, ReplyMode::SingleByte, &ControllerModel::setDate},
    {"SL", true, ReplyMode::SingleByte, &ControllerModel::setTime},
    {"Sg", true, ReplyMode::SingleByte, &ControllerModel::setLongitude},
    {"St", true, ReplyMode::SingleByte, &ControllerModel::setLatitude},
};

const ControllerModel::Command* ControllerModel::find(const std::string& command, std::string& body)
{
    if (!bodyOf(command, body))
        return nullptr;
    for (const Command& c : kCommands) {
        const size_t n = std::strlen(c.text);
        // A command with an argument needs at least one character more than its text, so ":Sr#" is
        // unknown. No text that takes an argument is the beginning of another entry, so the order
        // of the table doesn't matter; a new entry has to keep it that way.
        if (c.takesArgument ? (body.size() > n && startsWith(body, c.text)) : body == c.text)
            return &c;
    }
    return nullptr;
}

// Tells how a command will be answered without running it; the model's state isn't touched. A
// command outside the table gets a default CommandInfo.
CommandInfo ControllerModel::classify(const std::string& command)
{
    std::string body;
    const Command* c = find(command, body);
    if (!c)
        return CommandInfo{};
    // Every command that takes a value is a set command, answered with one byte.
    return {true, c->mode, c->mode == ReplyMode::SingleByte};
}

std::string ControllerModel::execute(const std::string& command, double t)
{
    std::string body;
    const Command* c = find(command, body);
    if (!c)
        return "0";
    // Several handlers read m_slew and m_parked directly, such as slewing and parked; settling
    // here lets them see a slew that ended since the last command.
    settle(t);
    return (this->*c->handler)(body, t);
}

// ---------------------------------------------------------------------------
// Position and format

std::string ControllerModel::banner(const std::string&, double)
{
    return "TARVIO " + m_firmware + "#";
}

std::string ControllerModel::rightAscension(const std::string&, double t)
{
    return positionRa(t);
}

std::string ControllerModel::declination(const std::string&, double t)
{
    return positionDec(t);
}

std::string ControllerModel::toggleFormat(const std::string&, double)
{
    // Changes the replies to GR and GD. Altitude, azimuth and the sync reply keep the long form.
    m_longFormat = !m_longFormat;
    return "";
}

std::string ControllerModel::altitudeOrAzimuth(const std::string& body, double t)
{
    double alt = 0.0, az = 0.0;
    altAz(pose(t), alt, az);
    // The altitude shares the declination's form, sign included.
    return body == "GA" ? formatDecLong(alt) : formatAz(az);
}

// ---------------------------------------------------------------------------
// Target, slew, sync, stop

std::string ControllerModel::setTargetRa(const std::string& body, double)
{
    double ra = 0.0;
    // The parser lets any two digits through as hours, so the range is checked here. A refused
    // value leaves the earlier target in place.
    if (!parseSexagesimal(argOf(body, 2), kRaForm, ra) || ra >= 24.0)
        return "0";
    m_targetRa = ra;
    m_raTargetSet = true;
    return "1";
}

std::string ControllerModel::setTargetDec(const std::string& body, double)
{
    double dec = 0.0;
    if (!parseSexagesimal(argOf(body, 2), kDecForm, dec) || std::fabs(dec) > 90.0)
        return "0";
    m_targetDec = dec;
    m_decTargetSet = true;
    return "1";
}

std::string ControllerModel::slewToTarget(const std::string&, double t)
{
    // The first character is the outcome: 0 when the slew starts, 1 for a target below the
    // horizon, 2 when there is nothing to slew to or the mount is parked.
    if (m_parked)
        return "2Mount parked#";
    if (!m_raTargetSet || !m_decTargetSet)
        return "2No object selected#";
    Pose target;
    // Only the hour angle and declination are filled in, which is all altAz reads. The horizon is
    // tested for the moment of the command; a target that sets during the slew isn't stopped.
    target.ha = wrapHours12(lst(t) - m_targetRa);
    target.dec = m_targetDec;
    double alt = 0.0, az = 0.0;
    altAz(target, alt, az);
    if (alt < 0.0)
        return "1Object below horizon#";
    startSlew(t, m_targetRa, m_targetDec, target.ha >= 0.0, false);
    return "0#";
}

std::string ControllerModel::slewing(const std::string&, double)
{
    // Stays 1 through the settle time, until the slew's tEnd has passed.
    return m_slew.active ? "1#" : "0#";
}

std::string ControllerModel::syncToTarget(const std::string&, double t)
{
    // Places the mount on the target by moving the anchor; the axes don't travel and m_west is
    // kept. Without a full target, or when parked, nothing changes and the reply gives the present
    // position.
    if (m_raTargetSet && m_decTargetSet && !m_parked) {
        freeze(t);
        m_tA = t;
        m_raA = m_targetRa;
        m_haA = wrapHours12(lst(t) - m_targetRa);
        m_decA = m_targetDec;
    }
    const Pose p = pose(t);
    // Two texts in a row, each with its own '#', whatever format GR and GD are set to.
    return formatRaLong(lst(t) - p.ha) + formatDecLong(p.dec);
}

std::string ControllerModel::stop(const std::string&, double t)
{
    freeze(t);
    return "";
}

// ---------------------------------------------------------------------------
// Manual motion

std::string ControllerModel::selectRate(const std::string& body, double)
{
    // Counts for the next move command; a motion already running keeps its speed.
    m_selectedRate = body == "RG" ? RateGuide : body == "RC" ? RateCentre : body == "RM" ? RateFind : RateSlew;
    return "";
}

std::string ControllerModel::move(const std::string& body, double t)
{
    if (m_slew.active || m_parked)
        return "";
    // Sets the anchor under the old speeds before a new one takes effect. The axes are
    // independent, so a north motion goes on when a west motion is added.
    rebase(t);
    const char c = body[1];
    if (c == 'n' || c == 's') {
        m_moveDec = c == 'n' ? 1 : -1;
        m_vDecDegPerSec = m_moveDec * axisSpeedDegPerSec(m_selectedRate, false);
    } else {
        // West is the direction of growing hour angle, hence the plus sign.
        m_moveRa = c == 'w' ? 1 : -1;
        m_vHaDegPerSec = m_moveRa * axisSpeedDegPerSec(m_selectedRate, true);
    }
    return "";
}

std::string ControllerModel::stopMove(const std::string& body, double t)
{
    // After a move north and then south, a stop for north finds m_moveDec at -1 and leaves the
    // southward motion running.
    rebase(t);
    const char c = body[1];
    // Each stop ends only the motion in its own direction.
    if ((c == 'n' && m_moveDec == 1) || (c == 's' && m_moveDec == -1)) {
        m_moveDec = 0;
        m_vDecDegPerSec = 0.0;
    }
    if ((c == 'w' && m_moveRa == 1) || (c == 'e' && m_moveRa == -1)) {
        m_moveRa = 0;
        m_vHaDegPerSec = 0.0;
    }
    return "";
}

// ---------------------------------------------------------------------------
// Tracking and pier side

std::string ControllerModel::trackingMode(const std::string&, double)
{
    return std::to_string(m_parked ? 0 : m_tracking) + "#";
}

std::string ControllerModel::setTrackingMode(const std::string& body, double t)
{
    long long nMode = 0, nSecond = 0;
    // Refused while parked, since the mode to resume is held in m_trackingBeforePark and unpark
    // would overwrite a new one.
    if (m_parked || !parseIntPair(argOf(body, 3), nMode, nSecond) || nMode < 0 || nMode > 3)
        return "0";
    // Must come before the mode changes, because the mode decides which anchor restPose uses.
    rebase(t);
    m_tracking = static_cast<int>(nMode);
    return "1";
}

std::string ControllerModel::pierSideReply(const std::string&, double t)
{
    return pierSide(pose(t)) ? "1#" : "0#";
}

std::string ControllerModel::tubeSwap(const std::string&, double t)
{
    if (m_parked || m_slew.active)
        return "0#";
    const Pose p = pose(t);
    // Same right ascension and declination, other side. The right-ascension axis turns 12 hours,
    // 180 degrees, and the declination axis passes over the pole; at 4 degrees a second that takes
    // 45 seconds or more.
    startSlew(t, wrapHours24(lst(t) - p.ha), p.dec, !p.west, false);
    return "1#";
}

// ---------------------------------------------------------------------------
// Park

std::string ControllerModel::parkDefined(const std::string&, double)
{
    return m_parkDefined ? "1#" : "0#";
}

std::string ControllerModel::park(const std::string&, double t)
{
    if (!m_parkDefined)
        return "0#";
    // A repeated park is confirmed but not started again. Once parked, m_tracking is 0, and saving
    // it a second time would lose the mode unpark has to restore.
    if (m_parked || (m_slew.active && m_slew.park))
        return "1#";
    double ha = 0.0, dec = 0.0;
    parkHaDec(ha, dec);
    m_trackingBeforePark = m_tracking;
    startSlew(t, ha, dec, ha >= 0.0, true);
    return "1#";
}

std::string ControllerModel::parking(const std::string&, double)
{
    return m_slew.active && m_slew.park ? "1#" : "0#";
}

std::string ControllerModel::parked(const std::string&, double)
{
    return m_parked ? "1#" : "0#";
}

std::string ControllerModel::unpark(const std::string&, double t)
{
    // Tracking is switched off only when a park completes, so stopping the slew is enough here and
    // there is no mode to restore.
    if (m_slew.active && m_slew.park) {
        freeze(t);
    } else if (m_parked) {
        // The anchor is renewed while the mount still counts as parked, so m_raA matches the sky
        // at this moment. With the flag cleared first, the old right ascension would be used and
        // the mount would jump by the time spent parked.
        rebase(t);
        m_parked = false;
        m_tracking = m_trackingBeforePark;
    }
    return "1#";
}

std::string ControllerModel::setParkPosition(const std::string& body, double)
{
    double alt = 0.0, az = 0.0;
    // Decimal degrees, "altitude,azimuth"; 0 and 360 are both accepted for north. A mount already
    // parked, or on its way there, isn't moved by the new position.
    if (!parseDoublePair(argOf(body, 3), alt, az) || std::fabs(alt) > 90.0 || az < 0.0 || az > 360.0)
        return "0";
    m_parkAlt = alt;
    m_parkAz = az;
    m_parkDefined = true;
    return "1";
}

// ---------------------------------------------------------------------------
// Rates

std::string ControllerModel::ratePair(const std::string& body, double)
{
    // The third letter picks the pair, A for index 0 up to E for 4; the command table lets no
    // other letter get here.
    const RatePair& r = m_wireRates[static_cast<size_t>(body[2] - 'A')];
    return std::to_string(r.ra) + "," + std::to_string(r.dec) + "#";
}

std::string ControllerModel::setRatePair(const std::string& body, double)
{
    long long a = 0, b = 0;
    // The upper limit also keeps the narrowing to int below from losing digits. Values are stored
    // in the units of the wire and work from the next move command on.
    if (!parseIntPair(body.substr(3), a, b) || a < 0 || b < 0 || a > 1000000 || b > 1000000)
        return "0";
    m_wireRates[static_cast<size_t>(body[2] - 'A')] = {static_cast<int>(a), static_cast<int>(b)};
    return "1";
}

// ---------------------------------------------------------------------------
// Refraction, date, time, site

std::string ControllerModel::setRefraction(const std::string& body, double)
{
    const std::string arg = argOf(body, 3);
    // The two numbers switch together; a mixed pair such as "1,0" is refused.
    if (arg != "0,0" && arg != "1,1")
        return "0";
    m_refraction = arg == "1,1";
    return "1";
}

std::string ControllerModel::refraction(const std::string&, double)
{
    return m_refraction ? "1#" : "0#";
}

std::string ControllerModel::setDate(const std::string& body, double)
{
    const std::string arg = argOf(body, 2);
    auto digit = [&](size_t i) { return std::isdigit(static_cast<unsigned char>(arg[i])) != 0; };
    // The length is tested first, so that digit() doesn't index past the end of a short argument.
    // The form is MM/DD/YY. The day is checked against 31 for every month, so "02/31/25" passes.
    if (arg.size() != 8 || arg[2] != '/' || arg[5] != '/' || !digit(0) || !digit(1) || !digit(3) || !digit(4) ||
        !digit(6) || !digit(7))
        return "0";
    const int nMonth = (arg[0] - '0') * 10 + (arg[1] - '0');
    const int nDay = (arg[3] - '0') * 10 + (arg[4] - '0');
    if (nMonth < 1 || nMonth > 12 || nDay < 1 || nDay > 31)
        return "0";
    // Kept as text for state(). Sidereal time is computed from the t passed in, so neither the
    // date nor the time command moves the sky.
    m_date = arg;
    return "1";
}

std::string ControllerModel::setTime(const std::string& body, double)
{
    const std::string arg = argOf(body, 2);
    double dHours = 0.0;
    if (!parseSexagesimal(arg, kTimeForm, dHours) || dHours >= 24.0)
        return "0";
    m_time = arg;
    return "1";
}

std::string ControllerModel::setLongitude(const std::string& body, double t)
{
    double dWest = 0.0;
    if (!parseSexagesimal(argOf(body, 2), kLongitudeForm, dWest) || dWest > 360.0)
        return "0";
    // lst() depends on the longitude, so the anchor has to be set before that changes.
    rebase(t);
    // The controller counts longitude west-positive.
    double dEast = -dWest;
    // Brings the value above -180 and up to 180: 288 degrees west is -288 and becomes 72 east.
    while (dEast <= -180.0)
        dEast += 360.0;
    m_lonEast = dEast;
    // The new longitude shifts sidereal time, so one anchor has to give way. A tracking mount
    // keeps its right ascension and gets a new hour angle; a parked or stopped one keeps its hour
    // angle and gets a new right ascension.
    if (!hourAngleFrame())
        m_haA = wrapHours12(lst(t) - m_raA);
    else
        m_raA = wrapHours24(lst(t) - m_haA);
    return "1";
}

std::string ControllerModel::setLatitude(const std::string& body, double t)
{
    double dLat = 0.0;
    if (!parseSexagesimal(argOf(body, 2), kLatitudeForm, dLat) || std::fabs(dLat) > 90.0)
        return "0";
    rebase(t);
    // Latitude enters only the conversions to and from altitude and azimuth, so unlike the
    // longitude it leaves the anchors valid.
    m_lat = dLat;
    return "1";
}

SimState ControllerModel::state(double t)
{
    SimState s;
    // Comes before the flags are copied: pose() completes a slew that is over, so the position and
    // the slewing and parked flags belong to the same moment.
    const Pose p = pose(t);
    s.timeUnix = t;
    s.hourAngleHours = p.ha;
    s.raHours = wrapHours24(lst(t) - p.ha);
    s.decDeg = p.dec;
    altAz(p, s.altitudeDeg, s.azimuthDeg);
    s.pierSide = pierSide(p);
    s.trackingMode = m_parked ? 0 : m_tracking;
    s.slewing = m_slew.active;
    s.parking = m_slew.active && m_slew.park;
    s.parked = m_parked;
    s.parkDefined = m_parkDefined;
    s.parkAltDeg = m_parkAlt;
    s.parkAzDeg = m_parkAz;
    s.longFormat = m_longFormat;
    s.refraction = m_refraction;
    s.wireRates = m_wireRates;
    s.selectedRate = m_selectedRate;
    s.moveRa = m_moveRa;
    s.moveDec = m_moveDec;
    s.targetSet = m_raTargetSet && m_decTargetSet;
    s.targetRaHours = m_targetRa;
    s.targetDecDeg = m_targetDec;
    s.latitudeDeg = m_lat;
    s.longitudeEastDeg = m_lonEast;
    s.dateText = m_date;
    s.timeText = m_time;
    s.firmwareMajor = m_firmwareMajor;
    return s;
}

} // namespace tarvion
