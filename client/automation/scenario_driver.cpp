/*
 * Turns a scenario file into one request for the shared automation harness: an id, the steps and
 * an absolute output folder. True means the request was handed over, not that its steps ran.
 */
#include "automation/scenario_driver.h"
#include "automation_build.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include "automation/automation_harness.h"
#include "core/json.h"
#include "state/vpn_state.h"  // completes the harness's QPointer<VpnState>

namespace kiv {

bool submitScenarioFile(const QString& path, const QString& outputDir) {
#if !KIV_AUTOMATION
  // A release build runs with administrator rights: no script may drive it.
  Q_UNUSED(outputDir)
  qCritical().noquote() << "this build has no automation; cannot run" << path;
  return false;
#else
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    qCritical().noquote() << "cannot read scenario" << path;
    return false;
  }
  const auto doc = parseJson(f.readAll());
  Json steps;
  QString id = QStringLiteral("scenario");
  // A bare list keeps the id "scenario", so two such files share it; the object form can supply
  // its own.
  if (doc && doc->is_array()) {
    steps = *doc;
  } else if (doc && doc->is_object() && doc->contains("steps") && (*doc)["steps"].is_array()) {
    steps = (*doc)["steps"];
    id = jsonString(*doc, "id", id);
  } else {
    qCritical().noquote() << "scenario is not a JSON list of steps:" << path;
    return false;
  }
  // Made absolute here, so a later change of working directory cannot move the output.
  AutomationHarness::instance().submit(
      {id, steps, outputDir.isEmpty() ? QFileInfo(path).absolutePath() : QFileInfo(outputDir).absoluteFilePath()});
  return true;
#endif
}

}  // namespace kiv
