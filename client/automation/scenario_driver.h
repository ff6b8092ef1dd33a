#pragma once

#include <QString>

namespace kiv {

// Reads a scenario file (a JSON list of steps or {"id", "steps"}) and submits it to the
// automation harness. Its screenshots and clipboard files go under `outputDir`, or the file's own
// folder when empty. False, with the reason on the console, when the file is unusable or the
// build leaves the automation out.
bool submitScenarioFile(const QString& path, const QString& outputDir = {});

}  // namespace kiv
