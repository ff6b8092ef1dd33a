// A profile folder of its own, made the process's profile: the client's paths and its shared
// preferences follow it while it lives (the shared preferences are dropped again when it goes,
// so that no later test writes into a removed folder).
#pragma once

#include <QTemporaryDir>

#include "core/paths.h"
#include "core/preferences.h"

namespace kiv::test {

class TempProfile : public QTemporaryDir {
 public:
  TempProfile() {
    paths::setProfileRoot(path());
    Preferences::resetInstance();
  }
  ~TempProfile() { Preferences::resetInstance(); }
};

}  // namespace kiv::test
