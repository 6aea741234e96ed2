#pragma once

#include <QString>

// Values fixed when a loader executable is configured (CMake: tolvar_add_loader or
// tolvar_target_build_settings). The libraries only declare them, so one build can hold loaders
// pointed at different services.
namespace BuildSettings {
// Scheme and host (optional port) of the update service, without a trailing path.
QString updateBaseUrl();
// The text of the launcher window's web-address label.
QString vendorWebAddress();
} // namespace BuildSettings
