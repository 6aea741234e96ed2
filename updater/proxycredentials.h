#pragma once

class QAuthenticator;
class QNetworkAccessManager;
class QNetworkProxy;
class QWidget;

// Credentials for a proxy that answers 407. Every network manager of the loader (those the
// checkers share and one per download window) is asked on its own, so what the user typed once
// is kept for the run and offered to the others before anyone is asked again.
namespace ProxyCredentials {

// Fills `authenticator` for `proxy`: from what was typed earlier in this run when it has
// nothing yet, else through the credentials dialog (with `parent`). Cancel leaves it as it is,
// which ends the request with a proxy authentication error.
void answer(QWidget *parent, const QNetworkProxy &proxy, QAuthenticator *authenticator);

// Makes `manager` take the system's proxy and answer a 407 through answer(), without a parent
// window: the update checks' managers.
void askFor(QNetworkAccessManager *manager);

} // namespace ProxyCredentials
