#pragma once

#include <QString>

namespace kiv {

// The application as screen readers name it: the product's name ("Kiv B2B"), not the program's
// file name that Qt gives by default (the program's name also places the profile, so it stays).
void installAccessibleApplicationName(const QString& name);

}  // namespace kiv
