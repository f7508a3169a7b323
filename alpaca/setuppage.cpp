/*
 * Renders the mount's setup page as one HTML string and turns the form posted back into a
 * SettingsChange and a Site. Rendering builds the status rows, the inputs and the meridian
 * picture, then appends the picture's rules as JSON and a script that redraws it and refreshes the
 * status. Parsing walks the same tables of form names, so page and parser agree on each rate and
 * limit field. The code keeps no state between calls: its file-level data is constant, and results
 * depend on the arguments alone. The parser only fills in its output objects; nothing here calls
 * the mount.
 */
#include "setuppage.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "valueranges.h"

namespace tarvion::alpaca {

namespace {

// The dialog's rate pairs: form names, the button's action, the range. The
// name is the plug-in's own when it gives one; the unit is added once.
struct RateField
{
    // With "guide" the inputs are guide_ra and guide_dec and the button sends set_guide. The page
    // and parseSetupForm both build these names from this one string.
    const char* key; // form names key_ra, key_dec
    const char* name;
    Value range;
};
// The position in this table is also the first index into MountSettings::rates,
// SetupContext::rateNames and SettingsChange::ratePairChanged, so the order must not change on its
// own. Entry 0 is treated apart: its inputs step by 0.1 and its values are rounded to tenths.
const RateField RATE_FIELDS[4] = {
    {"guide", "Guide", Value::GuideRate},
    {"centre", "Centre", Value::MotionRate},
    {"find", "Find", Value::MotionRate},
    {"slew", "Slew", Value::MotionRate},
};
// The leading space matters, as the text is appended directly to the plug-in's name or to the
// fallback name.
const char* const RATE_UNIT = " (times sidereal)";

// The key serves as form name, as element id for the label and the script, and as an entry in the
// JSON the script reads.
struct LimitField
{
    const char* key;
    const char* label;
    Value range;
};
// The order east, west, flip hour is repeated by the local limits arrays in the picture, the page
// and the parser, and by the limit index in MERIDIAN_SPANS. All of them must move together.
const LimitField LIMIT_FIELDS[3] = {
    {"hours_east", "East limit (h)", Value::EastLimit},
    {"hours_west", "West limit (h)", Value::WestLimit},
    {"flip_hour", "Flip hour (h)", Value::FlipHour},
};

// The index is the mode itself: it is the radio button's value, the number stored in meridianMode
// and the row of MERIDIAN_SPANS.
const char* const MERIDIAN_LABELS[4] = {"Stop tracking at the meridian", "Flip at the meridian",
                                        "Track past the meridian, stop at the west limit",
                                        "Track past the meridian, flip at the flip hour"};

// Where the plug-in's meridian supervision acts, by mode: hour angles from -6
// up to 6 h are judged as they are, those below -6 h by the hour angle plus
// 12 h. A span starts at 'from', or at a limit (an index into LIMIT_FIELDS)
// plus 'shift' when that lies further on; it ends before 'to'. The picture is
// drawn from this table on the server and again by the page's script.
struct MeridianSpan
{
    // Hours on the picture's axis, before a limit is applied.
    double from;
    double to;
    int limit; // -1: none
    // Added to the limit, not to 'from'. The spans below -6 h use -12, so a flip hour of 1 also
    // acts from -11 h.
    double shift;
    bool flip; // otherwise it stops tracking
};
// The row is the mode, and each mode has exactly two spans, matching the elements zone0, zone1,
// mark0 and mark1. In the last row a flip hour of 1 gives a flip span from 1 to 6 h and another
// from -11 to -6 h. The first two rows depend on no limit, so they never show a limit mark.
const MeridianSpan MERIDIAN_SPANS[4][2] = {
    {{0.0, 6.0, -1, 0.0, false}, {-12.0, -6.0, -1, 0.0, false}},
    {{0.0, 6.0, -1, 0.0, true}, {-12.0, -6.0, -1, 0.0, true}},
    {{-6.0, 6.0, 1, 0.0, false}, {-12.0, -6.0, 0, -12.0, false}},
    {{-6.0, 6.0, 2, 0.0, true}, {-12.0, -6.0, 2, -12.0, true}},
};

// The picture's hour-angle axis: -12 h at the left, 12 h at the right.
const double AXIS_LEFT = 30.0;
// 600 units for 24 h make 25 units an hour. With 30 units free on both sides this fills the
// picture's width of 660.
const double AXIS_WIDTH = 600.0;
// How often the page's script reads the status again.
const int STATUS_REFRESH_MS = 2000;

// Maps -12 h to 30, 0 h to 330 and 6 h to 480. Nothing is clamped, so an hour angle outside -12 to
// 12 lands off the axis. The script's x() repeats this formula from the JSON values and has to
// stay equal to it.
double axisX(double dHours)
{
    return AXIS_LEFT + (dHours + 12.0) / 24.0 * AXIS_WIDTH;
}

// Up to ten significant digits without trailing zeros, so 0.50 reads 0.5. A finite value gives
// only digits, sign, point and exponent, which is why callers put the result into attributes and
// JSON unescaped.
std::string number(double value)
{
    char text[40];
    std::snprintf(text, sizeof(text), "%.10g", value);
    return text;
}

// Returns a pointer into the form, valid only while the form is neither changed nor destroyed.
// Null means the field was not sent, which callers treat differently from a field sent empty. With
// a repeated name the first entry wins.
const std::string* field(const std::vector<std::pair<std::string, std::string>>& form, const std::string& name)
{
    for (const auto& entry : form) {
        if (entry.first == name)
            return &entry.second;
    }
    return nullptr;
}

// Returns true in two cases: the field was read, or it is absent and value keeps what the caller
// put there. On false, value is untouched and problem holds a message that names the label.
bool readNumber(const std::vector<std::pair<std::string, std::string>>& form, const std::string& name,
                const std::string& label, double& value, std::string& problem)
{
    const std::string* text = field(form, name);
    if (!text)
        return true; // not on the form: unchanged
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an earlier error
    // would otherwise be taken for this one.
    errno = 0;
    const double parsed = std::strtod(text->c_str(), &end);
    // strtod stops at the first character it cannot use, so "12abc" leaves end at the 'a' and is
    // refused. Empty text needs its own test, because there end equals the end of the string.
    // "inf" and "nan" parse in full and are caught by isfinite; 1e999 is caught by ERANGE.
    if (text->empty() || end != text->c_str() + text->size() || errno == ERANGE || !std::isfinite(parsed)) {
        problem = label + ": \"" + echoText(*text) + "\" is not a number";
        return false;
    }
    value = parsed;
    return true;
}

// One string is both id and name: the label and the script find the input by id, the post carries
// it by name. Neither name nor step is escaped, so pass fixed text only.
std::string input(const std::string& name, double value, const char* step)
{
    return "<input type=\"number\" step=\"" + std::string(step) + "\" id=\"" + name + "\" name=\"" + name +
           "\" value=\"" + number(value) + "\">";
}

// The format must take exactly one double. A value that is not finite prints as 0, and output
// beyond 47 characters is cut.
std::string fixed(const char* format, double value)
{
    char text[48];
    std::snprintf(text, sizeof(text), format, std::isfinite(value) ? value : 0.0);
    return text;
}

// 05h 12m 33s
std::string raText(double hours)
{
    // The inner fmod keeps the sign, so adding 24 and reducing again brings negative hours into
    // the day: -1.5 becomes 22.5, shown as 22h 30m 00s. The final % 86400 is for rounding:
    // 23.99999 h rounds to 86400 seconds and must read 00h 00m 00s, not 24h.
    const long total = std::lround(std::fmod(std::fmod(hours, 24.0) + 24.0, 24.0) * 3600.0) % 86400;
    char text[32];
    std::snprintf(text, sizeof(text), "%02ldh %02ldm %02lds", total / 3600, total / 60 % 60, total % 60);
    return text;
}

// +22° 01' 05"
std::string decText(double degrees)
{
    // Rounding to whole arc seconds before splitting keeps 60 from appearing in the minutes or
    // seconds.
    const long total = std::lround(std::fabs(std::isfinite(degrees) ? degrees : 0.0) * 3600.0);
    char text[40];
    // The sign comes from the input, not from the whole degrees, which lose it near zero: -0.5
    // gives 1800 arc seconds and reads -00° 30' 00". The two escaped bytes are the degree sign in
    // UTF-8.
    std::snprintf(text, sizeof(text), "%c%02ld\xc2\xb0 %02ld' %02ld\"", degrees < 0 ? '-' : '+', total / 3600,
                  total / 60 % 60, total % 60);
    return text;
}

// The negated comparison also catches NaN. A negative age, as when the clock has been set back
// since the event, reads "just now" too.
std::string ageText(double seconds)
{
    if (!(seconds >= 0.0) || !std::isfinite(seconds))
        return "just now";
    if (seconds < 60.0)
        return fixed("%.1f s ago", seconds);
    // Rounded down, so 119 s is still 1 min and 3599 s reads 59 min rather than 60.
    if (seconds < 3600.0)
        return fixed("%.0f min ago", std::floor(seconds / 60.0));
    return fixed("%.1f h ago", seconds / 3600.0);
}

// 2027-01-04 22:15:03 UTC
std::string utcText(double unixSeconds)
{
    // Floor rather than a plain cast, which would round times before 1970 towards zero, a second
    // late.
    const time_t whole = static_cast<time_t>(std::floor(unixSeconds));
    struct tm utc
    {
    };
    // gmtime_r fills the local struct instead of the shared buffer of gmtime, so concurrent page
    // requests do not overwrite each other. It returns null when the year cannot be represented.
    if (!gmtime_r(&whole, &utc))
        return "an unknown time";
    char text[64];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d UTC", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

// Indexed by MountStatus::trackingRate; statusFields checks the range before it looks here.
const char* const TRACKING_RATE_NAMES[3] = {"sidereal", "lunar", "solar"};

// Where a span of the table starts for the given limits; at or past its end it is empty.
double spanStart(const MeridianSpan& span, const double limits[3])
{
    // With a flip hour of 1 the last mode's spans start at max(-6, 1) = 1 and max(-12, 1 - 12) =
    // -11. The max keeps a limit from pulling the start before the span's own beginning. draw() in
    // the script does the same sum.
    return span.limit < 0 ? span.from : std::max(span.from, limits[span.limit] + span.shift);
}

// The picture, drawn as the settings and the mount's hour angle stand; the
// page's script moves the same elements as the form is edited.
std::string meridianPicture(const MountSettings& settings, const SetupStatus& status)
{
    // In the order of LIMIT_FIELDS, because spanStart indexes it with the span's limit.
    const double limits[3] = {settings.hoursEast, settings.hoursWest, settings.flipHour};
    const double top = 40.0;
    const double height = 50.0;
    // The accessible name comes from the paragraph with id meridian_caption, which renderSetupPage
    // writes below the picture.
    std::string svg = "<svg id=\"meridian_picture\" xmlns=\"http://www.w3.org/2000/svg\" width=\"660\" "
                      "height=\"160\" viewBox=\"0 0 660 160\" role=\"img\" aria-labelledby=\"meridian_caption\">";
    svg += "<rect x=\"" + number(AXIS_LEFT) + "\" y=\"" + number(top) + "\" width=\"" + number(AXIS_WIDTH) +
           "\" height=\"" + number(height) + "\" class=\"sky\"/>";
    // Both zones and both marks are written even when there is nothing to show, since the script
    // fetches them by id and expects to find them. An empty zone gets width 0, an unused mark is
    // hidden.
    for (int i = 0; i < 2; i++) {
        // A mode outside 0 to 3 would index past the table; it leaves span null and draws no zone.
        const bool known = settings.meridianMode >= 0 && settings.meridianMode <= 3;
        const MeridianSpan* span = known ? &MERIDIAN_SPANS[settings.meridianMode][i] : nullptr;
        const double start = span ? spanStart(*span, limits) : 0.0;
        // The end is exclusive: a limit that puts the start at 6 in a span ending at 6 leaves
        // nothing to draw.
        const bool shown = span && start < span->to;
        const std::string id = std::to_string(i);
        svg += "<rect id=\"zone" + id + "\" class=\"" + (span && span->flip ? "flip" : "stop") + "\" x=\"" +
               fixed("%.1f", axisX(shown ? start : 0.0)) + "\" y=\"" + number(top) + "\" width=\"" +
               fixed("%.1f", shown ? axisX(span->to) - axisX(start) : 0.0) + "\" height=\"" + number(height) + "\"/>";
        // Only a start that comes from a limit is marked; the fixed starts at the meridian and at
        // -12 h are not.
        const bool marked = shown && span->limit >= 0;
        // The line and text are drawn around x = 0 and moved by the group's transform, so the
        // script shifts a mark by changing one attribute. The labels sit at heights 14 and 26 so
        // that two marks close together stay legible.
        svg += "<g id=\"mark" + id + "\" class=\"limit\" data-ha=\"" + number(marked ? start : 0.0) +
               "\" transform=\"translate(" + fixed("%.1f", axisX(marked ? start : 0.0)) + ",0)\"" +
               (marked ? "" : " style=\"visibility:hidden\"") + "><line x1=\"0\" y1=\"30\" x2=\"0\" y2=\"96\"/>" +
               "<text x=\"0\" y=\"" + (i == 0 ? "14" : "26") + "\" text-anchor=\"middle\">" +
               (marked ? rangeOf(LIMIT_FIELDS[span->limit].range).pszName : "") + "</text></g>";
    }
    // The window's bounds and the meridian.
    for (double h : {-6.0, 6.0})
        svg += "<line class=\"window\" x1=\"" + number(axisX(h)) + "\" y1=\"" + number(top) + "\" x2=\"" +
               number(axisX(h)) + "\" y2=\"" + number(top + height) + "\"/>";
    svg += "<line class=\"meridian\" x1=\"" + number(axisX(0.0)) + "\" y1=\"" + number(top - 4) + "\" x2=\"" +
           number(axisX(0.0)) + "\" y2=\"" + number(top + height + 4) + "\"/>";
    // A tick each hour, with a longer one and a number every third hour. The remainder test holds
    // for negative hours too, as -9 % 3 is 0.
    for (int h = -12; h <= 12; h++) {
        const double x = axisX(h);
        svg += "<line class=\"tick\" x1=\"" + number(x) + "\" y1=\"" + number(top + height) + "\" x2=\"" + number(x) +
               "\" y2=\"" + number(top + height + (h % 3 == 0 ? 7 : 4)) + "\"/>";
        if (h % 3 == 0)
            svg += "<text x=\"" + number(x) + "\" y=\"" + number(top + height + 20) + "\" text-anchor=\"middle\">" +
                   (h > 0 ? "+" : "") + std::to_string(h) + "</text>";
    }
    svg += "<text x=\"" + number(AXIS_LEFT) + "\" y=\"" + number(top + height + 36) + "\">east</text><text x=\"" +
           number(axisX(0.0)) + "\" y=\"" + number(top + height + 36) +
           "\" text-anchor=\"middle\">meridian, hour angle (h)</text><text x=\"" + number(AXIS_LEFT + AXIS_WIDTH) +
           "\" y=\"" + number(top + height + 36) + "\" text-anchor=\"end\">west</text>";
    // While the hour angle is unknown the mark is still written, hidden at 0 h, so that the script
    // can show it once a status reply carries one.
    const bool mountShown = status.hourAngleKnown;
    svg += "<g id=\"mark_mount\" class=\"mount\" data-ha=\"" + number(mountShown ? status.hourAngle : 0.0) +
           "\" transform=\"translate(" + fixed("%.1f", axisX(mountShown ? status.hourAngle : 0.0)) + ",0)\"" +
           (mountShown ? "" : " style=\"visibility:hidden\"") + "><path d=\"M0 " + number(top + 2) +
           " l-7 -12 h14 z\"/>" + "<line x1=\"0\" y1=\"" + number(top) + "\" x2=\"0\" y2=\"" + number(top + height) +
           "\"/></g>";
    // Beside the axis, not on the mark: a mount near either end keeps its text in the picture.
    svg += "<text id=\"mount_label\" class=\"mount\" x=\"" + number(AXIS_LEFT) + "\" y=\"" + number(top + height + 54) +
           "\">" + escapeHtml(mountMarkerLabel(status)) + "</text>";
    svg += "</svg>";
    return svg;
}

// The table and the axis for the page's script, as JSON (numbers and fixed names only).
std::string meridianRulesJson()
{
    // Put together without escaping, so the keys, names and path used here must not contain quotes
    // or backslashes. "limits" holds the element ids the script reads values from, "names" the
    // texts for the marks; both are indexed by a span's limit.
    std::string json = "{\"left\":" + number(AXIS_LEFT) + ",\"width\":" + number(AXIS_WIDTH) +
                       ",\"refreshMs\":" + std::to_string(STATUS_REFRESH_MS) + ",\"statusPath\":\"" +
                       SETUP_STATUS_PATH + "\",\"limits\":[";
    for (int i = 0; i < 3; i++)
        json += std::string(i ? "," : "") + "\"" + LIMIT_FIELDS[i].key + "\"";
    json += "],\"names\":[";
    for (int i = 0; i < 3; i++)
        json += std::string(i ? "," : "") + "\"" + rangeOf(LIMIT_FIELDS[i].range).pszName + "\"";
    json += "],\"modes\":[";
    // Nested as in the table, first by mode and then by span, because the script reads
    // cfg.modes[mode][z].
    for (int mode = 0; mode < 4; mode++) {
        json += mode ? ",[" : "[";
        for (int i = 0; i < 2; i++) {
            const MeridianSpan& span = MERIDIAN_SPANS[mode][i];
            json += std::string(i ? "," : "") + "{\"from\":" + number(span.from) + ",\"to\":" + number(span.to) +
                    ",\"limit\":" + std::to_string(span.limit) + ",\"shift\":" + number(span.shift) +
                    ",\"flip\":" + (span.flip ? "true" : "false") + "}";
        }
        json += "]";
    }
    return json + "]}";
}

// Reads the status again every few seconds and moves the picture with the
// form. Text is set as text only; nothing from the server becomes markup.
const char* const PAGE_SCRIPT = R"JS(
(function () {
  var cfg = JSON.parse(document.getElementById('meridian_rules').textContent);
  function x(h) { return cfg.left + (h + 12) / 24 * cfg.width; }
  function place(g, h, shown) {
    g.setAttribute('transform', 'translate(' + x(h).toFixed(1) + ',0)');
    g.setAttribute('data-ha', String(h));
    g.style.visibility = shown ? 'visible' : 'hidden';
  }
  function draw() {
    var mode = -1;
    for (var i = 0; i < 4; i++) {
      if (document.getElementById('meridian' + i).checked) mode = i;
    }
    var limits = cfg.limits.map(function (k) { return parseFloat(document.getElementById(k).value); });
    for (var z = 0; z < 2; z++) {
      var rect = document.getElementById('zone' + z), mark = document.getElementById('mark' + z);
      var span = mode >= 0 ? cfg.modes[mode][z] : null;
      var start = span ? span.from : 0;
      if (span && span.limit >= 0) {
        var v = limits[span.limit];
        start = isFinite(v) ? Math.max(span.from, v + span.shift) : span.to;
      }
      var shown = span !== null && start < span.to;
      rect.setAttribute('x', x(shown ? start : 0).toFixed(1));
      rect.setAttribute('width', shown ? (x(span.to) - x(start)).toFixed(1) : '0');
      rect.setAttribute('class', span && span.flip ? 'flip' : 'stop');
      var marked = shown && span.limit >= 0;
      mark.querySelector('text').textContent = marked ? cfg.names[span.limit] : '';
      place(mark, marked ? start : 0, marked);
    }
  }
  var form = document.getElementById('settings');
  form.addEventListener('input', draw);
  form.addEventListener('change', draw);
  draw();

  var note = document.getElementById('status_refresh'), busy = false;
  function refresh() {
    if (busy) return;
    busy = true;
    var abort = new AbortController(), timer = setTimeout(function () { abort.abort(); }, 5000);
    fetch(cfg.statusPath, {cache: 'no-store', credentials: 'same-origin', signal: abort.signal})
      .then(function (r) {
        if (!r.ok) throw new Error('HTTP ' + r.status);
        return r.json();
      })
      .then(function (s) {
        Object.keys(s.fields).forEach(function (id) {
          var e = document.getElementById(id);
          if (e) e.textContent = s.fields[id];
        });
        var m = document.getElementById('mark_mount'), ha = s.values.hourAngle;
        place(m, ha === null ? 0 : ha, ha !== null);
        document.getElementById('mount_label').textContent = s.mountLabel;
        note.textContent = 'Read again at ' + new Date().toLocaleTimeString() + ', every ' +
          cfg.refreshMs / 1000 + ' s.';
      })
      .catch(function (e) {
        note.textContent = 'Not read again at ' + new Date().toLocaleTimeString() + ': the server did not answer (' +
          e.message + '). What is shown may be old.';
      })
      .then(function () { clearTimeout(timer); busy = false; });
  }
  setInterval(refresh, cfg.refreshMs);
})();
)JS";

} // namespace

// The vector's order is the order of the table rows. Each id becomes the id of a table cell, and
// the script replaces the text of the cells whose ids it finds in a status reply. Texts are plain
// and unescaped here; renderSetupPage escapes them, and the script sets them as textContent.
std::vector<StatusField> statusFields(const SetupStatus& status)
{
    const MountStatus& s = status.mount;
    const bool on = s.connected;
    const std::string notConnected = "not connected";
    std::vector<StatusField> fields;
    // The connecting flag covers both directions: together with connected it means the link is
    // being taken down.
    fields.push_back({"status_connected", "Connected",
                      on ? (s.connecting ? "yes (disconnecting)" : "yes")
                         : (s.connecting ? "connecting" : "no: connect from a client")});
    // While connected the row shows the port in use, which can differ from nextPort if the setting
    // was changed since.
    if (on)
        fields.push_back({"status_port", "Serial port", s.port + " (in use)"});
    else
        fields.push_back({"status_port", "Serial port",
                          status.nextPort.empty() ? std::string("none set: give one below")
                                                  : status.nextPort + " (opened at the next connect)"});
    // All three start as "not connected" and are replaced only while linked, so values left from
    // an earlier link are not shown.
    std::string position = notConnected;
    std::string horizon = notConnected;
    std::string hourAngle = notConnected;
    if (on && s.positionKnown) {
        position = raText(s.ra) + ", " + decText(s.dec);
        // Without altitude and azimuth the text tells the two causes apart: the site is missing,
        // which the user can mend on this page, or it is known and the figures are still to come.
        horizon = status.horizonKnown
                      ? fixed("%.1f\xc2\xb0", status.altitude) + ", " + fixed("%.1f\xc2\xb0", status.azimuth)
                  : status.siteKnown ? std::string("not worked out yet")
                                     : std::string("the site is not set: give it below");
        // The sign is printed for positive values too, so 1.5 reads "+1.50 h (west of the
        // meridian)". Exactly 0 counts as west.
        hourAngle = status.hourAngleKnown
                        ? fixed("%+.2f h", status.hourAngle) +
                              (status.hourAngle >= 0.0 ? " (west of the meridian)" : " (east of the meridian)")
                        : std::string("not worked out yet");
    } else if (on) {
        position = horizon = hourAngle = "not read yet";
    }
    fields.push_back({"status_position", "Position (RA, Dec)", position});
    fields.push_back({"status_horizon", "Altitude, azimuth", horizon});
    fields.push_back({"status_hour_angle", "Hour angle", hourAngle});
    std::string pier = notConnected;
    // Any value other than 0 or 1 counts as not read.
    if (on)
        pier = status.pierSide == 0 ? "East (ASCOM 0)" : status.pierSide == 1 ? "West (ASCOM 1)" : "not read yet";
    if (on && s.pierKnown)
        pier += s.beyondThePole ? ", beyond the pole" : ", normal";
    fields.push_back({"status_pier", "Pier side", pier});
    std::string tracking = notConnected;
    // Parked is tested first, so it wins over whatever the tracking flag says.
    if (on && s.atPark)
        tracking = "off (parked)";
    else if (on && s.trackingKnown)
        tracking = s.tracking ? std::string("on, ") +
                                    TRACKING_RATE_NAMES[s.trackingRate >= 0 && s.trackingRate < 3 ? s.trackingRate : 0]
                              : std::string("off");
    else if (on)
        tracking = "not read yet";
    fields.push_back({"status_tracking", "Tracking", tracking});
    std::string slewing = on ? "no" : notConnected;
    // Parking is named before an axis move when both are set. A movingAxis below 0 means no single
    // axis is being moved and gives a plain "yes".
    if (on && s.slewing)
        slewing = s.parking           ? "yes (parking)"
                  : s.movingAxis >= 0 ? "yes (moving axis " + std::to_string(s.movingAxis) + ")"
                                      : std::string("yes");
    fields.push_back({"status_slewing", "Slewing", slewing});
    fields.push_back({"status_pulse", "Pulse guiding", on ? (s.pulseGuiding ? "yes" : "no") : notConnected});
    // Shown whether connected or not, so the reason for a lost link can still be read after it has
    // dropped.
    fields.push_back({"status_error", "Last error",
                      s.lastError.empty() ? std::string("none since the server started")
                                          : s.lastError + " (at " + utcText(s.lastErrorTime) + ", " +
                                                ageText(status.now - s.lastErrorTime) + ")"});
    // The age is given only once a position has been read; before that a connected mount reads
    // "none yet".
    fields.push_back({"status_poll", "Last poll",
                      on && s.positionKnown ? ageText(s.pollAgeSeconds)
                      : on                  ? std::string("none yet")
                                            : std::string("none: ") + notConnected});
    return fields;
}

// Used for the text below the picture's axis. The pier part is added only when known, so the label
// can end after the hour angle, as in "The mount at -1.50 h".
std::string mountMarkerLabel(const SetupStatus& status)
{
    if (!status.hourAngleKnown)
        return "The mount's position is not known.";
    std::string label = "The mount at " + fixed("%+.2f h", status.hourAngle);
    if (status.mount.pierKnown)
        label += status.mount.beyondThePole ? ", the tube beyond the pole: the meridian rules act"
                                            : ", the tube on the normal side: the meridian rules do not act";
    return label;
}

// Both kinds of quote are replaced as well, so the result fits inside a quoted attribute as well
// as between tags. Escape once only: a second pass would turn &amp; into &amp;amp;.
std::string escapeHtml(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        // The cast matters where char is signed: byte 0xC2, the first of a UTF-8 degree sign,
        // would be -62, count as below 0x20 and turn into '?'. Tabs and line breaks do become '?'.
        default:
            // Control bytes from a port name or a controller's reply are shown as '?'.
            out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
        }
    }
    return out;
}

