// A private certificate authority for tests of TLS, made with the openssl command line in a
// folder of its own: a root, an intermediate that signs the server certificates, and for
// each server a chain file (its certificate, then the intermediate) and an unencrypted key.
// Clients trust the root alone, so a server that sends only its own certificate fails.
// POSIX only: the Windows build speaks no TLS.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace veskar::testguest {

struct serverCredentials {
    std::string chain;  // PEM: the server's certificate, then the intermediate
    std::string key;    // PEM: the server's private key
    std::string leaf;   // PEM: the server's certificate alone
};

class testAuthority {
  public:
    // Makes the root and the intermediate; error() says why when that failed.
    explicit testAuthority(const std::string& name);
    ~testAuthority();  // removes the folder
    testAuthority(const testAuthority&) = delete;
    testAuthority& operator=(const testAuthority&) = delete;

    const platform::error& error() const { return error_; }
    // The root's certificate, for clients to trust.
    std::string rootFile() const { return folder_ + "/root.pem"; }
    std::string folder() const { return folder_; }

    // Issues a certificate for names (subjectAltName entries such as "IP:127.0.0.1") valid
    // for days from now.
    platform::result<serverCredentials> issue(
        const std::string& name,
        const std::vector<std::string>& altNames = {"IP:127.0.0.1", "DNS:localhost"}, int days = 2);

  private:
    platform::error openssl(const std::vector<std::string>& args);

    std::string folder_;
    platform::error error_;
};

// The bytes of a file; empty when it cannot be read.
std::string readFileText(const std::string& path);
// Writes text to path, replacing what was there; false on failure.
bool writeFileText(const std::string& path, const std::string& text);

}  // namespace veskar::testguest
