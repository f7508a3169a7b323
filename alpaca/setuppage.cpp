/*
 * Turns the mount's settings and site into one HTML form, and turns the posted form back into a
 * settings change and a site. Both directions walk the same tables of rates and limits, so a row's
 * form names, its place in the settings arrays and its allowed range stay in step. The code keeps
 * no state between calls and sends nothing to the mount: the caller supplies the current values
 * and acts on the parsed result. A field missing from the form keeps its current value, while a
 * bad one ends the parse with a text that says what is wrong.
 */
#include "setuppage.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "valueranges.h"

namespace tarvion::alpaca {

namespace {

// The dialog's rate pairs: form names, the button's action, the range.
struct RateField
{
    // Also the tail of the button's action: "guide" gives guide_ra, guide_dec and set_guide.
    const char* key; // form names key_ra, key_dec
    // Shown on the page only; parse errors name the rate by its key, as in "guide rate RA".
    const char* label;
    Value range;
};
// The row number is also the index into settings.rates, ratePairChanged and context.rateNames, so
// reordering rows here would send a rate to the wrong pair.
const RateField RATE_FIELDS[4] = {
    {"guide", "Guide (times sidereal)", Value::GuideRate},
    {"centre", "Centre (times sidereal)", Value::MotionRate},
    {"find", "Find (times sidereal)", Value::MotionRate},
    {"slew", "Slew (times sidereal)", Value::MotionRate},
};

struct LimitField
{
    // Serves as both the form name and the element id.
    const char* key;
    const char* label;
    Value range;
};
// The order must match the limits arrays built in renderSetupPage and parseSetupForm, which pair
// with these rows by index alone.
const LimitField LIMIT_FIELDS[3] = {
    {"hours_east", "East limit (h)", Value::EastLimit},
    {"hours_west", "West limit (h)", Value::WestLimit},
    {"flip_hour", "Flip hour (h)", Value::FlipHour},
};

// The index is the meridianMode value itself and is what the radio button posts, so a new text
// needs its own mode number and a wider check in parseSetupForm.
const char* const MERIDIAN_LABELS[4] = {"Stop tracking at the meridian", "Flip at the meridian",
                                        "Track past the meridian, stop at the west limit",
                                        "Track past the meridian, flip at the flip hour"};

// Ten significant digits without trailing zeros: 0.5 prints as "0.5" and 4/3 as "1.333333333".
// What the page shows, and so posts back, can differ slightly from the stored double.
std::string number(double value)
{
    char text[40];
    std::snprintf(text, sizeof(text), "%.10g", value);
    return text;
}

// Finds the first entry of that name; later duplicates are ignored. Null means the field was not
// posted, which callers treat differently from a posted empty text. The pointer refers into form
// and lives only as long as it does.
const std::string* field(const std::vector<std::pair<std::string, std::string>>& form, const std::string& name)
{
    for (const auto& entry : form) {
        if (entry.first == name)
            return &entry.second;
    }
    return nullptr;
}

// Returns true with value untouched when the field is absent, so callers preload value with what
// should stand in that case. On failure value is also untouched and problem is set. Range checks
// are left to the caller.
bool readNumber(const std::vector<std::pair<std::string, std::string>>& form, const std::string& name,
                const std::string& label, double& value, std::string& problem)
{
    const std::string* text = field(form, name);
    if (!text)
        return true; // not on the form: unchanged
    char* end = nullptr;
    // strtod sets errno on overflow but never clears it, so an old ERANGE would otherwise reject a
    // good number.
    errno = 0;
    const double parsed = std::strtod(text->c_str(), &end);
    // The end test refuses trailing text such as "12h"; the empty test is needed because strtod
    // stops at the start of "" and the end test alone would pass it. isfinite refuses "inf" and
    // "nan", which strtod accepts.
    if (text->empty() || end != text->c_str() + text->size() || errno == ERANGE || !std::isfinite(parsed)) {
        // The quoted input is cut to 40 characters and is still raw, so it must be escaped before
        // it goes on a page, as renderSetupPage does with context.problem.
        problem = label + ": \"" + text->substr(0, 40) + "\" is not a number";
        return false;
    }
    value = parsed;
    return true;
}

// name and step go into the markup unescaped, so pass only fixed texts such as the table keys.
std::string input(const std::string& name, double value, const char* step)
{
    return "<input type=\"number\" step=\"" + std::string(step) + "\" id=\"" + name + "\" name=\"" + name +
           "\" value=\"" + number(value) + "\">";
}

} // namespace

// Quotes are replaced too, so the result fits inside a quoted attribute as well as between tags.
// Apply it once per text: a second pass would turn "&lt;" into "&amp;lt;".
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
        // Without the cast, bytes of UTF-8 text would be negative where char is signed and would
        // all turn into '?'.
        default:
            // Control bytes from a port name or a controller's reply are shown as '?'.
            out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
        }
    }
    return out;
}

