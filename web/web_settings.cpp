/*
 * Turns the [Web] section's texts into a listen address, a control key and a checked certificate
 * pair, reporting each failure as a sentence in the result rather than as an error code.
 * parseListen splits its text at the last colon and checks host and port with the helpers in the
 * anonymous namespace, while listenText writes the same form back, bracketing IPv6. readKeyFile
 * and readTlsFiles each read only a bounded prefix of their files. readTlsFiles then hands both
 * PEM texts to tlsPairProblem, so that GnuTLS itself judges whether they pair.
 */
#include "web/web_settings.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <gnutls/gnutls.h>

namespace kora::web {

namespace {

constexpr size_t kMaxKeyFileBytes = 4096;

// At most five digits are allowed before summing, so the int cannot overflow: "99999" sums to
// 99999 and fails the bound, "65535" passes, and "" or "+80" fail.
std::optional<uint16_t> portOf(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    int port = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port > 65535) return std::nullopt;
    return static_cast<uint16_t>(port);
}

// Checks characters only: hex digits, '.', ':' and '*' pass, so IPv4 and IPv6 literals do, while a
// name such as "localhost" fails, which is why parseListen maps that one name before calling this.
bool plausibleHost(std::string_view host) {
    if (host.empty()) return false;
    for (char c : host)
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '.' && c != ':' && c != '*')
            return false;
    return true;
}

// Returns a view into the argument's own characters, so the result must not outlive the text it
// was taken from.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

}  // namespace

// Empty text gives the loopback at kDefaultPortBase + device, so device 5 listens on 8005.
std::optional<ListenAddress> parseListen(std::string_view text, int device) {
    text = trimmed(text);
    ListenAddress address{"127.0.0.1", 0};
    if (text.empty()) {
        address.port = static_cast<uint16_t>(kDefaultPortBase + device);
        return address;
    }
    std::string_view portText = text;
    // The last colon is taken, so "[::1]:8005" splits into "[::1]" and "8005"; with no colon the
    // whole text is the port and the host stays the loopback.
    const size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
        std::string_view host = text.substr(0, colon);
        portText = text.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
            if (host.find(':') == std::string_view::npos) return std::nullopt;
        } else if (host.find(':') != std::string_view::npos) {
            return std::nullopt;  // an IPv6 address needs its brackets
        }
        address.host = host == "localhost" ? "127.0.0.1" : std::string(host);
        // An empty host, as in ":80", fails plausibleHost; a star is accepted only as the whole
        // host, so "1.*" is refused.
        if (!plausibleHost(address.host) ||
            (address.host.find('*') != std::string::npos && address.host != "*"))
            return std::nullopt;
    }
    // Port 0 passes here, which leaves the choice of port to the system.
    const std::optional<uint16_t> port = portOf(portText);
    if (!port) return std::nullopt;
    address.port = *port;
    return address;
}

std::string listenText(const ListenAddress& address) {
    const bool v6 = address.host.find(':') != std::string::npos;
    return (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

KeyFileRead readKeyFile(const std::string& path) {
    KeyFileRead out;
    if (path.empty()) {
        out.problem = "no KeyFile is set";
        return out;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        out.problem =
            std::string("the KeyFile ") + path + " cannot be read: " + std::strerror(errno);
        return out;
    }
    // Only the first kMaxKeyFileBytes bytes are read, so a first line longer than that is cut to
    // its 4096-byte prefix.
    std::string bytes(kMaxKeyFileBytes, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    // With no newline, find gives npos and substr takes everything read.
    const std::string key(trimmed(std::string_view(bytes).substr(0, bytes.find('\n'))));
    for (char c : key) {
        const auto u = static_cast<unsigned char>(c);
        // Any byte at or below space, or from DEL up, refuses the key, so inner blanks and
        // non-ASCII bytes fail as well as control characters.
        if (u <= 0x20 || u >= 0x7F) {
            out.problem = "the KeyFile " + path + " holds a key with blanks or control characters";
            return out;
        }
    }
    // An empty file ends here too, since its key has length 0.
    if (key.size() < kMinKeyLength) {
        out.problem = "the KeyFile " + path + " holds a key shorter than " +
                      std::to_string(kMinKeyLength) + " characters";
        return out;
    }
    out.key = key;
    // The check comes after the key is accepted, so its message is only a warning beside a usable
    // key; a failing stat skips it, and only the bit for others counts.
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && (info.st_mode & S_IROTH) != 0)
        out.problem = "the KeyFile " + path + " may be read by every user";
    return out;
}

namespace {

constexpr size_t kMaxPemBytes = 1 << 20;

// A PEM file's text; "" with the reason in problem when it cannot be used.
std::string pemText(const char* key, const std::string& path, std::string& problem) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        problem =
            std::string("the ") + key + " " + path + " cannot be read: " + std::strerror(errno);
        return {};
    }
    // One byte past the limit is read so that a file of exactly 1 MiB passes and a longer one is
    // told apart; only a BEGIN marker is sought here, and GnuTLS judges the rest.
    std::string text(kMaxPemBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxPemBytes || text.find("-----BEGIN ") == std::string::npos) {
        problem = std::string("the ") + key + " " + path + " holds no PEM text";
        return {};
    }
    return text;
}

}  // namespace

// GnuTLS, which serves the page, is asked whether it takes the two.
std::string tlsPairProblem(const std::string& certificate, const std::string& key) {
    // The pair is loaded into throwaway credentials only to learn the verdict; they are freed
    // before the result is looked at.
    gnutls_certificate_credentials_t credentials = nullptr;
    if (gnutls_certificate_allocate_credentials(&credentials) < 0)
        return "no memory for the certificate";
    const auto datum = [](const std::string& text) {
        return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                              static_cast<unsigned>(text.size())};
    };
    const gnutls_datum_t c = datum(certificate), k = datum(key);
    const int result =
        gnutls_certificate_set_x509_key_mem(credentials, &c, &k, GNUTLS_X509_FMT_PEM);
    gnutls_certificate_free_credentials(credentials);
    if (result == GNUTLS_E_CERTIFICATE_KEY_MISMATCH)
        return "the CertificateKeyFile is not the key of the CertificateFile";
    if (result < 0)
        return std::string("the certificate or its key cannot be used: ") + gnutls_strerror(result);
    return {};
}

TlsFilesRead readTlsFiles(const std::string& certificateFile, const std::string& keyFile) {
    TlsFilesRead out;
    // With neither file named, wanted stays false and the page serves plain HTTP.
    if (certificateFile.empty() && keyFile.empty()) return out;
    // Once either file is named, wanted stays true even when a problem follows, so the caller can
    // refuse rather than fall back to clear text.
    out.wanted = true;
    if (certificateFile.empty() || keyFile.empty()) {
        out.problem = certificateFile.empty() ? "CertificateKeyFile is set without CertificateFile"
                                              : "CertificateFile is set without CertificateKeyFile";
        return out;
    }
    out.certificate = pemText("CertificateFile", certificateFile, out.problem);
    // Each step runs only while no problem is set, so the first failure's reason is the one kept.
    if (out.problem.empty()) out.key = pemText("CertificateKeyFile", keyFile, out.problem);
    if (out.problem.empty()) out.problem = tlsPairProblem(out.certificate, out.key);
    if (!out.problem.empty()) {
        out.certificate.clear();
        out.key.clear();
    }
    return out;
}

}  // namespace kora::web
