#include "moduleservice.h"

#include "loaderfixture.h"
#include "packagesigning.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>

namespace {
// Not owned: listen() sets it and the destructor clears it, so it does not outlive the service it
// points to.
const ModuleService *currentService = nullptr;
} // namespace

ModuleService::ModuleService(QObject *parent)
    : QObject(parent)
{
    server.route("/softver/index.php",
                 [this](const TestHttpServer::Request &request, QTcpSocket *socket) {
                     const QString key = request.query.queryItemValue("lib");
                     // A custom handler comes before the ordering, so a key that has one is
                     // neither held nor counted in answeredInOrder.
                     if (const auto handler = appcastHandlers.constFind(key);
                         handler != appcastHandlers.cend()) {
                         (*handler)(request, socket);
                         return;
                     }
                     // An unlisted key has index -1 and a listed one already answered lies below
                     // the counter, so both go straight to answerCheck(). With the order a, b, c,
                     // an early b (1 >= 0) is held; when a arrives, both are answered and the
                     // counter stops at 2, waiting for c.
                     if (answerOrder.indexOf(key) >= answeredInOrder) {
                         heldChecks.insert(key, socket);
                         answerHeldChecks();
                         return;
                     }
                     answerCheck(key, socket);
                 });
}

void ModuleService::answerChecksInOrder(const QStringList &keys)
{
    answerOrder = keys;
    answeredInOrder = 0;
}

void ModuleService::answerHeldChecks()
{
    while (answeredInOrder < answerOrder.size()) {
        const QString next = answerOrder.at(answeredInOrder);
        if (!heldChecks.contains(next))
            return;
        const QPointer<QTcpSocket> socket = heldChecks.take(next);
        ++answeredInOrder;
        // A check given up by the loader meanwhile counts as answered.
        if (socket)
            answerCheck(next, socket);
    }
}

void ModuleService::answerCheck(const QString &key, QTcpSocket *socket)
{
    // The addresses are put together per request because the port is known only once the server
    // listens. Optional members are left out when empty rather than sent as empty strings.
    const auto module = modules.constFind(key);
    if (module == modules.constEnd()) {
        TestHttpServer::respond(socket, 404, "unknown module\n");
        return;
    }
    QJsonObject platform{{"latest-version", module->version}};
    if (!module->fileName.isEmpty())
        platform.insert("download-url", server.url("/packages/" + module->fileName).toString());
    if (!module->signature.isEmpty())
        platform.insert("signature", module->signature);
    QJsonArray deltas;
    for (const Delta &delta : module->deltas) {
        QJsonObject member{{"from", delta.from},
                           {"download-url", server.url("/packages/" + delta.fileName).toString()},
                           {"size", double(delta.size)}};
        if (!delta.signature.isEmpty())
            member.insert("signature", delta.signature);
        deltas.append(member);
    }
    if (!deltas.isEmpty())
        platform.insert("deltas", deltas);
    const QJsonObject appcast{{"updates", QJsonObject{{"windows", platform}}}};
    TestHttpServer::respond(socket, 200, QJsonDocument(appcast).toJson(),
                            {{"Content-Type", "application/json"}});
}

void ModuleService::publishStandardModules(const TestZipEntry &launcher)
{
    publishVersionOnly("loader", "1.0.7");
    publish("winx64", "1.2",
            {launcher.name.isEmpty() ? recordingLauncherEntry() : launcher,
             {"winx64/ic_launcher.png", "not really a png"}});
    publish("jetrt", "2.0",
            {{"jetrt/libXAWT15008144.dll", "runtime"}, {"jetrt/lib/rt.txt", "classes"}});
    publishVersionOnly("core", "2.0");
    // Each key yields a one-file package: "fonts" becomes fonts-1.0.zip with fonts/data.txt
    // holding the text "fonts".
    for (const QString key : {"fonts", "sound", "copys", "ui", "svg"})
        publish(key, "1.0", {{key + "/data.txt", key.toUtf8()}});
}

QString ModuleService::standardLedgerAfterFirstStart()
{
    // Written out by hand, so a module, version or order changed in publishStandardModules() has
    // to be changed here too.
    return "loader,1.0.7\nwinx64,1.2\njetrt,2.0\ncore,2.0\nfonts,1.0\nsound,1.0\ncopys,1.0\n"
           "ui,1.0\nsvg,1.0\n";
}