std::string renderSetupPage(const MountSettings& settings, const Site& site, const SetupContext& context)
{
    // The form posts back to the address of the page it was shown on.
    const std::string action = context.devicePage ? "/setup/v1/telescope/0/setup" : "/setup";
    std::string page = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                       "<title>Tarvion Alpaca setup</title><style>"
                       "body{font-family:sans-serif;max-width:46em;margin:1em auto}fieldset{margin:.8em 0}"
                       "label{display:inline-block;min-width:14em}.problem{color:#a00}.notice{color:#060}"
                       "td{padding:.1em .4em}</style></head><body>\n";
    page += "<h1>Tarvion mount</h1>\n";
    if (!context.devicePage) {
        page += "<p>Alpaca server on " + escapeHtml(context.listen) + "; discovery " +
                (context.discovery ? "on UDP port " + std::to_string(context.discoveryPort) : std::string("off")) +
                ". Telescope 0, UniqueID " + escapeHtml(context.uniqueId) +
                ". <a href=\"/setup/v1/telescope/0/setup\">Telescope 0 setup</a></p>\n";
    }
    page += std::string("<p>The telescope is ") + (context.connected ? "connected." : "not connected.") +
            " The rate pairs live in the controller: they change only while it is connected.</p>\n";
    if (!context.problem.empty())
        page += "<p class=\"problem\" id=\"problem\">" + escapeHtml(context.problem) + "</p>\n";
    if (!context.notice.empty())
        page += "<p class=\"notice\" id=\"notice\">" + escapeHtml(context.notice) + "</p>\n";

    // One form holds every fieldset, so whichever button is pressed posts all the fields; only the
    // action value tells the buttons apart.
    page += "<form method=\"post\" action=\"" + action + "\">\n";
    page += "<input type=\"hidden\" name=\"token\" value=\"" + escapeHtml(context.token) + "\">\n";

    page += "<fieldset><legend>Meridian</legend>\n";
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
    page += "</fieldset>\n";

    page += "<fieldset><legend>Motion rates</legend><table><tr><th></th><th>RA</th><th>Dec</th><th></th></tr>\n";
    for (int i = 0; i < 4; i++) {
        const RateField& rate = RATE_FIELDS[i];
        // rateNames may be shorter than four or hold blanks; the table label then stands alone. A
        // name "Slow" in row 0 shows as "Slow (Guide (times sidereal))".
        const std::string name = i < static_cast<int>(context.rateNames.size()) && !context.rateNames[i].empty()
                                     ? context.rateNames[i] + " (" + rate.label + ")"
                                     : rate.label;
        // The guide step matches the rounding to tenths in parseSetupForm; the other rates are not
        // rounded there.
        const char* step = i == 0 ? "0.1" : "1";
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
    // An unknown site shows as blank fields rather than 0, and blanks posted back leave the site
    // as it was.
    page += "<div><label for=\"latitude\">Latitude (degrees, north positive)</label><input type=\"text\" "
            "name=\"latitude\" id=\"latitude\" value=\"" +
            (site.known ? number(site.latitude) : std::string()) + "\"></div>";
    page += "<div><label for=\"longitude\">Longitude (degrees, east positive)</label><input type=\"text\" "
            "name=\"longitude\" id=\"longitude\" value=\"" +
            (site.known ? number(site.longitudeEast) : std::string()) + "\"></div>";
    page += "<div><label for=\"elevation\">Elevation (m)</label><input type=\"text\" name=\"elevation\" "
            "id=\"elevation\" value=\"" +
            (site.elevationKnown ? number(site.elevation) : std::string()) + "\"></div></fieldset>\n";

    page += "<p><button type=\"submit\" name=\"action\" value=\"save\" id=\"save\">Apply and save</button></p>\n";
    page += "</form></body></html>\n";
    return page;
}

// site is both input and output: only the parts given on the form are overwritten. On false,
// change and site may already hold part of the form, so the caller should discard both.
bool parseSetupForm(const std::vector<std::pair<std::string, std::string>>& form, const MountSettings& current,
                    SettingsChange& change, Site& site, std::string& strProblem)
{
    change = SettingsChange();
    MountSettings& values = change.values;
    // Starting from a full copy lets each absent field keep its current value, and clears all
    // change flags first.
    values = current;

    if (const std::string* meridian = field(form, "meridian")) {
        // Exactly one character from 0 to 3 is accepted, so "" and "12" are both refused; "2"
        // becomes mode 2.
        if (meridian->size() != 1 || (*meridian)[0] < '0' || (*meridian)[0] > '3') {
            strProblem = "Meridian: choose one of the four behaviours";
            return false;
        }
        values.meridianMode = (*meridian)[0] - '0';
    }
    // Pointers into values let readNumber write each limit in place.
    double* limits[3] = {&values.hoursEast, &values.hoursWest, &values.flipHour};
    for (int i = 0; i < 3; i++) {
        if (!readNumber(form, LIMIT_FIELDS[i].key, LIMIT_FIELDS[i].label, *limits[i], strProblem))
            return false;
        // An empty text means the value is allowed. The check also runs on a limit that was not
        // posted, so a current value out of range fails the parse too.
        strProblem = checkValue(LIMIT_FIELDS[i].range, *limits[i]);
        if (!strProblem.empty())
            return false;
    }
    for (int i = 0; i < 4; i++) {
        const RateField& rate = RATE_FIELDS[i];
        for (int axis = 0; axis < 2; axis++) {
            const std::string name = std::string(rate.key) + (axis == 0 ? "_ra" : "_dec");
            const std::string label = std::string(rate.key) + " rate " + (axis == 0 ? "RA" : "Dec");
            if (!readNumber(form, name, label, values.rates[i][axis], strProblem))
                return false;
            strProblem = checkValue(rate.range, values.rates[i][axis], label);
            if (!strProblem.empty())
                return false;
            // Guide rates are kept to tenths. The range check above sees the number as typed,
            // while the comparison below sees the rounded one: 0.54 becomes 0.5 and is no change
            // against a current 0.5.
            if (i == 0)
                values.rates[i][axis] = std::round(values.rates[i][axis] * 10.0) / 10.0;
            // The tolerance absorbs the digits lost in printing: 4/3 comes back as 1.333333333,
            // off by about 3e-10, and does not count as changed. Either axis marks the whole pair.
            if (std::fabs(values.rates[i][axis] - current.rates[i][axis]) > 1e-9)
                change.ratePairChanged[i] = true;
        }
    }
    // Unchecked boxes send nothing: the hidden marker says the boxes were on the form.
    if (field(form, "switches")) {
        // Presence alone means checked; the posted value is not read.
        values.syncTime = field(form, "sync_time") != nullptr;
        values.syncLocation = field(form, "sync_location") != nullptr;
    }
    if (const std::string* port = field(form, "port")) {
        strProblem = checkPortName(*port);
        if (!strProblem.empty())
            return false;
        values.port = *port;
    }

    const std::string* lat = field(form, "latitude");
    const std::string* lon = field(form, "longitude");
    // Both fields must be on the form and at least one filled in. Two blanks mean no change, so a
    // known site cannot be erased this way.
    if (lat && lon && !(lat->empty() && lon->empty())) {
        // Parsed into locals first, so a bad longitude cannot leave site with a new latitude and
        // an old longitude.
        double latitude = 0.0;
        double longitude = 0.0;
        if (lat->empty() || lon->empty()) {
            strProblem = "Site: give both latitude and longitude, or neither";
            return false;
        }
        if (!readNumber(form, "latitude", "latitude", latitude, strProblem) ||
            !readNumber(form, "longitude", "longitude", longitude, strProblem))
            return false;
        strProblem = checkValue(Value::Latitude, latitude);
        if (strProblem.empty())
            strProblem = checkValue(Value::LongitudeAlpaca, longitude);
        if (!strProblem.empty())
            return false;
        site.known = true;
        site.latitude = latitude;
        site.longitudeEast = longitude;
    }
    if (const std::string* elevation = field(form, "elevation")) {
        if (!elevation->empty()) {
            double metres = 0.0;
            if (!readNumber(form, "elevation", "elevation", metres, strProblem))
                return false;
            // Both bounds themselves are allowed. The message spells them out as text, so it has
            // to change together with the constants.
            if (metres < ELEVATION_MIN || metres > ELEVATION_MAX) {
                strProblem = "elevation " + number(metres) + " is outside -300 to 10000 m";
                return false;
            }
            site.elevationKnown = true;
            site.elevation = metres;
        }
    }

    const std::string* action = field(form, "action");
    // A form posted without a button's action counts as "save".
    const std::string chosen = action ? *action : "save";
    // Setting the park position adds to the change: the other fields posted with it are already in
    // values.
    if (chosen == "set_park") {
        change.setPark = true;
    } else if (chosen != "save") {
        bool known = false;
        for (int i = 0; i < 4; i++) {
            // Rebuilds the button values from the table, so "set_centre" matches row 1 and marks
            // ratePairChanged[1].
            if (chosen == std::string("set_") + RATE_FIELDS[i].key) {
                known = true;
                // "Set" sends the pair even when it reads as before.
                change.ratePairChanged[i] = true;
            }
        }
        if (!known) {
            strProblem = "unknown action \"" + chosen.substr(0, 40) + "\"";
            return false;
        }
    }
    strProblem.clear();
    return true;
}

} // namespace tarvion::alpaca
