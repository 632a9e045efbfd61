// The test authority: each step is one openssl command, whose output is shown on failure.
#include "guest/test_authority.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "guest/process.h"
#include "platform/process.h"

namespace veskar::testguest {
namespace fs = std::filesystem;

namespace {

// Builds a throwaway certificate chain by running openssl step by step. The constructor makes a
// self-signed root, then a request for an intermediate, then the intermediate's certificate signed
// by the root; issue() repeats the request-and-sign pair for a server, this time under the
// intermediate. The steps hand their results on as files in folder_, so their order matters. A
// failed step in the constructor stays in error_, and issue() returns it before running anything.
constexpr const char* opensslBinary = "/usr/bin/openssl";

// A new key on the P-256 curve, which openssl makes in a moment (RSA would take seconds).
std::vector<std::string> newKey(const std::string& keyFile) {
    // -nodes leaves the key file unencrypted, so neither this step nor a later one that signs with
    // the key asks for a passphrase.
    return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", keyFile};
}

}  // namespace

std::string readFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // If the file did not open, nothing is inserted and the result is empty, just as for an empty
    // file.
    text << in.rdbuf();
    return text.str();
}

bool writeFileText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

platform::error testAuthority::openssl(const std::vector<std::string>& args) {
    auto outcome = gatewayProcess::run(args, 30s, opensslBinary);
    if (outcome.status != 0) {
        std::string command = "openssl";
        for (std::size_t i = 0; i < args.size(); ++i) {
            // Arguments are joined by spaces without quoting, so a subject such as "/CN=x root"
            // appears in the message as if it were two.
            command += " " + args[i];
        }
        return platform::error(platform::errorKind::failed,
                               command + " failed: " + outcome.out + outcome.err);
    }
    return {};
}

testAuthority::testAuthority(const std::string& name) {
    static std::atomic<int> made = 0;
    // The process ID keeps test programs running side by side apart, and the counter keeps
    // authorities within one program apart: the first folder ends in "-0", the next in "-1".
    folder_ =
        (fs::temp_directory_path() / ("veskar-ca-" + std::to_string(platform::currentProcessID()) +
                                      "-" + std::to_string(made++)))
            .string();
    std::error_code ec;
    // Clears what an earlier process with the same ID may have left. create_directories returns
    // false for a folder that already exists, so a leftover would count as a failure below.
    fs::remove_all(folder_, ec);
    if (!fs::create_directories(folder_, ec)) {
        error_ = platform::error(platform::errorKind::failed, "cannot make " + folder_);
        return;
    }
    const std::string root = folder_ + "/root";
    const std::string middle = folder_ + "/intermediate";
    std::vector<std::string> makeRoot = {"req", "-x509"};
    for (auto& arg : newKey(root + ".key")) {
        makeRoot.push_back(arg);
    }
    // Each batch ends with an option that still lacks its value; the push right after it supplies
    // that value, so the two must stay together.
    for (const char* arg : {"-days", "3", "-subj"}) {
        makeRoot.emplace_back(arg);
    }
    makeRoot.push_back("/CN=" + name + " root");
    for (const char* arg : {"-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                            "keyUsage=critical,keyCertSign,cRLSign", "-out"}) {
        makeRoot.emplace_back(arg);
    }
    makeRoot.push_back(root + ".pem");
    // An error tests true when it holds a failure. The later steps read root.key and root.pem, so
    // there is no point in going on.
    if ((error_ = openssl(makeRoot))) {
        return;
    }
    std::vector<std::string> askMiddle = {"req"};
    for (auto& arg : newKey(middle + ".key")) {
        askMiddle.push_back(arg);
    }
    askMiddle.emplace_back("-subj");
    askMiddle.push_back("/CN=" + name + " intermediate");
    // pathlen:0 lets the intermediate sign server certificates but no further authority below it.
    for (const char* arg : {"-addext", "basicConstraints=critical,CA:TRUE,pathlen:0", "-addext",
                            "keyUsage=critical,keyCertSign,cRLSign", "-out"}) {
        askMiddle.emplace_back(arg);
    }
    askMiddle.push_back(middle + ".csr");
    if ((error_ = openssl(askMiddle))) {
        return;
    }
    // Without copyall the extensions asked for in the request would be dropped, and the
    // intermediate would not be marked as an authority.
    error_ = openssl({"x509", "-req", "-in", middle + ".csr", "-CA", root + ".pem", "-CAkey",
                      root + ".key", "-CAcreateserial", "-copy_extensions", "copyall", "-days", "3",
                      "-out", middle + ".pem"});
}

testAuthority::~testAuthority() {
    std::error_code ec;
    // The error_code overload reports failure through ec instead of throwing from a destructor.
    // Paths handed out by rootFile() and issue() are dead after this.
    fs::remove_all(folder_, ec);
}

platform::result<serverCredentials> testAuthority::issue(const std::string& name,
                                                         const std::vector<std::string>& altNames,
                                                         int days) {
    if (error_) {
        return std::unexpected(error_);
    }
    // The name is also the file stem: issuing it twice replaces the first files, and "root" and
    // "intermediate" are already taken by the authority itself.
    const std::string base = folder_ + "/" + name;
    const std::string middle = folder_ + "/intermediate";
    std::string alt = "subjectAltName=";
    for (std::size_t i = 0; i < altNames.size(); ++i) {
        alt += (i == 0 ? "" : ",") + altNames[i];
    }
    std::vector<std::string> ask = {"req"};
    for (auto& arg : newKey(base + ".key")) {
        ask.push_back(arg);
    }
    ask.emplace_back("-subj");
    ask.push_back("/CN=" + name);
    for (const std::string& arg :
         {std::string("-addext"), alt, std::string("-addext"),
          std::string("basicConstraints=CA:FALSE"), std::string("-out"), base + ".csr"}) {
        ask.push_back(arg);
    }
    if (auto err = openssl(ask)) {
        return std::unexpected(err);
    }
    std::vector<std::string> sign = {"x509",
                                     "-req",
                                     "-in",
                                     base + ".csr",
                                     "-CA",
                                     middle + ".pem",
                                     "-CAkey",
                                     middle + ".key",
                                     "-CAcreateserial",
                                     "-copy_extensions",
                                     "copyall",
                                     "-days",
                                     std::to_string(days),
                                     "-out",
                                     base + ".pem"};
    if (auto err = openssl(sign)) {
        return std::unexpected(err);
    }
    serverCredentials made{base + ".chain.pem", base + ".key", base + ".pem"};
    // The server's own certificate must come first, followed by the one that signed it, which is
    // the order TLS sends them in. PEM blocks carry their own begin and end lines, so joining the
    // texts is enough.
    if (!writeFileText(made.chain, readFileText(base + ".pem") + readFileText(middle + ".pem"))) {
        return platform::fail(platform::errorKind::failed, "cannot write " + made.chain);
    }
    return made;
}

}  // namespace veskar::testguest
