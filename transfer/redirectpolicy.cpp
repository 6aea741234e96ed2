#include "redirectpolicy.h"

#include <QNetworkRequest>

namespace RedirectPolicy {

void apply(QNetworkRequest &request)
{
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(MAXIMUM_REDIRECTS);
}

QUrl follow(const QUrl &answered, const QUrl &target, int followedSoFar, QString *refusal)
{
    const QUrl to = answered.resolved(target);
    const QString scheme = to.scheme();
    const bool webScheme = scheme == QLatin1String("http") || scheme == QLatin1String("https");
    const bool downgrade =
        answered.scheme() == QLatin1String("https") && scheme != QLatin1String("https");
    QString why;
    if (followedSoFar >= MAXIMUM_REDIRECTS)
        why = QStringLiteral("too many redirects");
    else if (downgrade)
        why = QStringLiteral("redirect from https to %1").arg(scheme);
    else if (!webScheme)
        why = QStringLiteral("redirect to a scheme other than http(s): %1").arg(scheme);
    if (why.isEmpty())
        return to;
    if (refusal)
        *refusal = why;
    return QUrl();
}

} // namespace RedirectPolicy
