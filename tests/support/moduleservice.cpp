#include "moduleservice.h"

#include <QJsonDocument>
#include <QTcpSocket>

ModuleService::ModuleService(QObject *parent)
    : QObject(parent)
{
    server.route("/softver/index.php", [this](const TestHttpServer::Request &request,
                                              QTcpSocket *socket) {
        const QString key = request.query.queryItemValue("lib");
        const auto module = modules.constFind(key);
        if (module == modules.constEnd()) {
            TestHttpServer::respond(socket, 404, "unknown module\n");
            return;
        }
        QJsonObject platform{{"latest-version", module->version}};
        if (!module->fileName.isEmpty())
            platform.insert("download-url", server.url("/packages/" + module->fileName).toString());
        const QJsonObject appcast{{"updates", QJsonObject{{"windows", platform}}}};
        TestHttpServer::respond(socket, 200, QJsonDocument(appcast).toJson(),
                                {{"Content-Type", "application/json"}});
    });
}

void ModuleService::publish(const QString &key, const QString &version,
                            const QList<TestZipEntry> &entries, const QString &fileName)
{
    publishRaw(key, version, makeTestZip(entries),
               fileName.isEmpty() ? QStringLiteral("%1-%2.zip").arg(key, version) : fileName);
}

void ModuleService::publishRaw(const QString &key, const QString &version,
                               const QByteArray &package, const QString &fileName)
{
    modules.insert(key, {version, fileName, package});
    server.route("/packages/" + fileName,
                 [package](const TestHttpServer::Request &, QTcpSocket *socket) {
                     TestHttpServer::respond(socket, 200, package,
                                             {{"Content-Type", "application/octet-stream"}});
                 });
}

void ModuleService::publishVersionOnly(const QString &key, const QString &version)
{
    modules.insert(key, {version, QString(), QByteArray()});
}

int ModuleService::appcastRequests(const QString &key) const
{
    int count = 0;
    for (const TestHttpServer::Request &request : server.requests()) {
        if (request.path == "/softver/index.php" && request.query.queryItemValue("lib") == key)
            ++count;
    }
    return count;
}

int ModuleService::packageRequests(const QString &key) const
{
    const auto module = modules.constFind(key);
    return module == modules.constEnd() ? 0 : server.requestCount("/packages/" + module->fileName);
}