QString ModuleService::installedLedger()
{
    return "loader,1.0.7\nwinx64,1.0\njetrt,1.0\ncore,1.0\nfonts,1.0\nsound,1.0\ncopys,1.0\n"
           "ui,1.0\nsvg,1.0\n";
}

void ModuleService::publishInstalledVersions()
{
    publishVersionOnly("loader", "1.0.7");
    for (const QString &key : MODULE_FOLDERS)
        publishVersionOnly(key, "1.0");
}

ModuleService::~ModuleService()
{
    // Another service may have listened since, and its registration must survive the end of this
    // one.
    if (currentService == this)
        currentService = nullptr;
}

bool ModuleService::listen()
{
    if (!server.listen())
        return false;
    // Registered only after the server listens, so current() does not hand out an address without
    // a port.
    currentService = this;
    return true;
}

QString ModuleService::baseUrl() const
{
    return server.url(QString()).toString(QUrl::StripTrailingSlash);
}

QString ModuleService::current()
{
    return currentService ? currentService->baseUrl() : QString();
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
    // The signature is made once, here, over the bytes as published; later changes to the package
    // do not renew it.
    const QString signature =
        signingKey.isEmpty() ? QString() : PackageSigning::sign(signingKey, key, version, package);
    // Inserting replaces the whole entry, so publishing a key again also drops its deltas and any
    // signature set by hand. The reference points into the hash and must not be kept past the next
    // change to it.
    const Module &module = *modules.insert(key, {version, fileName, package, signature});
    servePackage(module);
}

void ModuleService::servePackage(const Module &module)
{
    // The handler captures its own copy of the bytes, so it does not depend on the table entry
    // staying in place. In return, a change to the stored package is served only after another
    // call of this method.
    const QByteArray bytes = module.package;
    server.route("/packages/" + module.fileName, [bytes](const TestHttpServer::Request &,
                                                         QTcpSocket *socket) {
        TestHttpServer::respond(socket, 200, bytes, {{"Content-Type", "application/octet-stream"}});
    });
}

void ModuleService::setSignature(const QString &key, const QString &signature)
{
    // Call this after publishing: operator[] creates an entry with an empty version for an unknown
    // key, and a later publish overwrites the signature.
    modules[key].signature = signature;
}

void ModuleService::tamperWithPackage(const QString &key)
{
    Module &module = modules[key];
    module.package[module.package.size() / 2] ^= 0x01;
    servePackage(module);
}

void ModuleService::answerAppcast(const QString &key, TestHttpServer::Handler handler)
{
    if (handler)
        appcastHandlers.insert(key, std::move(handler));
    else
        appcastHandlers.remove(key);
}

void ModuleService::publishVersionOnly(const QString &key, const QString &version)
{
    modules.insert(key, {version, QString(), QByteArray(), QString()});
}

void ModuleService::publishDelta(const QString &key, const QString &from, const QByteArray &delta,
                                 const QString &fileName)
{
    // The signature covers the version stored here, so the target version has to be published
    // before its delta.
    Module &module = modules[key];
    const QString signature =
        signingKey.isEmpty()
            ? QString()
            : PackageSigning::signDelta(signingKey, key, from, module.version, delta);
    module.deltas.append({from, fileName, delta.size(), signature});
    server.route("/packages/" + fileName, [delta](const TestHttpServer::Request &,
                                                  QTcpSocket *socket) {
        TestHttpServer::respond(socket, 200, delta, {{"Content-Type", "application/octet-stream"}});
    });
}

void ModuleService::setDeltaSignature(const QString &key, const QString &from,
                                      const QString &signature)
{
    for (Delta &delta : modules[key].deltas) {
        if (delta.from == from)
            delta.signature = signature;
    }
}

int ModuleService::deltaRequests(const QString &key, const QString &from) const
{
    for (const Delta &delta : modules.value(key).deltas) {
        if (delta.from == from)
            return server.requestCount("/packages/" + delta.fileName);
    }
    return 0;
}

int ModuleService::appcastRequests(const QString &key) const
{
    // Counts requests as they were received, so checks still held or answered by a custom handler
    // are included.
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
