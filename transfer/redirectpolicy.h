#pragma once

#include <QString>
#include <QUrl>

class QNetworkRequest;

// How every request of the loader follows redirects, the check's and the package's alike. The
// network layer follows them itself, never from https down to http and at most
// MAXIMUM_REDIRECTS in a row; a target it hands back instead is followed by hand no less
// carefully, and only so often.
namespace RedirectPolicy {

constexpr int MAXIMUM_REDIRECTS = 10;

// Puts the policy on a request before it is sent.
void apply(QNetworkRequest &request);

// Where a redirect handed back by the network layer leads: `target` resolved against the
// address that answered (not the one first asked), or an invalid address with the reason in
// `refusal` when it must not be followed: a step down from https, a scheme other than http(s),
// or `followedSoFar` already at the bound.
QUrl follow(const QUrl &answered, const QUrl &target, int followedSoFar, QString *refusal);

} // namespace RedirectPolicy