// Text that can vary, such as names, messages, the port and the token, goes through escapeHtml;
// numbers and the fixed table strings are inserted as they are. Keep to that when adding a field.
std::string renderSetupPage(const MountSettings& settings, const Site& site, const SetupContext& context)
{
    // The form posts to the address of the page variant it is on; devicePage also drops the server
    // paragraph.
    const std::string action = context.devicePage ? "/setup/v1/telescope/0/setup" : "/setup";
    std::string page = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                       "<title>Tarvion Alpaca setup</title><style>"
                       "body{font-family:sans-serif;max-width:46em;margin:1em auto}fieldset{margin:.8em 0}"
                       "label{display:inline-block;min-width:14em}.problem{color:#a00}.notice{color:#060}"
                       "td{padding:.1em .4em}#status "
                       "th{text-align:left;font-weight:normal;color:#444;padding-right:1em;white-space:nowrap}"
                       "#meridian_picture text{font-size:12px}.sky{fill:#f4f4f4;stroke:#999}.stop{fill:#f2b8b5}"
                       ".flip{fill:#b5c9f2}.window{stroke:#888;stroke-dasharray:4 3}.meridian{stroke:#000;"
                       "stroke-width:2}.tick{stroke:#666}.limit line{stroke:#a40;stroke-width:2}.limit text{fill:#a40}"
                       ".mount path{fill:#070}.mount line{stroke:#070;stroke-width:2}text.mount{fill:#070}"
                       ".small{font-size:.9em;color:#444}</style></head><body>\n";
    page += "<h1>Tarvion mount</h1>\n";
    if (!context.devicePage) {
        page += "<p>Alpaca server on " + escapeHtml(context.listen) + "; discovery " +
                (context.discovery ? "on UDP port " + std::to_string(context.discoveryPort) : std::string("off")) +
                ". Telescope 0, UniqueID " + escapeHtml(context.uniqueId) +
                ". <a href=\"/setup/v1/telescope/0/setup\">Telescope 0 setup</a></p>\n";
    }
    // The message may quote what the user typed, as parseSetupForm's do, hence the escaping.
    if (!context.problem.empty())
        page += "<p class=\"problem\" id=\"problem\">" + escapeHtml(context.problem) + "</p>\n";
    if (!context.notice.empty())
        page += "<p class=\"notice\" id=\"notice\">" + escapeHtml(context.notice) + "</p>\n";

    page += "<fieldset><legend>Status</legend><table id=\"status\">\n";
    for (const StatusField& row : statusFields(context.status))
        page += "<tr><th>" + std::string(row.label) + "</th><td id=\"" + row.id + "\">" + escapeHtml(row.text) +
                "</td></tr>\n";
    page += "</table><p class=\"small\" id=\"status_refresh\">As read when the page was made.</p></fieldset>\n";

    page += "<form method=\"post\" action=\"" + action + "\" id=\"settings\">\n";
    // Comes back with the post as the field "token". parseSetupForm does not read it, so comparing
    // it is up to the caller.
    page += "<input type=\"hidden\" name=\"token\" value=\"" + escapeHtml(context.token) + "\">\n";

    page += "<fieldset><legend>Meridian</legend>\n";
    // If the mode is none of the four, no button is checked and the post carries no "meridian"
    // field, which parseSetupForm takes as unchanged.
    for (int i = 0; i < 4; i++) {
        page += "<div><input type=\"radio\" name=\"meridian\" id=\"meridian" + std::to_string(i) + "\" value=\"" +
                std::to_string(i) + "\"" + (settings.meridianMode == i ? " checked" : "") + "><label for=\"meridian" +
                std::to_string(i) + "\">" + MERIDIAN_LABELS[i] + "</label></div>\n";
    }
    const double limits[3] = {settings.hoursEast, settings.hoursWest, settings.flipHour};
    for (int i = 0; i < 3; i++) {
        page += "<div><label for=\"" + std::string(LIMIT_FIELDS[i].key) + "\">" + LIMIT_FIELDS[i].label + "</label>" +
                input(LIMIT_FIELDS[i].key, limits[i], "0.01") + "</div>\n";
    }
    page += "<div>" + meridianPicture(settings, context.status) + "</div>\n";
    page += "<p class=\"small\" id=\"meridian_caption\">Where the plug-in stops tracking (red) or flips (blue) as "
            "the mount tracks, by hour angle. It acts only while the mount tracks, neither slews nor parks, and "
            "the controller reports the tube beyond the pole. From -6 to +6 h the hour angle is compared as it is; "
            "below -6 h it is compared plus 12 h, so the east limit and the flip hour also act there, 12 h "
            "earlier. The green mark is where the mount points now.</p>\n";
    page += "</fieldset>\n";

    page += "<fieldset><legend>Motion rates</legend><p class=\"small\">The rate pairs live in the controller: "
            "they change only while it is connected.</p><table><tr><th></th><th>RA</th><th>Dec</th><th></th></tr>\n";
    for (int i = 0; i < 4; i++) {
        const RateField& rate = RATE_FIELDS[i];
        // The plug-in's name is used only if the list reaches this index and the entry is not
        // empty. The fallback may be needed for one row and not for another.
        const std::string name =
            (i < static_cast<int>(context.rateNames.size()) && !context.rateNames[i].empty() ? context.rateNames[i]
                                                                                             : rate.name) +
            RATE_UNIT;
        // The guide pair steps by 0.1 to match the rounding in parseSetupForm.
        const char* step = i == 0 ? "0.1" : "1";
        // Each button submits the whole form, not only its row. The parser therefore sees edits to
        // other fields too when "Set" is pressed.
        page += "<tr><td>" + escapeHtml(name) + "</td><td>" +
                input(std::string(rate.key) + "_ra", settings.rates[i][0], step) + "</td><td>" +
                input(std::string(rate.key) + "_dec", settings.rates[i][1], step) +
                "</td><td><button type=\"submit\" name=\"action\" value=\"set_" + rate.key + "\" id=\"set_" + rate.key +
                "\">Set</button></td></tr>\n";
    }
    page += "</table></fieldset>\n";

    page += "<fieldset><legend>Park</legend><button type=\"submit\" name=\"action\" value=\"set_park\" "
            "id=\"set_park\">Set park position</button> (where the mount points now)</fieldset>\n";

    page += "<fieldset><legend>At connect</legend>\n";
    page += std::string("<div><input type=\"checkbox\" name=\"sync_time\" id=\"sync_time\" value=\"1\"") +
            (settings.syncTime ? " checked" : "") + "><label for=\"sync_time\">Send date and time</label></div>\n";
    page += std::string("<div><input type=\"checkbox\" name=\"sync_location\" id=\"sync_location\" value=\"1\"") +
            (settings.syncLocation ? " checked" : "") + "><label for=\"sync_location\">Send the site</label></div>\n";
    page += "<input type=\"hidden\" name=\"switches\" value=\"1\"></fieldset>\n";

    page += "<fieldset><legend>Connection</legend><label for=\"port\">Serial port</label>"
            "<input type=\"text\" name=\"port\" id=\"port\" size=\"40\" value=\"" +
            escapeHtml(settings.port) + "\"> (used at the next connect)</fieldset>\n";

    page += "<fieldset><legend>Site</legend>";
    // An unknown site leaves the boxes empty rather than showing 0, which would be a real place.
    // Posting them empty leaves the site as it was.
    page += "<div><label for=\"latitude\">Latitude (degrees, north positive)</label><input type=\"text\" "
            "name=\"latitude\" id=\"latitude\" value=\"" +
            (site.known ? number(site.latitude) : std::string()) + "\"></div>";
    page += "<div><label for=\"longitude\">Longitude (degrees, east positive)</label><input type=\"text\" "
            "name=\"longitude\" id=\"longitude\" value=\"" +
            (site.known ? number(site.longitudeEast) : std::string()) + "\"></div>";
    // Elevation has its own known flag, so it can be empty while latitude and longitude are filled
    // in.
    page += "<div><label for=\"elevation\">Elevation (m)</label><input type=\"text\" name=\"elevation\" "
            "id=\"elevation\" value=\"" +
            (site.elevationKnown ? number(site.elevation) : std::string()) + "\"></div></fieldset>\n";

    page += "<p><button type=\"submit\" name=\"action\" value=\"save\" id=\"save\">Apply and save</button></p>\n";
    page += "</form>\n";
    // Must stay after the form and the picture and before the script: the script runs as soon as
    // the browser reaches it and looks all of them up by id. The JSON type keeps the browser from
    // running the rules as code.
    page += "<script type=\"application/json\" id=\"meridian_rules\">" + meridianRulesJson() + "</script>\n";
    page += std::string("<script>") + PAGE_SCRIPT + "</script>\n</body></html>\n";
    return page;
}

