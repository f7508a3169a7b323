// INDI's configuration file, saved whole or not at all, one property at a time.

#include "indi_config.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <indidriver.h>
#include <lilxml.h>

#include "filereplace.h"
#include "tarvion_telescope.h"

namespace tarvion {

std::string indiConfigDir()
{
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.indi";
}

// INDI's configuration file of the device, where INDI's own functions look for it.
std::string configFile(const char* device)
{
    const char* file = std::getenv("INDICONFIG");
    if (file && *file)
        return file;
    return indiConfigDir() + "/" + device + "_config.xml";
}

// The properties of a configuration's text; false when it is none.
bool parseConfig(const std::string& xml, std::vector<ConfigElement>& elements)
{
    elements.clear();
    if (xml.empty())
        return false;
    std::string copy = xml;
    FILE* in = fmemopen(&copy[0], copy.size(), "r");
    if (!in)
        return false;
    char errmsg[MAXRBUF] = {0};
    LilXML* parser = newLilXML();
    XMLEle* root = readXMLFile(in, parser, errmsg);
    fclose(in);
    delLilXML(parser);
    if (!root)
        return false;
    bool ok = !strcmp(tagXMLEle(root), "INDIDriver");
    for (XMLEle* element = nextXMLEle(root, 1); ok && element; element = nextXMLEle(root, 0)) {
        char* text = nullptr;
        size_t size = 0;
        FILE* out = open_memstream(&text, &size);
        if (!out) {
            ok = false;
            break;
        }
        prXMLEle(out, element, 0);
        fclose(out);
        const char* name = findXMLAttValu(element, "name");
        elements.push_back({name ? name : "", std::string(text, size)});
        free(text);
    }
    delXMLEle(root);
    return ok;
}

bool TarvionTelescope::saveConfig(bool silent, const char* property)
{
    const std::string path = configFile(getDeviceName());
    std::string failure;
    // What the driver holds now, as INDI writes it.
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (!out) {
        LOGF_ERROR("INDI's configuration not saved to %s: %s. The file there is as it was.", path.c_str(),
                   std::strerror(errno));
        return false;
    }
    fputs("<INDIDriver>\n", out);
    saveConfigItems(out);
    fputs("</INDIDriver>\n", out);
    fclose(out);
    const std::string held(text, size);
    free(text);
    std::vector<ConfigElement> now;
    parseConfig(held, now);

    std::ifstream in(path, std::ios::binary);
    const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<ConfigElement> before;
    const bool haveBefore = parseConfig(stored, before);

    // A property's save changes that property only, as INDI's own does; the rest stays as stored.
    std::vector<ConfigElement> elements = property && haveBefore ? before : now;
    const auto named = [](std::vector<ConfigElement>& list, const std::string& name) {
        return std::find_if(list.begin(), list.end(), [&](const ConfigElement& e) { return e.name == name; });
    };
    if (property && haveBefore) {
        const auto fresh = named(now, property);
        const auto old = named(elements, property);
        if (fresh != now.end() && old != elements.end())
            *old = *fresh;
        else if (fresh != now.end())
            elements.push_back(*fresh);
    }
    // Until a site is known INDI holds a placeholder, which the next start would take for the site.
    if (!siteKnown) {
        const auto placeholder = named(elements, LocationNP.name);
        if (placeholder != elements.end())
            elements.erase(placeholder);
        const auto storedSite = haveBefore ? named(before, LocationNP.name) : before.end();
        if (storedSite != before.end())
            elements.push_back(*storedSite);
    }

    // INDI's telescope data starts below its own ranges; saved so, loading it back is refused with an error.
    bool unset = false;
    for (const INumber& number : ScopeParametersN)
        unset = unset || number.value < number.min;
    const auto scope = unset ? named(elements, ScopeParametersNP.name) : elements.end();
    if (scope != elements.end())
        elements.erase(scope);

    std::string file = "<INDIDriver>\n";
    for (const ConfigElement& element : elements)
        file += element.text;
    file += "</INDIDriver>\n";
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (!replaceFileWhole(path, file, failure)) {
        LOGF_ERROR("INDI's configuration not saved to %s: %s.", path.c_str(), failure.c_str());
        return false;
    }
    if (!silent)
        LOGF_INFO("Configuration saved to %s.", path.c_str());
    // INDI's "Default" button goes back to the first configuration ever saved.
    IUSaveDefaultConfig(nullptr, nullptr, getDeviceName());
    return true;
}

bool TarvionTelescope::saveConfigItems(FILE* fp)
{
    INDI::Telescope::saveConfigItems(fp);
    IUSaveConfigText(fp, &PortTP);
    IUSaveConfigSwitch(fp, &MeridianSP);
    IUSaveConfigNumber(fp, &LimitsNP);
    for (auto& rate : RateNP)
        IUSaveConfigNumber(fp, &rate);
    IUSaveConfigSwitch(fp, &StartupSP);
    return true;
}

} // namespace tarvion
