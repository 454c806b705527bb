// The web surface over TLS, with a certificate this test makes with openssl:
// curl reaches the API over HTTPS and trusts nothing but that certificate;
// plain HTTP on the same port gets no HTTP answer; a key that does not
// belong to the certificate keeps the page off rather than open in clear,
// and vxr --check says so before a start.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "tests/e2e/web_client.h"
#include "tests/e2e/web_rig.h"

namespace e2e {
namespace {

class WebTls : public WebRig {
  protected:
    // A self-signed certificate for 127.0.0.1 and its key, as PEM files.
    bool makeCertificate(const std::string& name) {
        const std::string cert = dir("tls-" + name + ".crt"), key = dir("tls-" + name + ".key");
        Process openssl("/usr/bin/openssl",
                        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                         "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                         "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
        return openssl.waitExit() == 0;
    }
    std::string dir(const std::string& file) const { return install_.dir() + "/" + file; }
    ProfileSection tls(const std::string& cert, const std::string& key) const {
        return {{"CertificateFile", dir("tls-" + cert + ".crt")},
                {"CertificateKeyFile", dir("tls-" + key + ".key")}};
    }
};

TEST_F(WebTls, TheApiIsServedOverHttpsAndNotInClear) {
    ASSERT_TRUE(makeCertificate("web"));
    startWebDriver(16, 16, false, tls("web", "web"));
    EXPECT_TRUE(driver_->waitForErrorLine(contains("Web: the page is at https://127.0.0.1:")));
    Process curl("/usr/bin/curl",
                 {"-sS", "--cacert", dir("tls-web.crt"), "-H", "Authorization: Bearer " + key_,
                  "https://127.0.0.1:" + std::to_string(port_) + "/api/status"});
    ASSERT_EQ(curl.waitExit(), 0);
    const std::vector<std::string> lines = curl.outputLines();
    ASSERT_EQ(lines.size(), 1u);
    const std::optional<Json> status = parsed(lines[0]);
    ASSERT_TRUE(status && status->is_object()) << lines[0];
    EXPECT_EQ(status->at("device").get<int>(), 5);

    // A take over HTTPS reaches the router.
    Process take("/usr/bin/curl",
                 {"-sS", "--cacert", dir("tls-web.crt"), "-H", "Authorization: Bearer " + key_,
                  "-d", R"({"source": 4, "destination": 6})",
                  "https://127.0.0.1:" + std::to_string(port_) + "/api/route"});
    EXPECT_EQ(take.waitExit(), 0);
    EXPECT_TRUE(router_->waitForLine(startsWith("ROUTE 6 4")));

    // Clear text on the TLS port: no answer a browser or script could take.
    HttpConnection plain(port_);
    plain.sendRaw("GET /api/status HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " + key_ +
                  "\r\n\r\n");
    EXPECT_FALSE(plain.readAnswer());
    EXPECT_TRUE(plain.closedByPeer());
}

TEST_F(WebTls, AKeyOfAnotherCertificateKeepsThePageOff) {
    ASSERT_TRUE(makeCertificate("one"));
    ASSERT_TRUE(makeCertificate("two"));
    startWebDriver(16, 16, false, tls("one", "two"), false);
    EXPECT_TRUE(driver_->waitForErrorLine(contains("the page is off")));
    EXPECT_FALSE(driver_->waitForErrorLine(contains("the page is at"), std::chrono::seconds(1)));
}

struct TlsCheck {
    const char* what;
    const char* key;  // the certificate whose key is named
    mode_t keyMode;
    int status;        // of vxr --check
    const char* line;  // on its standard output or error
};

TEST_F(WebTls, CheckNamesWhatTheStartWouldFindInTheCertificate) {
    ASSERT_TRUE(makeCertificate("one"));
    ASSERT_TRUE(makeCertificate("two"));
    const TlsCheck cases[] = {
        {"a pair", "one", 0600, 0, "Web TLS:           HTTPS with "},
        {"a key every user may read", "one", 0644, 0, "warning: Web: the CertificateKeyFile "},
        {"another certificate's key", "two", 0600, 78,
         "error: Web: the CertificateKeyFile is not the key of the CertificateFile; the page "
         "would be off"},
    };
    // The control key, so that the page would be usable but for its TLS files.
    const std::string keyFile = dir("web.key");
    std::ofstream(keyFile) << "e2e-key-5f1c0a9d7b3e2468\n";
    ::chmod(keyFile.c_str(), 0600);
    for (const TlsCheck& c : cases) {
        ::chmod(dir(std::string("tls-") + c.key + ".key").c_str(), c.keyMode);
        Profile profile = routerProfile({{1, "TVHRCP", 1, 16}}, {}, 16, 16);
        ProfileSection web = tls("one", c.key);
        web.push_back({"Listen", "127.0.0.1:0"});
        web.push_back({"KeyFile", keyFile});
        profile.push_back({"Web", web});
        install_.writeProfile(kDevice, profile);
        Process check(KORA_VXR_PATH, {"--check", "5"}, install_.environment());
        EXPECT_EQ(check.waitExit(), c.status) << c.what;
        std::vector<std::string> lines = check.outputLines();
        for (const std::string& line : check.errorLines()) lines.push_back(line);
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.rfind(c.line, 0) == 0;
        })) << c.what;
    }
}

}  // namespace
}  // namespace e2e
