#pragma once

#include <QByteArray>
#include <QString>

// Values fixed when a loader executable is configured (CMake: tolvar_add_loader or
// tolvar_target_build_settings). The libraries only declare them, so one build can hold loaders
// pointed at different services.
namespace BuildSettings {
// Scheme and host (optional port) of the update service, without a trailing path. Loaders
// built for tests and the demo may take it from their environment (BASE_URL_VARIABLE).
QString updateBaseUrl();
// The text of the launcher window's web-address label.
QString vendorWebAddress();
// Base64 of the vendor's Ed25519 public key; empty when packages are installed unchecked.
QByteArray packagePublicKey();
} // namespace BuildSettings