// Starts from current and overwrites only what the form carries, stopping at the first problem
// with false and a message. By then change and site may already be partly filled, so discard both
// on failure. site is read and written: pass in the present site to keep what the form leaves out.
// current must not refer into change, which is reset first.
bool parseSetupForm(const std::vector<std::pair<std::string, std::string>>& form, const MountSettings& current,
                    SettingsChange& change, Site& site, std::string& strProblem)
{
    change = SettingsChange();
    MountSettings& values = change.values;
    values = current;

    if (const std::string* meridian = field(form, "meridian")) {
        // The size test comes first, so an empty value is never indexed and "12" is refused
        // instead of being read as 1.
        if (meridian->size() != 1 || (*meridian)[0] < '0' || (*meridian)[0] > '3') {
            strProblem = "Meridian: choose one of the four behaviours";
            return false;
        }
        values.meridianMode = (*meridian)[0] - '0';
    }
    // Pointers into the new values, so reading a number through them fills the change directly.
    double* limits[3] = {&values.hoursEast, &values.hoursWest, &values.flipHour};
    for (int i = 0; i < 3; i++) {
        if (!readNumber(form, LIMIT_FIELDS[i].key, LIMIT_FIELDS[i].label, *limits[i], strProblem))
            return false;
        // An empty text means the value is in range. The check also runs on a limit missing from
        // the form, so a stored value out of range is reported as well.
        strProblem = checkValue(LIMIT_FIELDS[i].range, *limits[i]);
        if (!strProblem.empty())
            return false;
    }
    for (int i = 0; i < 4; i++) {
        const RateField& rate = RATE_FIELDS[i];
        // Axis 0 is RA and 1 is Dec, the same order the page uses when it fills the inputs.
        for (int axis = 0; axis < 2; axis++) {
            const std::string name = std::string(rate.key) + (axis == 0 ? "_ra" : "_dec");
            const std::string label = std::string(rate.key) + " rate " + (axis == 0 ? "RA" : "Dec");
            if (!readNumber(form, name, label, values.rates[i][axis], strProblem))
                return false;
            strProblem = checkValue(rate.range, values.rates[i][axis], label);
            if (!strProblem.empty())
                return false;
            // Rounded after the range check and before the comparison: if the guide rate is 0.5,
            // typing 0.54 gives 0.5 again and does not mark the pair as changed.
            if (i == 0)
                values.rates[i][axis] = std::round(values.rates[i][axis] * 10.0) / 10.0;
            // The number has been through text and perhaps rounding, so an exact comparison could
            // see a change where nobody made one. A change on either axis marks the pair as a
            // whole.
            if (std::fabs(values.rates[i][axis] - current.rates[i][axis]) > 1e-9)
                change.ratePairChanged[i] = true;
        }
    }
    // Unchecked boxes send nothing: the hidden marker says the boxes were on the form.
    if (field(form, "switches")) {
        values.syncTime = field(form, "sync_time") != nullptr;
        values.syncLocation = field(form, "sync_location") != nullptr;
    }
    if (const std::string* port = field(form, "port")) {
        strProblem = checkPortName(*port);
        if (!strProblem.empty()) {
            strProblem = "Serial port: " + strProblem;
            return false;
        }
        values.port = *port;
    }

    const std::string* lat = field(form, "latitude");
    const std::string* lon = field(form, "longitude");
    // Skipped when both are empty or when either is not on the form at all; the site then stays as
    // passed in.
    if (lat && lon && !(lat->empty() && lon->empty())) {
        double latitude = 0.0;
        double longitude = 0.0;
        if (lat->empty() || lon->empty()) {
            strProblem = "Site: give both latitude and longitude, or neither";
            return false;
        }
        // Both go into locals first, so a good latitude with a bad longitude does not leave a
        // half-changed site.
        if (!readNumber(form, "latitude", "latitude", latitude, strProblem) ||
            !readNumber(form, "longitude", "longitude", longitude, strProblem))
            return false;
        strProblem = checkValue(Value::Latitude, latitude);
        if (strProblem.empty())
            strProblem = checkValue(Value::LongitudeEast, longitude);
        if (!strProblem.empty())
            return false;
        // The range was checked on the longitude as typed; what is stored is the result of
        // siteLongitudeEast.
        site.known = true;
        site.latitude = latitude;
        site.longitudeEast = siteLongitudeEast(longitude);
    }
    if (const std::string* elevation = field(form, "elevation")) {
        // An emptied box is ignored, so clearing it does not remove a known elevation.
        if (!elevation->empty()) {
            double metres = 0.0;
            if (!readNumber(form, "elevation", "elevation", metres, strProblem))
                return false;
            // Both ends are allowed. The message spells the bounds out by hand, so it has to be
            // edited along with the constants.
            if (metres < ELEVATION_MIN || metres > ELEVATION_MAX) {
                strProblem = "elevation " + number(metres) + " is outside -300 to 10000 m";
                return false;
            }
            site.elevationKnown = true;
            site.elevation = metres;
        }
    }

    const std::string* action = field(form, "action");
    // A post without an action counts as "save".
    const std::string chosen = action ? *action : "save";
    // Only adds the park request; the values and rate changes gathered above stay in the change.
    if (chosen == "set_park") {
        change.setPark = true;
    } else if (chosen != "save") {
        bool known = false;
        for (int i = 0; i < 4; i++) {
            if (chosen == std::string("set_") + RATE_FIELDS[i].key) {
                known = true;
                // "Set" sends the pair even when it reads as before.
                change.ratePairChanged[i] = true;
            }
        }
        // An unknown action is refused rather than treated as a save, so a mistyped button value
        // shows up as an error.
        if (!known) {
            strProblem = "unknown action \"" + echoText(chosen) + "\"";
            return false;
        }
    }
    // On success the caller gets an empty message, even if the string held something before the
    // call.
    strProblem.clear();
    return true;
}

} // namespace tarvion::alpaca
