#pragma once

#include <QString>

// Why the network layer's inactivity time-out ended a request after `timeoutMs`, for the check
// and the transfer alike. Before the answer's header is complete the network layer reports no
// byte of it: a silent server and one sending header lines without end look alike, so that
// reason names both.
QString inactivityReason(bool headerComplete, int timeoutMs);
