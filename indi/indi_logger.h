#pragma once

#include <functional>
#include <utility>

#include "loggerinterface.h"

namespace tarvion {

// The plug-in's host log, handed line by line to the INDI logger.
class IndiLogger : public LoggerInterface
{
public:
    using Sink = std::function<void(const char*)>;
    explicit IndiLogger(Sink sinkIn) : sink(std::move(sinkIn)) {}
    int out(const char* pszLine) override
    {
        if (sink)
            sink(pszLine ? pszLine : "");
        return 0;
    }

private:
    Sink sink;
};

} // namespace tarvion
