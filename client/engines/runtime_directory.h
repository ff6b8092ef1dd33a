#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "core/log.h"
#include "engine_config/engine_members.h"

namespace kiv {

// Replaces `path` with `bytes` in one step and makes it owner-only: the configurations carry the
// Clash secret and server credentials. Throws KivError.
void writePrivateTextFile(const QString& path, const QByteArray& bytes);
// The same for an engine's staged configuration, rebuilt at every start: not flushed to disk.
void writeStagedFile(const QString& path, const QByteArray& bytes);
// A staged engine configuration, checked first against the engine's table (nothing it does not
// name, every listener on loopback): what reaches the elevated engine is checked where it is written.
void writeStagedEngineConfig(const QString& path, const QByteArray& bytes, EngineFormat engine);

// The per-user folder the engines run in: their configurations, the shared-defaults store and the
// data files staged there from the bundle.
class RuntimeDirectory {
 public:
  // An empty `directory` is the profile's runtime directory, looked up at each use.
  RuntimeDirectory(QString directory, QString applicationDirectory, ComponentLog log);

  QString path() const;
  // The folder, created owner-only when missing; throws KivError when it cannot be.
  QString ensure() const;
  QString singboxConfigPath() const;
  QString defaultsFile() const;

  // The bundled sing-box rule sets the configuration reads; a failure is reported, never thrown.
  void stageRuleSets();
  // geoip.dat and geosite.dat for xray in the folder's `dat` folder, which it returns; a missing
  // one is left out. Throws KivError when one cannot be copied.
  QString stageXrayGeodata();
  // The bundled data the engines could not use, missing or malformed: rule-set tags and xray geo
  // references (as `EngineSettings::unavailableData` names them).
  QStringList unavailableData() const;

  // Deletes the defaults store and the engines' configurations; throws KivError for one that stays.
  void removeRuntimeFiles() const;

 private:
  QString directory_;
  QString applicationDirectory_;
  ComponentLog log_;
};

}  // namespace kiv
