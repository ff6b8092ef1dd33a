#include <QGuiApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "core/paths.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  QTemporaryDir profile;  // the process-wide store (the screen language's choice) is never the user's
  kiv::paths::setProfileRoot(profile.path());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
