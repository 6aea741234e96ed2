#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <memory>

class Sha256;

// What a downloaded package must be signed for. An empty public key asks for nothing: the
// package is taken as it comes.
struct PackageExpectation
{
    QByteArray publicKey; // base64 of the vendor's Ed25519 public key, compiled into the loader
    QString moduleKey;    // the module the package is installed as
    QString version;      // the version the appcast names, recorded after installation
    QString signature;    // base64, the appcast's "signature"
    // Not empty for a delta package: the version it applies to, which its signature binds.
    QString baseVersion = {};
};

// Checks one package while it is being written: the digest grows with every piece of data, so
// the package is never read a second time, and the signature is checked once at the end.
class PackageVerifier
{
public:
    PackageVerifier();
    ~PackageVerifier();
    PackageVerifier(const PackageVerifier &) = delete;
    PackageVerifier &operator=(const PackageVerifier &) = delete;

    // Begins a new package; whatever was given before is forgotten.
    void start(const PackageExpectation &expectation);
    bool isRequired() const { return !expected.publicKey.isEmpty(); }
    // The package's bytes, in order. Costs nothing while no signature is required.
    void addData(QByteArrayView data);
    // Why the package given since start() must not be used; empty when it may. Ends the
    // package: a later call without start() has nothing to judge and refuses.
    QString finish();

private:
    PackageExpectation expected;
    // Only while a signature is required.
    std::unique_ptr<Sha256> digest;
};
