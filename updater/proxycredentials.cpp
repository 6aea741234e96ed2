#include "proxycredentials.h"

#include "authenticatedialog.h"
#include "logcategories.h"

#include <QAuthenticator>
#include <QDebug>
#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QPair>

namespace ProxyCredentials {

namespace {

using Credentials = QPair<QString, QString>;

QHash<QString, Credentials> &typed()
{
    static QHash<QString, Credentials> credentials;
    return credentials;
}

QString keyOf(const QNetworkProxy &proxy)
{
    return proxy.hostName() + QLatin1Char(':') + QString::number(proxy.port());
}

} // namespace

void answer(QWidget *parent, const QNetworkProxy &proxy, QAuthenticator *authenticator)
{
    const QString key = keyOf(proxy);
    const auto known = typed().constFind(key);
    // An authenticator that already holds these was refused with them: ask.
    if (known != typed().cend() && authenticator->user().isEmpty()) {
        authenticator->setUser(known->first);
        authenticator->setPassword(known->second);
        return;
    }
    qCDebug(lcTransfer) << "代理要求登录" << key;
    AuthenticateDialog dialog(parent);
    dialog.setUserName(authenticator->user().isEmpty() ? proxy.user() : authenticator->user());
    dialog.setPassword(authenticator->password());
    if (dialog.exec() != QDialog::Accepted) {
        qCWarning(lcTransfer) << "代理登录已取消" << key;
        return;
    }
    authenticator->setUser(dialog.userName());
    authenticator->setPassword(dialog.password());
    typed().insert(key, {dialog.userName(), dialog.password()});
}

void askFor(QNetworkAccessManager *manager)
{
    QNetworkProxyFactory::setUseSystemConfiguration(true);
    QObject::connect(manager, &QNetworkAccessManager::proxyAuthenticationRequired, manager,
                     [](const QNetworkProxy &proxy, QAuthenticator *authenticator) {
                         answer(nullptr, proxy, authenticator);
                     });
}

} // namespace ProxyCredentials
