#pragma once

#include <QString>

namespace kiv {

// Reads a scenario file (a JSON list of steps or {"id", "steps"}) and submits it to the
// automation harness. False, with the reason on the console, when the file is unusable.
bool submitScenarioFile(const QString& path);

}  // namespace kiv
