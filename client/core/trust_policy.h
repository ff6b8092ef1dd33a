// What the client trusts and over what: rules shared by the panel client and the telemetry uploader.
#pragma once

#include <QString>
#include <QUrl>

namespace kiv {

// A build without the release option.
bool isDevelopmentBuild();
// The embedded CA is the development CA; such a build's version carries "-dev-ca".
bool embedsDevelopmentCa();
// The diagnostics report's line for a build that embeds the development CA; empty otherwise.
QString developmentCaNote();

// Panel and telemetry requests carry the account token and the configuration, so plain HTTP is
// refused; only a development build may use it, and only towards a loopback address literal.
bool isRefusedPlainHttp(const QUrl& url, bool developmentBuild = isDevelopmentBuild());
// Throws KivError (plain) with plainHttpRefusedMessage() when isRefusedPlainHttp.
void requireSecurePanelUrl(const QUrl& url, bool developmentBuild = isDevelopmentBuild());
QString plainHttpRefusedMessage();

}  // namespace kiv
