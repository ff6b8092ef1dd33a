// The log lines of a configuration step, kept and passed on as they come (internal).
#pragma once

#include <string>
#include <vector>

#include "engine_config/engine_config.h"

namespace kiv::cfg {

// Collects log lines and forwards them at once to the caller's sink.
class LogLines {
public:
    LogLines(std::vector<std::string>& lines, const ConfigLog& sink) : lines_(lines), sink_(sink) {}
    void operator()(std::string line) {
        if (sink_) sink_(line);
        lines_.push_back(std::move(line));
    }
    // Passes on lines a helper wrote into `scratch`.
    void drain(std::vector<std::string>& scratch) {
        for (auto& line : scratch) (*this)(std::move(line));
        scratch.clear();
    }

private:
    std::vector<std::string>& lines_;
    const ConfigLog& sink_;
};

}  // namespace kiv::cfg
