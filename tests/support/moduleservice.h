#pragma once

#include "testhttpserver.h"
#include "testzip.h"

#include <QHash>
#include <QJsonObject>
#include <QPointer>
#include <QString>
#include <QStringList>

// An update service for whole-run tests: answers "/softver/index.php?lib=KEY" with an appcast
// for each published module and serves the packages under "/packages/".
class ModuleService : public QObject
{
    Q_OBJECT
public:
    explicit ModuleService(QObject *parent = nullptr);
    ~ModuleService() override;

    // Listens on a free loopback port. From then on, until it is destroyed or another service
    // listens, the loaders the fixture starts ask this one (see startLoaderProcess).
    bool listen();
    quint16 port() const { return server.port(); }
    // "http://127.0.0.1:<port>": what a loader's base address is to be.
    QString baseUrl() const;
    // The base address of the service that listened last and still exists; empty when none.
    static QString current();
    TestHttpServer &http() { return server; }

    // Publishes `key` at `version` with a package built from `entries`; `fileName` is the last
    // piece of the download address (its suffix decides how the loader installs it).
    void publish(const QString &key, const QString &version, const QList<TestZipEntry> &entries,
                 const QString &fileName = {});
    void publishRaw(const QString &key, const QString &version, const QByteArray &package,
                    const QString &fileName);
    // The nine modules as a first start fetches them: every package a folder and a file or
    // two ("winx64" with the recording launcher, loaderfixture.h, or `launcher` instead);
    // "loader" and "core" name no package because the loader never forces them.
    void publishStandardModules(const TestZipEntry &launcher = {});
    // The ledger a first start against publishStandardModules() leaves.
    static QString standardLedgerAfterFirstStart();

    // The ledger of a user who has every module at 1.0 (the loader at its own version), and
    // the appcasts that offer exactly those versions and name no package.
    static QString installedLedger();
    void publishInstalledVersions();

    // An appcast that names no package at all.
    void publishVersionOnly(const QString &key, const QString &version);
    // `key`'s appcast request is answered by `handler` instead (a hostile or broken service);
    // its package, if published, is still served. An empty handler restores the published answer.
    void answerAppcast(const QString &key, TestHttpServer::Handler handler);

    // Packages published from now on are signed with the test key `keyName` (see
    // packagesigning.h) for their module and version, and their appcasts carry the signature.
    void signWith(const QString &keyName) { signingKey = keyName; }
    QByteArray package(const QString &key) const { return modules.value(key).package; }
    // Replaces the signature in `key`'s appcast; an empty one leaves the member out.
    void setSignature(const QString &key, const QString &signature);
    // Changes one byte of the package served for `key`, as an attacker on the way might; the
    // appcast keeps the signature of the package as published.
    void tamperWithPackage(const QString &key);

    // The checks of these modules are answered in this order only: each one is held until all
    // those before it in the list have been answered. Modules not listed are answered at once.
    void answerChecksInOrder(const QStringList &keys);
    // Offers `delta`, which turns `key`'s version `from` into its published version, in the
    // appcast's "deltas" (signed like the packages); served under "/packages/" + `fileName`.
    void publishDelta(const QString &key, const QString &from, const QByteArray &delta,
                      const QString &fileName);
    // Replaces the signature of `key`'s delta from `from`.
    void setDeltaSignature(const QString &key, const QString &from, const QString &signature);
    int deltaRequests(const QString &key, const QString &from) const;

    int appcastRequests(const QString &key) const;
    int packageRequests(const QString &key) const;

private:
    struct Delta
    {
        QString from;
        QString fileName;
        qint64 size = 0;
        QString signature;
    };
    struct Module
    {
        QString version;
        QString fileName;
        QByteArray package;
        QString signature;
        QList<Delta> deltas = {};
    };
    void servePackage(const Module &module);
    void answerCheck(const QString &key, QTcpSocket *socket);
    void answerHeldChecks();

    TestHttpServer server;
    QString signingKey;
    QHash<QString, Module> modules;
    QHash<QString, TestHttpServer::Handler> appcastHandlers;
    QStringList answerOrder;
    int answeredInOrder = 0;
    QHash<QString, QPointer<QTcpSocket>> heldChecks;
};
