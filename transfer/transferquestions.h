#pragma once

class QAuthenticator;
class QNetworkProxy;
class QUrl;

// What a transfer may have to ask its user while it runs. The transfer shows no window: its
// owner answers, with dialogs or without. Each call may run a nested event loop; the transfer
// stays safe if it ends meanwhile, and then drops the answer.
class TransferQuestions
{
public:
    // The server at `location` asks for a login. `authenticator` holds what was offered last;
    // filling it offers those credentials, leaving it as it is gives up (the transfer then
    // fails with an authentication error).
    virtual void askServerLogin(const QUrl &location, QAuthenticator *authenticator) = 0;
    // The same for the proxy the request goes through.
    virtual void askProxyLogin(const QNetworkProxy &proxy, QAuthenticator *authenticator) = 0;

protected:
    ~TransferQuestions() = default;
};
